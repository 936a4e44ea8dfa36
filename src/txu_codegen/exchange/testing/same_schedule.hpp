// Whether two materialized schedules are the same in everything a caller can read: the append
// order, timing records, horizon, port and memory records, activities and sent chunks, and the
// finished per-tile programs with their horizons.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "txu_codegen/exchange/materialized_schedule.hpp"

namespace txu_codegen::exchange::testing {

inline ::testing::AssertionResult same_schedule(const MaterializedSchedule& a, const MaterializedSchedule& b) {
  auto const differ = [](const char* what) { return ::testing::AssertionFailure() << "schedules differ in " << what; };
  if (a.order != b.order) return differ("order");
  if (a.timings != b.timings) return differ("timings");
  if (a.horizon != b.horizon) return differ("horizon");
  if (a.validated != b.validated) return differ("validation");
  if (a.endpoint_free != b.endpoint_free) return differ("endpoint_free");
  if (a.memory != b.memory) return differ("memory");
  if (a.activities != b.activities) return differ("activities");
  if (a.sent_chunks != b.sent_chunks) return differ("sent_chunks");
  auto const finished_a = a.builder.finish();
  auto const finished_b = b.builder.finish();
  if (finished_a.has_value() != finished_b.has_value()) return differ("finishing");
  if (finished_a) {
    if (finished_a->programs != finished_b->programs) return differ("programs");
    if (finished_a->horizons != finished_b->horizons) return differ("tile horizons");
  } else if (!(finished_a.error() == finished_b.error())) {
    return differ("finishing error");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace txu_codegen::exchange::testing
