// Integer helpers: saturating unsigned 64-bit arithmetic, overflow-free rounding division and
// checked narrowing conversions and products for the 16- and 32-bit widths of the tensor model.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelvor {

__extension__ using u128 = unsigned __int128;

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? u64_max : sum;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? u64_max : product;
}

// ceil(a / b) without computing a + b - 1; b must be nonzero.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Rounds a up to a multiple of b (b nonzero); nullopt when the result does not fit.
constexpr std::optional<std::uint64_t> checked_round_up(std::uint64_t a, std::uint64_t b) {
  std::uint64_t const q = ceil_div(a, b);
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(q, b, &r)) return std::nullopt;
  return r;
}

// Narrowing conversion that fails instead of truncating.
template <std::unsigned_integral To, std::integral From>
constexpr std::optional<To> checked_cast(From value) {
  if constexpr (std::signed_integral<From>) {
    if (value < 0) return std::nullopt;
  }
  if (static_cast<std::make_unsigned_t<From>>(value) > std::numeric_limits<To>::max()) return std::nullopt;
  return static_cast<To>(value);
}

constexpr std::optional<std::uint16_t> checked_u16(std::uint64_t value) { return checked_cast<std::uint16_t>(value); }
constexpr std::optional<std::uint32_t> checked_u32(std::uint64_t value) { return checked_cast<std::uint32_t>(value); }

// Checked products and sums in the given unsigned width. The operands are widened first, so that
// uint16_t * uint16_t is never computed (and overflowed) as int.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

// Saturates a 64-bit value into a narrower unsigned type.
template <std::unsigned_integral To>
constexpr To saturating_cast(std::uint64_t value) {
  return value > std::numeric_limits<To>::max() ? std::numeric_limits<To>::max() : static_cast<To>(value);
}

// Saturating 64-bit result of a 128-bit intermediate.
constexpr std::uint64_t saturate_u128(u128 value) {
  return value > u64_max ? u64_max : static_cast<std::uint64_t>(value);
}

}  // namespace zelvor
