// Binary16 rounding by the exponent: normal results keep 10 fraction bits, subnormal results shift
// the fraction with its implicit bit; the discarded bits decide the rounding.
#include "txu_sim/kernels/binary16.hpp"

#include <bit>

namespace txu_sim::kernels {
namespace {

// Rounds `value >> shift` to nearest, ties to even.
std::uint32_t shift_round(std::uint32_t value, std::uint32_t shift) {
  std::uint32_t const kept = value >> shift;
  std::uint32_t const rest = value & ((1U << shift) - 1U);
  std::uint32_t const half = 1U << (shift - 1U);
  return kept + ((rest > half || (rest == half && (kept & 1U) != 0)) ? 1U : 0U);
}

}  // namespace

std::uint16_t to_binary16(float value) {
  std::uint32_t const bits = std::bit_cast<std::uint32_t>(value);
  auto const sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
  std::uint32_t const biased = (bits >> 23) & 0xFFU;
  std::uint32_t const fraction = bits & 0x7FFFFFU;
  if (biased == 0xFFU) {
    if (fraction == 0) return static_cast<std::uint16_t>(sign | 0x7C00U);
    return static_cast<std::uint16_t>(sign | 0x7E00U | (fraction >> 13));
  }
  int const exponent = static_cast<int>(biased) - 127 + 15;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00U);
  if (exponent >= 1) {
    // A carry out of the fraction raises the exponent, up to infinity.
    std::uint32_t const magnitude = (static_cast<std::uint32_t>(exponent) << 23) | fraction;
    return static_cast<std::uint16_t>(sign | shift_round(magnitude, 13));
  }
  if (exponent < -10) return sign;
  std::uint32_t const mantissa = fraction | 0x800000U;
  return static_cast<std::uint16_t>(sign | shift_round(mantissa, static_cast<std::uint32_t>(14 - exponent)));
}

float from_binary16(std::uint16_t half) {
  std::uint32_t const sign = (std::uint32_t{half} & 0x8000U) << 16;
  std::uint32_t const exponent = (half >> 10) & 0x1FU;
  std::uint32_t const fraction = half & 0x3FFU;
  if (exponent == 0x1F) {
    // Infinity, or a NaN made quiet with its payload kept.
    return std::bit_cast<float>(sign | 0x7F800000U | (fraction != 0 ? 0x400000U : 0U) | (fraction << 13));
  }
  if (exponent == 0) {
    // Zero or subnormal: fraction x 2^-24, exact in binary32.
    float const magnitude = static_cast<float>(fraction) * 0x1p-24F;
    return sign != 0 ? -magnitude : magnitude;
  }
  return std::bit_cast<float>(sign | ((exponent + 112U) << 23) | (fraction << 13));
}

}  // namespace txu_sim::kernels
