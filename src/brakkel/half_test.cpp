/*
 * Checks the binary16 conversions against hand-picked edge values, converts each of the 65536 half
 * patterns to float and back, and rounds every midpoint between neighbouring positive finite
 * halves.
 */
#include "brakkel/half.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace brakkel {
namespace {

// Bit views let the tables state exact patterns, including NaN payloads and the sign of zero.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(F32ToHalf, EdgeTable) {
  struct Case {
    float input;
    std::uint16_t expected;
  };
  // This is half of the smallest subnormal 2^-24. It is a tie between 0 and 0x0001 and goes to the
  // even 0, while the next float above it rounds up.
  float const two_pow_minus_25 = std::ldexp(1.0F, -25);
  // 65504 is the largest finite half and the next step is 65536. Their midpoint 65520 ties to the
  // even pattern 0x7C00, which is infinity, while 65519 stays below it. For 0x7FA00000, the
  // fraction shifted right by 13 is 0x100, and adding the quiet bit 0x200 gives 0x7F00.
  Case const cases[] = {
      {1.0F, 0x3C00},
      {65504.0F, 0x7BFF},
      {65519.0F, 0x7BFF},
      {65520.0F, 0x7C00},
      {65536.0F, 0x7C00},
      {1e30F, 0x7C00},
      {-0.0F, 0x8000},
      {0.0F, 0x0000},
      {std::ldexp(1.0F, -14), 0x0400},
      {std::ldexp(1.0F, -24), 0x0001},
      {two_pow_minus_25, 0x0000},
      {std::nextafter(two_pow_minus_25, 1.0F), 0x0001},
      {std::ldexp(1.5F, -24), 0x0002},  // tie between 1 and 2 goes to even
      {std::ldexp(2.5F, -24), 0x0002},  // tie between 2 and 3 goes to even
      {std::ldexp(1.0F, -26), 0x0000},
      {1.0F / 3.0F, 0x3555},
      {0.1F, 0x2E66},
      {-2.0F, 0xC000},
      {1.0F + std::ldexp(1.0F, -11), 0x3C00},                        // tie to even (down)
      {1.0F + 3 * std::ldexp(1.0F, -11), 0x3C02},                    // tie to even (up)
      {std::nextafter(1.0F + std::ldexp(1.0F, -11), 2.0F), 0x3C01},  // just above the tie
      {from_bits(0x7FC00000), 0x7E00},
      {from_bits(0x7F800001), 0x7E00},
      {from_bits(0x7FA00000), 0x7F00},
      {from_bits(0xFFC00000), 0xFE00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_half(c.input), c.expected) << std::hexfloat << c.input << " bits " << std::hex << to_bits(c.input);
  }
}

TEST(HalfToF32, EdgeTable) {
  struct Case {
    std::uint16_t input;
    std::uint32_t expected_bits;
  };
  // 0x0001 becomes 2^-24, with biased exponent 103. 0x7C01 becomes a quiet NaN whose payload 1
  // moves up 13 bits to 0x2000.
  Case const cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x03FF, 0x387FC000},
      {0x0400, 0x38800000}, {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000}, {0x7C01, 0x7FC02000}, {0xFE00, 0xFFC00000}, {0x8001, 0xB3800000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_bits(half_to_f32(c.input)), c.expected_bits) << std::hex << c.input;
  }
  EXPECT_EQ(half_to_f32(0x7BFF), 65504.0F);
}

TEST(HalfRoundTrip, EveryNonNanPatternReturnsItself) {
  // The counter is 32-bit so the loop can reach 0xFFFF and still stop.
  for (std::uint32_t pattern = 0; pattern <= 0xFFFF; ++pattern) {
    auto const half = static_cast<std::uint16_t>(pattern);
    float const value = half_to_f32(half);
    bool const is_nan = (pattern & 0x7C00) == 0x7C00 && (pattern & 0x3FF) != 0;
    ASSERT_EQ(std::isnan(value), is_nan) << std::hex << pattern;
    if (is_nan) {
      // A NaN comes back quiet with its payload and sign.
      ASSERT_EQ(f32_to_half(value), half | 0x200) << std::hex << pattern;
    } else {
      ASSERT_EQ(f32_to_half(value), half) << std::hex << pattern;
    }
  }
}

TEST(F32ToHalf, MatchesNearestEvenOnEveryMidpoint) {
  // Each midpoint between neighbouring finite halves rounds to the even one; just above it, up.
  for (std::uint32_t pattern = 0; pattern < 0x7BFF; ++pattern) {
    double const low = half_to_f32(static_cast<std::uint16_t>(pattern));
    double const high = half_to_f32(static_cast<std::uint16_t>(pattern + 1));
    auto const midpoint = static_cast<float>((low + high) / 2);
    // Confirms the midpoint is exactly a float, so the case is a true tie; float's 24-bit
    // significand has room for the one extra bit.
    ASSERT_EQ(static_cast<double>(midpoint), (low + high) / 2);
    // A half's parity is the low bit of its pattern, so the even neighbour is whichever of pattern
    // and pattern + 1 is even.
    std::uint16_t const even = (pattern % 2 == 0) ? pattern : pattern + 1;
    ASSERT_EQ(f32_to_half(midpoint), even) << std::hex << pattern;
    ASSERT_EQ(f32_to_half(std::nextafter(midpoint, 1e9F)), pattern + 1) << std::hex << pattern;
    ASSERT_EQ(f32_to_half(std::nextafter(midpoint, 0.0F)), pattern) << std::hex << pattern;
  }
}

}  // namespace
}  // namespace brakkel
