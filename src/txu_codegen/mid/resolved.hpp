// A layout applied to one concrete shape: padded dimensions and, per dimension, the extent of
// every partition with its tile stride; answers per-tile shard lists and the largest per-tile
// element count.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout.hpp"

namespace txu_codegen::mid::resolved {

using layout::LayoutError;
using layout::ShardExtent;
using layout::TileShard;

struct ResolvedAxis {
  std::vector<ShardExtent> extents;  // one per partition, in partition order
  std::uint32_t tile_stride = 1;     // 1 for an untiled dimension

  // Largest and smallest stored length (physical_end - start) over the extents; 0 when empty.
  std::uint32_t maximum_extent() const;
  std::uint32_t minimum_extent() const;

  // Same extents, and with more than one extent also the same tile stride.
  bool same_partitioning(const ResolvedAxis& other) const;

  friend auto operator<=>(const ResolvedAxis&, const ResolvedAxis&) = default;
};

void debug_format(std::string& out, const ResolvedAxis& axis);

struct ResolvedLayout {
  std::vector<std::uint32_t> padded_dimensions;
  std::vector<std::uint32_t> logical_dimensions;
  std::vector<ResolvedAxis> axes;             // one per dimension; empty for a linear layout
  std::optional<std::uint32_t> linear_block;  // the block size, exactly for a linear layout
  std::uint16_t tile_count = 0;

  // The shard of every tile in tile order. Tiles that differ only in the replica digit get the
  // same extents. A linear layout deals its blocks out evenly in tile order and cuts every tile's
  // flat range at the rows of the last dimension, so a tile can own several consecutive entries.
  std::expected<std::vector<TileShard>, LayoutError> shard_extents() const;

  // The largest number of stored elements (padding included) on any tile; saturates.
  std::uint64_t maximum_tile_elements() const;

  friend auto operator<=>(const ResolvedLayout&, const ResolvedLayout&) = default;
};

void debug_format(std::string& out, const ResolvedLayout& layout);

// Fast sufficient test that every combination of partition coordinates is held by exactly
// `replicas` tiles: the strides of the split entries, sorted, must form a dense mixed-radix
// numbering above a replica digit. A negative answer only calls for explicit counting.
bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const std::uint32_t> strides);

}  // namespace txu_codegen::mid::resolved

template <>
struct std::hash<txu_codegen::mid::resolved::ResolvedAxis> {
  std::size_t operator()(const txu_codegen::mid::resolved::ResolvedAxis& axis) const noexcept {
    std::size_t seed = txu_codegen::internal::hash_values(axis.tile_stride);
    txu_codegen::internal::hash_range(seed, axis.extents);
    return seed;
  }
};

template <>
struct std::hash<txu_codegen::mid::resolved::ResolvedLayout> {
  std::size_t operator()(const txu_codegen::mid::resolved::ResolvedLayout& layout) const noexcept {
    std::size_t seed = txu_codegen::internal::hash_values(layout.tile_count, layout.linear_block.has_value(),
                                                          layout.linear_block.value_or(0));
    txu_codegen::internal::hash_range(seed, layout.padded_dimensions);
    txu_codegen::internal::hash_range(seed, layout.logical_dimensions);
    txu_codegen::internal::hash_range(seed, layout.axes);
    return seed;
  }
};
