// The monotonic clock and the sleep that the driver's waits use. The system clock serves real
// runs; a manual clock, whose sleeps only advance its time, lets tests run long waits at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace txu_driver {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never negative.
  virtual std::chrono::nanoseconds now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
  // One turn of a tight polling loop, which does not sleep.
  virtual void pause() const {}
};

// The operating system's monotonic clock and sleep.
std::shared_ptr<const Clock> system_clock();

// A clock that stands still until a sleep or `advance` moves it forward.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0)) : now_(start.count()) {}

  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void sleep_for(std::chrono::nanoseconds duration) const override;
  // A turn of a tight loop takes 10 microseconds of manual time, so that its limits run out.
  void pause() const override { advance(std::chrono::microseconds(10)); }
  void advance(std::chrono::nanoseconds duration) const;

  std::uint64_t sleeps() const { return sleeps_.load(); }

 private:
  mutable std::atomic<std::int64_t> now_;
  mutable std::atomic<std::uint64_t> sleeps_{0};
};

// now + limit, saturated at the largest representable time instead of overflowing; a negative
// limit counts as zero.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now, std::chrono::nanoseconds limit);

}  // namespace txu_driver
