// One dimension of one tile's shard: the logical element range it holds and how many positions it
// stores (real elements followed by padding).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {

struct ShardExtent {
  std::uint16_t axis = 0;          // dimension index, from the outermost
  std::uint32_t start = 0;         // first logical coordinate held
  std::uint32_t logical_end = 0;   // one past the last real element held; start <= logical_end
  std::uint32_t physical_end = 0;  // start + stored positions (padding included); logical_end <= physical_end

  // Stored positions along this dimension (padding included).
  std::uint32_t stored() const { return physical_end - start; }

  friend auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
};

inline void debug_format(std::string& out, const ShardExtent& extent) {
  zelvor::DebugStruct(out, "ShardExtent")
      .field("axis", extent.axis)
      .field("start", extent.start)
      .field("logical_end", extent.logical_end)
      .field("physical_end", extent.physical_end)
      .finish();
}

// One tile's shard: its tile number and one extent per dimension. A linear layout can give one
// tile several consecutive entries.
struct TileShard {
  std::uint16_t tile = 0;
  std::vector<ShardExtent> extents;
  friend auto operator<=>(const TileShard&, const TileShard&) = default;
};

inline void debug_format(std::string& out, const TileShard& shard) {
  zelvor::DebugStruct(out, "TileShard").field("tile", shard.tile).field("extents", shard.extents).finish();
}

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::ShardExtent> {
  std::size_t operator()(const txu_codegen::mid::layout::ShardExtent& e) const noexcept {
    return txu_codegen::internal::hash_values(e.axis, e.start, e.logical_end, e.physical_end);
  }
};

template <>
struct std::hash<txu_codegen::mid::layout::TileShard> {
  std::size_t operator()(const txu_codegen::mid::layout::TileShard& shard) const noexcept {
    std::size_t seed = txu_codegen::internal::hash_values(shard.tile);
    txu_codegen::internal::hash_range(seed, shard.extents);
    return seed;
  }
};
