// Device lock, package file, device load, program run, completion and failure reports.
#include "brakkel/device_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "brakkel/device_path.hpp"
#include "brakkel/driver_result_text.hpp"
#include "txu_driver/bootloader_image.hpp"
#include "txu_driver/configuration_image.hpp"
#include "txu_driver/error.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/tile_exception.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

using txu_driver::Device;
using txu_driver::DriverError;
using txu_driver::DriverResult;
using txu_package::Application;
using txu_package::TileImage;

constexpr std::string_view log_target = "brakkel";
// Worker contexts are numbered 1 to 6; context 0 is read as the supervisor throughout.
constexpr std::uint32_t worker_contexts = 6;
// Caps every list in a report; counts such as the number of differing words still cover all
// entries.
constexpr std::size_t listed_entries = 16;
// Compared with bits 4 to 7 of a supervisor's context status (status & 0xF0) in
// stopped_at_completion.
constexpr std::uint32_t invalid_pc_status = 0xA0;
// Context through which tile memory is read back for the code window and the exchange-row
// comparison.
constexpr std::uint32_t inactive_worker = 1;
constexpr std::size_t decode_radius = 12;

zelvor::Error system_error(int code) { return zelvor::Error(txu_driver::os_error_text(code)); }

// Tile numbers above 65535 become an error instead of being truncated to 16 bits.
zelvor::Result<std::uint16_t> narrow_tile(std::uint32_t tile) {
  auto narrowed = zelvor::checked_u16(tile);
  if (!narrowed) return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
  return *narrowed;
}

// First image whose physical tile matches, or nullptr when the package has none for that tile.
const TileImage* image_of(const Application& application, std::uint32_t tile) {
  for (const TileImage& image : application.tiles) {
    if (image.physical_tile == tile) return &image;
  }
  return nullptr;
}

// Clamps a wrapped end to the top of the address space: start 0xFFFFFFF0 with size 0x20 wraps to
// 0x10, which is below start, so 0xFFFFFFFF is returned and pc < end range tests still hold.
std::uint32_t saturating_end(std::uint32_t start, std::uint32_t size) {
  std::uint32_t const end = start + size;
  return end < start ? std::numeric_limits<std::uint32_t>::max() : end;
}

// Words are read little-endian; 1 to 3 trailing bytes that do not fill a word are dropped.
std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = zelvor::little_endian::load_u32(bytes, 4 * i);
  return words;
}

// Renders as Ok(...) with the decoded listing around pc, or Err(...) with the decoder's error, in
// the same debug style as the other report fields.
std::string decode_text(std::span<const std::uint32_t> words, std::uint32_t base, std::uint32_t pc) {
  std::string out;
  auto decoded = txu_exchange::diagnostic::diagnose_plan_program(words, base);
  if (decoded) {
    out += "Ok(";
    zelvor::write_debug(out, decoded->render_around_address(pc, decode_radius));
  } else {
    out += "Err(";
    zelvor::write_debug(out, decoded.error());
  }
  out += ')';
  return out;
}

// Fields 5 and 6 of a report entry: the packaged words around the pc and their readback.
void write_code_window(std::string& out, const Device& device, const TileImage* image, std::uint16_t tile,
                       std::uint32_t pc) {
  // First segment whose address range, measured by memory size rather than data length, contains
  // pc.
  const txu_package::Segment* segment = nullptr;
  if (image != nullptr) {
    for (const txu_package::Segment& candidate : image->segments) {
      if (pc >= candidate.address && pc < saturating_end(candidate.address, candidate.memory_size)) {
        segment = &candidate;
        break;
      }
    }
  }
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (segment != nullptr) {
    std::uint64_t const offset = pc - segment->address;
    // The window spans 8 bytes before pc to 12 after, both rounded down to a word: offset 0x1E
    // gives start 0x14 and end 0x28, five words. End is clamped to the packaged data, so a pc past
    // the data, e.g. offset 0x1E with 0x10 data bytes, leaves end 0x10 < start and both fields
    // become None.
    start = (offset >= 8 ? offset - 8 : 0) & ~std::uint64_t{3};
    end = std::min<std::uint64_t>(offset + 12, segment->data.size()) & ~std::uint64_t{3};
  }
  if (segment == nullptr || end < start) {
    out += "None, None";
    return;
  }
  // Start <= end <= data size here, so the subspan stays inside the packaged bytes.
  std::vector<std::uint32_t> const window = words_of(
      std::span(segment->data).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  out += "Some(";
  zelvor::write_debug(out,
                      std::tuple(segment->address, segment->memory_size, static_cast<std::uint32_t>(start), window));
  out += "), ";
  // The whole segment is read back and the window compared at word index start/4; a failed read or
  // one too short for the window prints None.
  auto read =
      device.read_tile_words_from_inactive_context(tile, inactive_worker, segment->address, segment->memory_size / 4);
  std::size_t const first_word = static_cast<std::size_t>(start / 4);
  if (!read || read->size() < first_word + window.size()) {
    out += "None";
    return;
  }
  std::size_t differing = 0;
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> differences;
  // Every differing word is counted, but at most 16 are listed as (word index, packaged, read
  // back).
  for (std::size_t i = 0; i < window.size(); ++i) {
    std::uint32_t const actual = (*read)[first_word + i];
    if (actual == window[i]) continue;
    ++differing;
    if (differences.size() < listed_entries) differences.emplace_back(first_word + i, window[i], actual);
  }
  out += "Some(";
  zelvor::write_debug(out, std::tuple(read->size(), differing, differences));
  out += ')';
}

// One entry of the failure report, fields in order.
std::string report_entry(const Device& device, const Application& application, std::uint16_t tile,
                         std::uint32_t state) {
  // Entry fields are tile, supervisor state, pc, symbol, two code-window fields, exchange-row
  // diagnostic, 16 registers, exchange state, receive error, worker states and the list of active
  // workers.
  std::string out = "(";
  zelvor::write_debug(out, tile);
  out += ", ";
  zelvor::write_debug(out, state);
  out += ", ";
  // Supervisor pc from context 0; if it cannot be read the four fields that need it are printed as
  // None so the entry keeps the same field positions.
  DriverResult<std::uint32_t> const pc = device.read_tile_program_counter(tile, 0);
  write_result(out, pc);
  out += ", ";
  if (pc) {
    zelvor::write_debug(out, application.symbolize_pc(tile, *pc));
    out += ", ";
    write_code_window(out, device, image_of(application, tile), tile, *pc);
    out += ", ";
    zelvor::write_debug(out, exchange_row_failure_diagnostic(device, application, tile, *pc));
  } else {
    out += "None, None, None, None";
  }
  out += ", ";
  DriverResult<std::vector<std::uint32_t>> registers = std::vector<std::uint32_t>{};
  // Stops at the first failed register read and replaces the partial list with that error, so the
  // field is either all 16 values or one error.
  for (std::uint32_t index = 0; index < 16 && registers; ++index) {
    auto value = device.read_tile_m_register(tile, 0, index);
    if (value) {
      registers->push_back(*value);
    } else {
      registers = std::unexpected(value.error());
    }
  }
  write_result(out, registers);
  out += ", ";
  write_result(out, device.tile_exchange_state(tile));
  out += ", ";
  write_result(out, device.tile_exchange_receive_error(tile),
               [](std::string& o, txu_driver::TileExchangeReceiveError error) {
                 o += txu_driver::tile_exchange_receive_error_name(error);
               });
  out += ", ";
  DriverResult<std::vector<std::uint32_t>> workers = std::vector<std::uint32_t>{};
  // Same all-or-error pattern for the states of worker contexts 1 to 6.
  for (std::uint32_t context = 1; context <= worker_contexts && workers; ++context) {
    auto value = device.tile_context_state(tile, context);
    if (value) {
      workers->push_back(*value);
    } else {
      workers = std::unexpected(value.error());
    }
  }
  write_result(out, workers);
  out += ", [";
  if (workers) {
    bool first = true;
    for (std::uint32_t context = 1; context <= worker_contexts; ++context) {
      // The vector holds contexts 1 to 6 in order, hence index context - 1; only contexts with a
      // nonzero state get a pc and symbol.
      if ((*workers)[context - 1] == 0) continue;
      out += first ? "(" : ", (";
      first = false;
      zelvor::write_debug(out, context);
      out += ", ";
      DriverResult<std::uint32_t> const worker_pc = device.read_tile_program_counter(tile, context);
      if (worker_pc) {
        out += "Ok(";
        zelvor::write_debug(out, std::pair(*worker_pc, application.symbolize_pc(tile, *worker_pc)));
        out += ')';
      } else {
        out += "Err(";
        debug_format(out, worker_pc.error());
        out += ')';
      }
      out += ')';
    }
  }
  out += "])";
  return out;
}

std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  auto const now = std::chrono::steady_clock::now();
  using Duration = std::chrono::steady_clock::duration;
  auto const room = std::chrono::steady_clock::time_point::max() - now;
  // Remaining room before time_point::max, truncated to whole seconds; a timeout at or past it
  // yields max instead of overflowing now + seconds.
  auto const room_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
  if (seconds >= room_seconds) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Whether a supervisor in state 3 has stopped at the completion symbol with the runtime's state
// word set.
DriverResult<bool> stopped_at_completion(const Device& device, const TileImage& image, std::uint16_t tile,
                                         std::uint32_t symbol) {
  // Checks run in order and stop at the first mismatch, so the pc and state word are only read
  // when earlier checks pass; any read error is returned.
  ZELVOR_TRY_ASSIGN(auto status, device.read_tile_context_status(tile, 0));
  if ((status & 0xF0) != invalid_pc_status) return false;
  ZELVOR_TRY_ASSIGN(auto pc, device.read_tile_program_counter(tile, 0));
  if (pc != symbol) return false;
  ZELVOR_TRY_ASSIGN(auto word, device.read_tile_word(tile, image.runtime_state_base));
  return word == 1;
}

}  // namespace

zelvor::Result<std::optional<zelvor::UniqueFd>> lock_device(const std::optional<std::filesystem::path>& lock_path) {
  // No lock path means no locking: an empty optional is returned.
  if (!lock_path) return std::optional<zelvor::UniqueFd>();
  std::string const path = lock_path->string();
  // The lock file is created if missing; mode 0666 is still subject to the process umask.
  zelvor::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return std::unexpected(system_error(errno).context(fmt::format("open device lock {}", path)));
  }
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "waiting for hardware ownership", {"path", path});
  int locked = 0;
  // Blocks until the exclusive lock is held, retrying when a signal interrupts the wait. The lock
  // stays held while the returned descriptor stays open.
  do {
    locked = ::flock(file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // errno is saved first because closing the file may overwrite it.
    int const code = errno;
    (void)file.close();
    return std::unexpected(system_error(code).context("acquire hardware ownership"));
  }
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "acquired hardware ownership", {"path", path});
  return std::optional<zelvor::UniqueFd>(std::move(file));
}

zelvor::Result<void> write_package(const Application& application, const std::filesystem::path& path) {
  // A kill or a full disk during the write leaves the previous package at `path`, never a cut one.
  auto written = application.write_file(path);
  if (written) return {};
  zelvor::Error error = zelvor::Error::from(written.error());
  // Operating-system failures come from creating, flushing or renaming the file: they name the path.
  if (std::holds_alternative<txu_package::PackageError::Io>(written.error().variant)) {
    return std::unexpected(error.context(fmt::format("create {}", path.string())));
  }
  return std::unexpected(std::move(error));
}

zelvor::Result<std::vector<std::uint8_t>> read_configuration(const std::filesystem::path& path) {
  std::string const context = fmt::format("read {}", path.string());
  zelvor::UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(system_error(errno).context(context));
  // Both a failed open and a failed image read carry the same "read <path>" context.
  return zelvor::with_context(txu_driver::read_configuration_image(file.get()), context);
}

zelvor::Result<std::vector<std::uint8_t>> read_bootloader(const std::filesystem::path& path) {
  std::string const context = fmt::format("read {}", path.string());
  zelvor::UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(system_error(errno).context(context));
  return zelvor::with_context(txu_driver::read_bootloader_image(file.get()), context);
}

zelvor::Result<txu_runtime::Runtime> open_and_load_once(std::string_view device_path,
                                                        std::span<const std::uint8_t> configuration,
                                                        const Application& application,
                                                        std::span<const std::uint8_t> bootloader,
                                                        std::uint32_t final_mark) {
  // The device I/O is picked from the path prefix, simulated for "sim:" paths; open and load
  // errors are lifted into this module's error type.
  ZELVOR_TRY_ASSIGN(auto runtime, zelvor::lift(txu_runtime::Runtime::open_with(device_path, device_io_for(device_path),
                                                                               configuration)));
  ZELVOR_TRY(zelvor::lift(runtime.load(application, bootloader, final_mark)));
  return runtime;
}

zelvor::Result<std::vector<std::uint8_t>> run_initialized_program(const txu_runtime::Runtime& runtime,
                                                                  const Application& application,
                                                                  std::span<const std::uint8_t> initialize_input,
                                                                  std::span<const std::uint8_t> run_input,
                                                                  std::uint64_t timeout_seconds) {
  const Device& device = runtime.device();
  // Order matters: start the session, run initialize only when the package has weights and wait
  // for it, issue run, set the exchange mark, poll for completion, then collect run's output.
  ZELVOR_TRY_ASSIGN(auto session, zelvor::lift(runtime.host_session(application)));
  if (auto started = session.start(); !started) {
    // Diagnostics for start and run-issue failures go to stderr, while completion failures carry
    // them in the returned error's context.
    std::fprintf(stderr, "startFailureDiagnostics=%s\n", device_failure_diagnostics(device, application).c_str());
    return std::unexpected(zelvor::Error::from(started.error()));
  }
  if (!application.weights.empty()) {
    ZELVOR_TRY_ASSIGN(auto call, zelvor::lift(session.invoke_streaming_deferred("initialize", initialize_input)));
    ZELVOR_TRY(zelvor::lift(session.collect(call)));
  }
  auto call = session.invoke_streaming_deferred("run", run_input);
  if (!call) {
    std::fprintf(stderr, "runFailureDiagnostics=%s\n", device_failure_diagnostics(device, application).c_str());
    return std::unexpected(zelvor::Error::from(call.error()));
  }
  // The mark is written only after the run call has been issued and before completion polling
  // begins.
  ZELVOR_TRY(zelvor::lift(device.write_sync_mark(txu_driver::registers::exchange_mark, 1)));
  if (auto completed = diagnose_completion(device, application, timeout_seconds); !completed) {
    return std::unexpected(completed.error().context(
        fmt::format("deviceFailureDiagnostics={}", device_failure_diagnostics(device, application))));
  }
  return zelvor::lift(session.collect(*call));
}

zelvor::Result<TileStates> supervisor_states(const Device& device, const Application& application) {
  TileStates states;
  states.reserve(application.tiles.size());
  for (const TileImage& image : application.tiles) {
    // One supervisor state per packaged tile, in package order; the first failed read or tile
    // narrowing aborts the whole list.
    ZELVOR_TRY_ASSIGN(auto tile, narrow_tile(image.physical_tile));
    ZELVOR_TRY_ASSIGN(auto state, zelvor::lift(device.tile_context_state(tile, 0)));
    states.emplace_back(tile, state);
  }
  return states;
}

std::string summarize_states(const TileStates& states) {
  // States 0 to 3 are counted and larger ones only listed; e.g. states (0,0), (1,3), (2,7) give
  // counts [1,0,0,1] and firstUnexpected [(1,3), (2,7)].
  std::array<std::size_t, 4> counts{};
  std::vector<std::pair<std::uint16_t, std::uint32_t>> unexpected;
  for (auto const& [tile, state] : states) {
    if (state < counts.size()) ++counts[state];
    if (state != 0 && unexpected.size() < listed_entries) unexpected.emplace_back(tile, state);
  }
  return fmt::format("counts={} firstUnexpected={}", zelvor::debug_string(counts), zelvor::debug_string(unexpected));
}

zelvor::Result<void> diagnose_completion(const Device& device, const Application& application,
                                         std::uint64_t timeout_seconds) {
  // Without the completion symbol in the package only state 0 counts as finished.
  std::optional<std::uint32_t> symbol;
  for (const txu_package::DebugSymbol& candidate : application.debug_symbols) {
    if (candidate.name == completion_symbol) {
      symbol = candidate.address;
      break;
    }
  }
  auto const deadline = deadline_after(timeout_seconds);
  std::vector<bool> finished(application.tiles.size(), false);
  std::size_t remaining = application.tiles.size();
  // Each pass reads only tiles not yet finished; a tile is finished at state 0 or at state 3
  // stopped on the completion symbol, and is never re-read. With no tiles the loop is skipped.
  while (remaining > 0) {
    for (std::size_t i = 0; i < application.tiles.size(); ++i) {
      if (finished[i]) continue;
      const TileImage& image = application.tiles[i];
      ZELVOR_TRY_ASSIGN(auto tile, narrow_tile(image.physical_tile));
      ZELVOR_TRY_ASSIGN(auto state, zelvor::lift(device.tile_context_state(tile, 0)));
      bool done = state == 0;
      if (!done && symbol && state == 3) {
        ZELVOR_TRY_ASSIGN(auto completed, zelvor::lift(stopped_at_completion(device, image, tile, *symbol)));
        done = completed;
      }
      if (done) {
        finished[i] = true;
        --remaining;
      }
    }
    if (remaining == 0) break;
    // The deadline is checked after a full pass, so even a zero timeout polls every tile once; on
    // expiry all supervisor states are read again for the message.
    if (std::chrono::steady_clock::now() >= deadline) {
      ZELVOR_TRY_ASSIGN(auto states, supervisor_states(device, application));
      return std::unexpected(zelvor::Error(fmt::format("supervisors did not complete: {}", summarize_states(states))));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Once every supervisor is done, any worker context with a nonzero state on any tile fails the
  // call, listing at most 16.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> active;
  for (const TileImage& image : application.tiles) {
    ZELVOR_TRY_ASSIGN(auto tile, narrow_tile(image.physical_tile));
    for (std::uint32_t context = 1; context <= worker_contexts; ++context) {
      ZELVOR_TRY_ASSIGN(auto state, zelvor::lift(device.tile_context_state(tile, context)));
      if (state != 0 && active.size() < listed_entries) active.emplace_back(tile, context, state);
    }
  }
  if (!active.empty()) {
    return std::unexpected(zelvor::Error(fmt::format("workers did not halt: {}", zelvor::debug_string(active))));
  }
  return {};
}

std::string device_failure_diagnostics(const Device& device, const Application& application) {
  auto states = supervisor_states(device, application);
  // A failed state read becomes the report text itself rather than an error.
  if (!states) return fmt::format("supervisor state read failed: {}", states.error().message());
  std::string out = summarize_states(*states);
  out += "\n contexts=[";
  bool first = true;
  for (auto const& [tile, state] : *states) {
    // Only tiles whose supervisor state is nonzero get a full report entry.
    if (state == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += report_entry(device, application, tile, state);
  }
  out += ']';
  return out;
}

std::optional<std::string> exchange_row_failure_diagnostic(const Device& device, const Application& application,
                                                           std::uint16_t tile, std::uint32_t pc) {
  const txu_package::DebugRegion* region = nullptr;
  // The region must belong to this tile, be named "exchange row" and contain pc; its segment must
  // match its start, memory size and data length exactly. Any miss yields nullopt.
  for (const txu_package::DebugRegion& candidate : application.debug_regions) {
    if (candidate.tile == tile && candidate.name == "exchange row" && pc >= candidate.start &&
        pc < saturating_end(candidate.start, candidate.size)) {
      region = &candidate;
      break;
    }
  }
  if (region == nullptr) return std::nullopt;
  const TileImage* image = image_of(application, tile);
  if (image == nullptr) return std::nullopt;
  const txu_package::Segment* segment = nullptr;
  for (const txu_package::Segment& candidate : image->segments) {
    if (candidate.address == region->start && candidate.memory_size == region->size &&
        candidate.data.size() == region->size) {
      segment = &candidate;
      break;
    }
  }
  if (segment == nullptr) return std::nullopt;
  std::vector<std::uint32_t> const packaged = words_of(segment->data);
  // The whole region is read back through the inactive worker context; a failed read also yields
  // nullopt.
  auto read = device.read_tile_words_from_inactive_context(tile, inactive_worker, region->start, region->size / 4);
  if (!read) return std::nullopt;
  std::size_t differing = 0;
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> differences;
  // Words are compared over the shorter of the two lengths, while the equality test below also
  // requires equal lengths before actualDecode is None.
  for (std::size_t i = 0; i < std::min(packaged.size(), read->size()); ++i) {
    if (packaged[i] == (*read)[i]) continue;
    ++differing;
    if (differences.size() < listed_entries) differences.emplace_back(i, packaged[i], (*read)[i]);
  }
  std::string const actual =
      packaged == *read ? std::string("None") : "Some(" + decode_text(*read, region->start, pc) + ")";
  return fmt::format(
      "exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences={} firstDifferences={} expectedDecode={} "
      "actualDecode={}",
      region->start, std::uint64_t{region->start} + region->size, pc, differing, zelvor::debug_string(differences),
      decode_text(packaged, region->start, pc), actual);
}

}  // namespace brakkel
