// The open TXU21 device: the device node with its mapped 512 KiB register window. Opening,
// bring-up, configuration replay, validated register access, host buffers and the host
// synchronization marks with their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "txu_driver/clock.hpp"
#include "txu_driver/device_io.hpp"
#include "txu_driver/error.hpp"

namespace txu_driver {

class Device;

namespace internal {

// A borrowed poll callback of a mark wait, called with the device after every read that did
// not match.
struct PollRef {
  void* callback = nullptr;
  DriverResult<> (*call)(void* callback, const Device& device) = nullptr;
};

}  // namespace internal

class Device {
 public:
  // Opens the node at `path`: a path beginning with "sim:" opens a simulated device, any other a
  // real device node.
  static DriverResult<Device> open(std::string_view path);
  // Opens `path` through the given device I/O.
  static DriverResult<Device> open_with(std::string_view path, std::unique_ptr<DeviceIo> io);

  Device(Device&& other) noexcept = default;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the node.
  ~Device();

  // The bring-up requests, in order; the first failure ends it.
  DriverResult<> initialize() const;
  // Replays a captured configuration ("TXUCFG1" image) and leaves both mark registers at 0.
  DriverResult<> replay_configuration(std::span<const std::uint8_t> image) const;

  DriverResult<std::uint32_t> read_config(std::uint32_t offset) const;
  DriverResult<> write_config(std::uint32_t offset, std::uint32_t value) const;

  // Registers `buffer` with the kernel driver under `id`. The memory must stay allocated and
  // unmoved until the buffer is detached.
  DriverResult<> attach_buffer(std::uint32_t id, std::span<std::uint8_t> buffer) const;

  // Issues a kernel-driver request; a failure is `Io` with `operation` and the system error.
  DriverResult<> request(std::uint32_t code, std::uintptr_t argument, std::string_view operation) const;

  // Stores `mark` into the loader mark register 0x302C.
  DriverResult<> set_mark(std::uint32_t mark) const;
  // Stores `mark` into one of the two mark registers.
  DriverResult<> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;

  // Polls `reg` every 100 microseconds until its low 16 bits equal `expected`, for at most
  // `timeout`.
  DriverResult<> wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout) const;
  // The same wait, calling `poll(device)` after every read that did not match; an error from it
  // ends the wait and is returned unchanged.
  template <class Poll>
    requires std::is_invocable_r_v<DriverResult<>, Poll&, const Device&>
  DriverResult<> wait_mark_with(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                                Poll&& poll) const {
    using Callback = std::remove_reference_t<Poll>;
    internal::PollRef ref{
        .callback = const_cast<void*>(static_cast<const void*>(std::addressof(poll))),
        .call = [](void* callback, const Device& device) -> DriverResult<> {
          return std::invoke(*static_cast<Callback*>(callback), device);
        },
    };
    return wait_mark_polling(reg, expected, timeout, &ref);
  }

  // The autoloader sequence: copies `bootloader` (a multiple of 1024 bytes, 1024 to 4096) into
  // the first `tile_count` tiles (1 to 2048).
  DriverResult<> initialize_tile_memory(std::uint64_t tile_count, std::span<const std::uint8_t> bootloader) const;
  // Polls the autoloader's busy bit every 100 microseconds until it clears, for at most 2 s.
  DriverResult<> wait_autoloader() const;

  // Switches the access log of a simulated device on or off; a real device ignores it.
  void set_access_logging(bool on) const;

  // The clock of the waits; the system's monotonic clock unless replaced.
  const Clock& clock() const { return *clock_; }
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

 private:
  explicit Device(std::unique_ptr<DeviceIo> io) : io_(std::move(io)), clock_(system_clock()) {}

  DriverResult<> wait_mark_polling(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                                   const internal::PollRef* poll) const;
  void release();

  std::unique_ptr<DeviceIo> io_;
  std::shared_ptr<const Clock> clock_;
};

// Blocks every signal that can be blocked for the calling thread; threads it starts afterwards
// inherit the mask.
DriverResult<> block_device_interrupt_signals();

}  // namespace txu_driver
