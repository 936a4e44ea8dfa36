// The host side of a loaded application's host exchange: its host pages laid out in one pinned
// arena, the pages the device needs attached as device buffers, the session handshake, and host
// calls streamed step by step on the mark register 0x3030.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "txu_driver/device.hpp"
#include "txu_driver/error.hpp"
#include "txu_driver/host_buffer.hpp"
#include "txu_package/application.hpp"

namespace txu_driver {

// Where one host page lies in the arena: offset a multiple of the host page size, length the
// page's declared size.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const HostPageRange&) const = default;
};

using HostPageMap = std::unordered_map<std::uint32_t, HostPageRange>;

// The outputs of the last invoked call and how many of its output slices were copied into them.
struct PendingOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;
};

using PollCallback = std::function<DriverResult<>(const Device&)>;

class HostSession {
 public:
  // Lays the pages out with the operating system's page size, maps and zeroes the arena.
  static DriverResult<HostSession> create(const Device& device, txu_package::HostExchange exchange);
  // The same with a given host page size, which must be a positive power of two.
  static DriverResult<HostSession> create_with_page_size(const Device& device, txu_package::HostExchange exchange,
                                                         std::int64_t page_size);

  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches the attached pages, last attached first, then unmaps the arena.
  ~HostSession();

  // The start handshakes around attaching the required pages.
  DriverResult<> start();
  // Streams call `name` with `input`, step by step, and returns a copy of the call as soon as its
  // last step is done; outputs the steps did not capture stay in the host pages until `collect`.
  DriverResult<txu_package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                                std::span<const std::uint8_t> input);
  // The same, running `poll` between the mark reads of every step's waits.
  DriverResult<txu_package::HostCall> invoke_streaming_deferred_with_poll(std::string_view name,
                                                                          std::span<const std::uint8_t> input,
                                                                          const PollCallback& poll);
  // The call's output bytes: those captured by its steps and the rest read from the host pages now.
  DriverResult<std::vector<std::uint8_t>> collect(const txu_package::HostCall& call);

  // Attaches the required pages, in order, after detaching every host buffer.
  DriverResult<> attach();
  // Stores the call's command word into the command page.
  DriverResult<> write_command(const txu_package::HostCall& call);
  // Writes 1 to 0x3030 and reads it back.
  void acknowledge_device() const;

  const HostPageMap& pages() const { return pages_; }
  std::span<std::uint8_t> arena() const { return arena_.bytes(); }
  const std::vector<std::uint32_t>& attached() const { return attached_; }

 private:
  HostSession(const Device& device, txu_package::HostExchange exchange, HostBuffer arena, HostPageMap pages)
      : device_(&device), exchange_(std::move(exchange)), arena_(std::move(arena)), pages_(std::move(pages)) {}
  void detach_attached();

  const Device* device_;
  txu_package::HostExchange exchange_;
  HostBuffer arena_;
  HostPageMap pages_;
  std::vector<std::uint32_t> attached_;
  std::optional<PendingOutput> pending_;
};

// Copies one input slice from the call's input bytes into its host page.
DriverResult<> copy_input_slice(std::span<std::uint8_t> arena, const HostPageMap& pages,
                                const txu_package::HostSlice& slice, std::span<const std::uint8_t> input);
// Copies one output slice from its host page into the pending output and counts it.
DriverResult<> capture_output_slice(std::span<const std::uint8_t> arena, const HostPageMap& pages,
                                    const txu_package::HostSlice& slice, PendingOutput& output);
// Batch ends e0 < e1 < ... as the slice index ranges [0, e0), [e0, e1), ...
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends);

}  // namespace txu_driver
