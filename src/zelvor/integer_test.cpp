/*
 * Checks the integer helpers at their boundaries: saturation at u64_max, ceil_div on values where
 * a + b - 1 would overflow, and checked narrowing, products, sums and differences returning
 * nullopt just past their type's range.
 */
#include "zelvor/integer.hpp"

#include <gtest/gtest.h>

namespace zelvor {
namespace {

TEST(Integer, SaturatingArithmeticAtTheEdges) {
  EXPECT_EQ(saturating_add(u64_max - 1, 1), u64_max);
  EXPECT_EQ(saturating_add(u64_max, 1), u64_max);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
  EXPECT_EQ(saturating_sub(5, 3), 2u);
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), u64_max);
  // The product is exactly 2^64 - 1, so u64_max here comes without any overflow, not from
  // saturation.
  EXPECT_EQ(saturating_mul((1ull << 32) - 1, (1ull << 32) + 1), u64_max);
  EXPECT_EQ(saturating_mul(0, u64_max), 0u);
  EXPECT_EQ(saturate_u128(static_cast<u128>(u64_max) + 1), u64_max);
}

TEST(Integer, CeilDivNeverOverflows) {
  // u64_max / 256 is 2^56 - 1 with remainder 255, so one is added, giving 2^56.
  EXPECT_EQ(ceil_div(u64_max, 256), 1ull << 56);
  EXPECT_EQ(ceil_div(u64_max, 1), u64_max);
  EXPECT_EQ(ceil_div(0, 7), 0u);
  EXPECT_EQ(ceil_div(7, 7), 1u);
  EXPECT_EQ(ceil_div(8, 7), 2u);
  // ceil_div gives 2^63, and 2^63 * 2 overflows 64 bits, so the rounding fails.
  EXPECT_EQ(checked_round_up(u64_max, 2), std::nullopt);
  EXPECT_EQ(checked_round_up(5, 4), 8u);
}

TEST(Integer, CheckedNarrowingAndProducts) {
  EXPECT_EQ(checked_u16(65535), 65535);
  EXPECT_EQ(checked_u16(65536), std::nullopt);
  EXPECT_EQ(checked_u32(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(checked_u32(0x100000000ull), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint32_t>(-1), std::nullopt);
  // 65535 * 65535 fits an int-promoted product but not 16 bits.
  EXPECT_EQ(checked_mul<std::uint16_t>(65535, 65535), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint16_t>(255, 257), 65535);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFFFu, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000), 65535);
}

}  // namespace
}  // namespace zelvor
