// Little-endian loads and stores of unsigned integers in byte buffers, the byte order of every
// file, image and device word this project reads or writes.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvor::little_endian {

// The unsigned integer stored little-endian at bytes[at, at + sizeof(T)), which must lie inside.
template <std::unsigned_integral T>
constexpr T load(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  assert(at <= bytes.size() && sizeof(T) <= bytes.size() - at);
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

// Writes `value` little-endian to bytes[at, at + sizeof(T)), which must lie inside.
template <std::unsigned_integral T>
constexpr void store(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  assert(at <= bytes.size() && sizeof(T) <= bytes.size() - at);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends `value` little-endian to `out`.
template <std::unsigned_integral T>
void append(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return load<std::uint16_t>(bytes, at);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return load<std::uint32_t>(bytes, at);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return load<std::uint64_t>(bytes, at);
}

}  // namespace zelvor::little_endian
