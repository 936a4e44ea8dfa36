// Host synchronization marks: writing a mark into one of the two mark registers, and the polling
// wait for the device's answer that every host-side wait of the driver uses.
#include <fmt/core.h>

#include "txu_driver/device.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/validation.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

constexpr std::string_view target = "txu_driver";
// Pause between reads of a mark that does not match yet; a 10-second wait is 100000 of these
// sleeps.
constexpr std::chrono::microseconds poll_interval(100);

// Marks are 16-bit: 0xFFFF is the largest accepted, and 0x10000 is refused before any write.
DriverResult<> check_mark(std::uint32_t mark) {
  if (mark >= 0x10000) return std::unexpected(DriverError::Invalid{"HSP mark out of range"});
  return {};
}

}  // namespace

DriverResult<> Device::set_mark(std::uint32_t mark) const {
  ZELVOR_TRY(check_mark(mark));
  // Always targets loader_mark and never reads it back.
  return write_config(registers::loader_mark, mark);
}

DriverResult<> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  ZELVOR_TRY(check_mark(mark));
  // The mark is checked first, so an invalid mark on an invalid register reports the range error.
  if (reg != registers::loader_mark && reg != registers::exchange_mark) {
    return std::unexpected(
        DriverError::Invalid{fmt::format("0x{:x} is not an HSP synchronization control register", reg)});
  }
  return write_config(reg, mark);
}

DriverResult<> Device::wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout) const {
  return wait_mark_polling(reg, expected, timeout, nullptr);
}

// Each round reads, compares the low 16 bits, calls the callback, checks the deadline and only
// then sleeps. A match succeeds even with no time left, and a zero limit reads and calls back
// once. A failing read or callback ends the wait with its own error, and the timeout message shows
// the last value read.
DriverResult<> Device::wait_mark_polling(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                                         const internal::PollRef* poll) const {
  ZELVOR_EVENT(zelvor::log::Level::Trace, target, "waiting for HSP mark", {"register", fmt::format("0x{:x}", reg)},
               {"expected", expected},
               {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  // deadline_after saturates at the largest nanosecond count, so a huge limit does not wrap into
  // the past.
  const std::chrono::nanoseconds deadline = deadline_after(clock_->now(), timeout);
  while (true) {
    ZELVOR_TRY_ASSIGN(auto value, read_config(reg));
    const std::uint32_t observed = value & 0xFFFF;
    if (observed == expected) {
      ZELVOR_EVENT(zelvor::log::Level::Trace, target, "observed HSP mark", {"register", fmt::format("0x{:x}", reg)},
                   {"observed", observed});
      return {};
    }
    if (poll != nullptr) {
      ZELVOR_TRY(poll->call(poll->callback, *this));
    }
    if (clock_->now() >= deadline) {
      return std::unexpected(
          DriverError::Timeout{fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)});
    }
    clock_->sleep_for(poll_interval);
  }
}

}  // namespace txu_driver
