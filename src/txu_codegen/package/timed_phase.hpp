// The timed phase runner of package builds: runs one named step inside the span
// "txu_codegen.package.phase" and reports its elapsed whole milliseconds and whether it succeeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "zelvor/log.hpp"

namespace txu_codegen::package {

// Whole milliseconds: seconds × 1000 plus the nanoseconds of the last second divided by 1,000,000,
// rounded down.
std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed);

// Emits "package build phase finished" for a phase inside its span.
void report_phase(std::string_view phase, std::chrono::nanoseconds elapsed, bool success);

// Runs `work` (returning a std::expected) as the phase `phase` and returns its result unchanged.
template <class Work>
auto build_phase(std::string_view phase, Work&& work) -> decltype(std::forward<Work>(work)()) {
  zelvor::log::Span const span("txu_codegen.package.phase", {{"phase", phase}});
  auto const start = std::chrono::steady_clock::now();
  auto result = std::forward<Work>(work)();
  report_phase(phase, std::chrono::steady_clock::now() - start, result.has_value());
  return result;
}

}  // namespace txu_codegen::package
