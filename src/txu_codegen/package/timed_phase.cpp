// Reporting of timed package build phases.
#include "txu_codegen/package/timed_phase.hpp"

namespace txu_codegen::package {

// Splits the count into whole seconds and leftover nanoseconds before scaling. Negative durations
// give 0 rather than wrapping in the unsigned cast. Example: 1,999,900 ns is 0 s and 1,999,900 ns,
// so 0 × 1000 + 1 = 1.
std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  auto const count = static_cast<std::uint64_t>(elapsed.count());
  std::uint64_t const seconds = count / 1'000'000'000;
  std::uint64_t const nanos = count % 1'000'000'000;
  return seconds * 1000 + nanos / 1'000'000;
}

// Logged at Info under the package target; the elapsed field is floored to whole milliseconds.
void report_phase(std::string_view phase, std::chrono::nanoseconds elapsed, bool success) {
  ZELVOR_EVENT(zelvor::log::Level::Info, "txu_codegen::package", "package build phase finished", {"phase", phase},
               {"elapsed_ms", elapsed_milliseconds(elapsed)}, {"success", success});
}

}  // namespace txu_codegen::package
