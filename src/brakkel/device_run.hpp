// The device-side steps that every workload shares: the device lock, the package file, opening and
// loading the device, running a loaded program through a host session, completion polling over
// the tiles' context states, and the per-tile failure report read through the tile debug interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_driver/device.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/unique_fd.hpp"

namespace brakkel {

// The debug symbol at which a finished supervisor stops when the package has one.
inline constexpr std::string_view completion_symbol = "zelvor_static_completed";

// Without a path: no file. Otherwise opens (creating) the lock file and blocks until it holds an
// exclusive lock on it; closing the returned file releases the lock.
zelvor::Result<std::optional<zelvor::UniqueFd>> lock_device(const std::optional<std::filesystem::path>& lock_path);

// Writes the application to `path` through a temporary file beside it, which replaces `path` only
// once complete and flushed; on failure `path` keeps its old contents and no temporary file is left.
zelvor::Result<void> write_package(const txu_package::Application& application, const std::filesystem::path& path);

// The captured configuration file, header first: a file that is no image, or whose size differs
// from what its header announces, is refused (context "read {path}") without being read whole.
zelvor::Result<std::vector<std::uint8_t>> read_configuration(const std::filesystem::path& path);

// The bootloader image file, read whole up to the size of a tile's memory: a larger file is
// refused from its size unread, a stream after one byte more (context "read {path}").
zelvor::Result<std::vector<std::uint8_t>> read_bootloader(const std::filesystem::path& path);

// Opens the device at `device_path` (a simulated one for "sim:" paths), replays the configuration
// and loads the application; one attempt.
zelvor::Result<txu_runtime::Runtime> open_and_load_once(std::string_view device_path,
                                                        std::span<const std::uint8_t> configuration,
                                                        const txu_package::Application& application,
                                                        std::span<const std::uint8_t> bootloader,
                                                        std::uint32_t final_mark);

// Runs "initialize" (only with weight bindings) and "run" on a loaded device, waits for completion
// and returns the output bytes of "run".
zelvor::Result<std::vector<std::uint8_t>> run_initialized_program(const txu_runtime::Runtime& runtime,
                                                                  const txu_package::Application& application,
                                                                  std::span<const std::uint8_t> initialize_input,
                                                                  std::span<const std::uint8_t> run_input,
                                                                  std::uint64_t timeout_seconds);

using TileStates = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// The supervisor state of every tile image, in list order.
zelvor::Result<TileStates> supervisor_states(const txu_driver::Device& device,
                                             const txu_package::Application& application);

// "counts=[s0, s1, s2, s3] firstUnexpected=[(tile, state), ...]" (the first 16 unfinished).
std::string summarize_states(const TileStates& states);

// Polls the supervisors until every tile has finished or the time limit (saturating) has passed,
// then checks once that no worker is still active.
zelvor::Result<void> diagnose_completion(const txu_driver::Device& device, const txu_package::Application& application,
                                         std::uint64_t timeout_seconds);

// The state summary and, for every unfinished tile, what the debug interface can tell about it.
// Never fails: read failures are written into the text.
std::string device_failure_diagnostics(const txu_driver::Device& device, const txu_package::Application& application);

// The packaged and the read-back words of the exchange row that holds `pc`, with both decoded;
// none when the pc lies in no row or the row cannot be read.
std::optional<std::string> exchange_row_failure_diagnostic(const txu_driver::Device& device,
                                                           const txu_package::Application& application,
                                                           std::uint16_t tile, std::uint32_t pc);

}  // namespace brakkel
