// System and manual clocks, and saturating deadlines.
#include "txu_driver/clock.hpp"

#include <thread>

namespace txu_driver {

namespace {

// pause is not overridden, so the base class's no-op is used and a tight loop does not sleep.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

// On overflow the sum saturates at nanoseconds::max() instead of wrapping. For example, max - 1
// plus 5 yields max.
std::int64_t saturating_add_nonnegative(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::chrono::nanoseconds::max().count();
  return sum;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // The function-local static is built once, and every caller shares the same clock object.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
  // Every call counts as a sleep, including zero or negative durations, which advance then
  // ignores.
  sleeps_.fetch_add(1);
  advance(duration);
}

void ManualClock::advance(std::chrono::nanoseconds duration) const {
  // Nonpositive durations leave the time unchanged, so manual time never moves backwards.
  if (duration.count() <= 0) return;
  std::int64_t current = now_.load();
  // On failure compare_exchange_weak reloads current. The retry therefore adds onto any advance
  // made concurrently by another thread.
  while (!now_.compare_exchange_weak(current, saturating_add_nonnegative(current, duration.count()))) {
  }
}

std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now, std::chrono::nanoseconds limit) {
  // A zero or negative limit gives a deadline of now, so a wait reads at least once and then times
  // out.
  if (limit.count() <= 0) return now;
  return std::chrono::nanoseconds(saturating_add_nonnegative(now.count(), limit.count()));
}

}  // namespace txu_driver
