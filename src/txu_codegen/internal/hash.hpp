// Hash combination for the value types that key memo tables (layouts, shapes, extents, ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

namespace txu_codegen::internal {

// Mixes `value`'s hash into `seed` (boost-style combine with a 64-bit golden-ratio constant).
template <class T>
void hash_combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class... T>
std::size_t hash_values(const T&... values) {
  std::size_t seed = 0;
  (hash_combine(seed, values), ...);
  return seed;
}

template <class Range>
void hash_range(std::size_t& seed, const Range& range) {
  hash_combine(seed, static_cast<std::size_t>(std::size(range)));
  for (const auto& item : range) hash_combine(seed, item);
}

}  // namespace txu_codegen::internal
