// The open TXU21 device: the device node with its mapped 512 KiB register window. Opening,
// bring-up, configuration replay, validated register access, host buffers and the host
// synchronization marks with their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "txu_driver/clock.hpp"
#include "txu_driver/device_io.hpp"
#include "txu_driver/error.hpp"
#include "txu_driver/tile_exception.hpp"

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
  // Opens the device node at `path`.
  static DriverResult<Device> open(std::string_view path);
  // Opens `path` through the given device I/O (a simulated device, for example).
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
  requires std::is_invocable_r_v<DriverResult<>, Poll&, const Device&> DriverResult<> wait_mark_with(
      std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout, Poll&& poll) const {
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

  // Tile debug interface. Tiles are below 5120, contexts 0 (supervisor) to 6. Each operation holds
  // the device's debug lock from its first access to its last, so operations of several threads
  // never interleave; the register-only ones execute no instruction and stop nothing.
  DriverResult<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context) const;
  DriverResult<std::pair<std::uint32_t, std::uint32_t>> tile_exchange_state(std::uint16_t tile) const;
  DriverResult<TileExchangeReceiveError> tile_exchange_receive_error(std::uint16_t tile) const;
  DriverResult<> clear_tile_exception(std::uint16_t tile, std::uint32_t context) const;
  // These stop the context for their instructions unless it is stopped already.
  DriverResult<std::uint32_t> read_tile_context_status(std::uint16_t tile, std::uint32_t context) const;
  DriverResult<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const;
  DriverResult<std::uint32_t> read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                   std::uint32_t index) const;
  // Through the supervisor context.
  DriverResult<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address) const;
  DriverResult<> write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                                      std::uint32_t value) const;
  // Through a worker context, which is stopped only when it is running.
  DriverResult<std::vector<std::uint32_t>> read_tile_words_from_inactive_context(std::uint16_t tile,
                                                                                 std::uint32_t context,
                                                                                 std::uint32_t start,
                                                                                 std::uint32_t count) const;
  DriverResult<std::vector<std::uint32_t>> read_tile_words_at_addresses_from_inactive_context(
      std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) const;

  // Switches the access log of a simulated device on or off; a real device ignores it.
  void set_access_logging(bool on) const;

  // The clock of the waits; the system's monotonic clock unless replaced.
  const Clock& clock() const { return *clock_; }
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

 private:
  explicit Device(std::unique_ptr<DeviceIo> io)
      : io_(std::move(io)), clock_(system_clock()), debug_lock_(std::make_unique<std::mutex>()) {}

  // Tile debug steps; the caller holds the debug lock.
  enum class StopRule : std::uint8_t { UnlessStopped, IfRunning };
  DriverResult<std::uint32_t> tile_register(std::uint16_t tile, std::uint32_t offset) const;
  DriverResult<> execute_tile_instruction(std::uint16_t tile, std::uint32_t context, std::uint32_t word) const;
  template <class T, class Body>
  DriverResult<T> with_stopped_context(std::uint16_t tile, std::uint32_t context, StopRule rule, Body&& body) const;
  DriverResult<std::uint32_t> save_tile_m(std::uint16_t tile, std::uint32_t context, std::uint32_t index) const;
  DriverResult<> restore_tile_m(std::uint16_t tile, std::uint32_t context, std::uint32_t index,
                                std::uint32_t value) const;
  DriverResult<> restore_tile_m01(std::uint16_t tile, std::uint32_t context, std::uint32_t m0, std::uint32_t m1) const;
  DriverResult<std::uint32_t> read_tile_word_without_save(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address) const;
  DriverResult<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address) const;
  DriverResult<> write_tile_word(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                 std::uint32_t value) const;
  DriverResult<std::uint32_t> read_tile_special(std::uint16_t tile, std::uint32_t context, std::uint32_t load) const;
  DriverResult<std::vector<std::uint32_t>> read_tile_words_locked(std::uint16_t tile, std::uint32_t context,
                                                                  std::span<const std::uint32_t> addresses) const;

  DriverResult<> wait_mark_polling(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                                   const internal::PollRef* poll) const;
  void release();

  std::unique_ptr<DeviceIo> io_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<std::mutex> debug_lock_;
};

// Blocks every signal that can be blocked for the calling thread; threads it starts afterwards
// inherit the mask.
DriverResult<> block_device_interrupt_signals();

}  // namespace txu_driver
