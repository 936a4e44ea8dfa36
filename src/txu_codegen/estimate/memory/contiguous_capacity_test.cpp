/*
 * Checks the capacity on empty, small, large and overflowing interleaved peaks, and the overflow
 * derived from it.
 */
#include <gtest/gtest.h>

#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::memory {
namespace {

TEST(ContiguousStandardCapacity, InterleavedPeakRoundedToReservationUnits) {
  EXPECT_EQ(contiguous_standard_capacity(0), 424'880);
  EXPECT_EQ(contiguous_standard_capacity(1), 424'880 - 32'768);
  EXPECT_EQ(contiguous_standard_capacity(100'000), 293'808);
  EXPECT_EQ(contiguous_standard_capacity(300'000), 162'080);
  EXPECT_EQ(contiguous_standard_capacity(500'000), 162'080);
  // Rounding u64_max up overflows, which leaves only the standard window.
  EXPECT_EQ(contiguous_standard_capacity(zelvor::u64_max), 162'080);
  EXPECT_EQ(standard_contiguous_overflow(300'000, 100'000), 6'192);
  EXPECT_EQ(standard_contiguous_overflow(293'808, 100'000), 0);
  // The capacity floors at 162,080, so the overflow is u64_max minus that.
  EXPECT_EQ(standard_contiguous_overflow(zelvor::u64_max, zelvor::u64_max), zelvor::u64_max - 162'080);
}

}  // namespace
}  // namespace txu_codegen::estimate::memory
