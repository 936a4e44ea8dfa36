// Branch-light binary16 conversions on the bit patterns.
#include "brakkel/half.hpp"

#include <bit>

namespace brakkel {

std::uint16_t f32_to_half(float value) {
  std::uint32_t const x = std::bit_cast<std::uint32_t>(value);
  std::uint32_t const sign = (x & 0x80000000U) >> 16;
  std::uint32_t const exponent = x & 0x7F800000U;
  std::uint32_t const fraction = x & 0x007FFFFFU;

  if (exponent == 0x7F800000U) {
    // Infinity keeps its sign; a NaN stays a quiet NaN with its top payload bits.
    std::uint32_t const quiet = fraction != 0 ? 0x200U : 0U;
    return static_cast<std::uint16_t>(sign | 0x7C00U | (fraction >> 13) | quiet);
  }
  if (exponent > 0x47000000U) return static_cast<std::uint16_t>(sign | 0x7C00U);
  if (exponent >= 0x38800000U) {
    // Rebias the exponent (the truncation to 16 bits subtracts 112 << 10); a carry out of the
    // rounded fraction raises the exponent, up to infinity.
    auto const half = static_cast<std::uint16_t>(((exponent >> 13) + (fraction >> 13) + 0x4000U) | sign);
    bool const round_up = (x & 0x1000U) != 0 && (x & 0x2FFFU) != 0;
    return static_cast<std::uint16_t>(half + (round_up ? 1U : 0U));
  }
  if (exponent < 0x33000000U) return static_cast<std::uint16_t>(sign);

  // Subnormal result: shift the fraction with its implicit bit into place and round.
  std::uint32_t const biased = exponent >> 23;
  std::uint32_t const mantissa = fraction | 0x00800000U;
  std::uint32_t const round_bit = 125U - biased;
  std::uint32_t half_fraction = mantissa >> (126U - biased);
  if (((mantissa >> round_bit) & 1U) != 0 && (mantissa & ((3U << round_bit) - 1U)) != 0) ++half_fraction;
  return static_cast<std::uint16_t>(sign | half_fraction);
}

float half_to_f32(std::uint16_t half) {
  std::uint32_t const a = half;
  std::uint32_t const fraction = a & 0x3FFU;
  std::uint32_t const sign = (a & 0x8000U) << 16;

  if ((a & 0x7FFFU) == 0) return std::bit_cast<float>(a << 16);
  if ((a & 0x7C00U) == 0x7C00U) {
    if (fraction == 0) return std::bit_cast<float>(sign | 0x7F800000U);
    return std::bit_cast<float>(sign | 0x7FC00000U | (fraction << 13));
  }
  if ((a & 0x7C00U) != 0) {
    return std::bit_cast<float>((((a & 0x7C00U) << 13) + (fraction << 13) + 0x38000000U) | sign);
  }
  // Subnormal: normalise around the highest set bit of the fraction.
  auto const top = static_cast<std::uint32_t>(std::bit_width(fraction) - 1);
  std::uint32_t const bits = ((fraction << (23U - top)) & 0x7FFFFFU) | ((103U + top) << 23) | sign;
  return std::bit_cast<float>(bits);
}

}  // namespace brakkel
