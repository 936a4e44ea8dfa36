// How a tensor is cut over a group of tiles: per-axis partitions with their padding rules and
// tile strides, and the number of replicas of the whole tiling.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/mid/layout/tensor_axis.hpp"

namespace txu_codegen::mid::layout {

// Reject: an extent that is not a multiple is an error. Zero: it is padded with stored zeros.
enum class Padding : std::uint8_t { Reject, Zero };

void debug_format(std::string& out, Padding padding);

// One partition's range along a tiled axis: the logical range it holds and the end of its stored
// positions (padding included).
struct ShardBounds {
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  friend constexpr auto operator<=>(const ShardBounds&, const ShardBounds&) = default;
};

void debug_format(std::string& out, const ShardBounds& bounds);

// The tiling of one dimension. The dimension is cut into `padding_groups` equal groups, each
// padded on its own to a multiple of `padding_multiple`; the partitions are dealt out equally to
// the groups, and each partition holds whole blocks of `block_size` elements of its group.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;
  std::uint16_t padding_groups = 1;
  std::uint32_t block_size = 1;
  std::uint32_t padding_multiple = 1;
  std::uint32_t shard_padding_multiple = 1;
  Padding padding = Padding::Reject;
  std::optional<std::uint16_t> tile_stride;  // absent: the default stride

  // The ranges of partition `partition` given the padded and the logical extent of the axis.
  // Errors: InvalidPaddingGroups for a bad partition or group split, EmptyAxisTiling for a zero
  // block size or shard padding multiple, IndivisibleAxis, IndivisibleShard, ExtentOverflow (the
  // last three reported for axis 0).
  std::expected<ShardBounds, LayoutError> shard_bounds(std::uint32_t padded_extent, std::uint32_t logical_extent,
                                                       std::uint32_t partition) const;

  friend constexpr auto operator<=>(const AxisTiling&, const AxisTiling&) = default;
};

void debug_format(std::string& out, const AxisTiling& tiling);

struct TensorTiling {
  std::uint16_t tile_count = 1;  // tiles 0 .. tile_count - 1
  std::uint16_t replicas = 1;    // complete copies of the tiled tensor, each on its own tiles
  std::vector<AxisTiling> axes;  // dimensions named by no entry are not split

  // The tile stride of every entry, in list order. By default the replica number is the fastest
  // digit of the tile number, then the first entry's partition, then the next; an explicit stride
  // replaces the default for its entry only. Errors: TileCountOverflow, EmptyAxisTiling (stride 0).
  std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  // Whether this is a linear tiling: exactly one entry, on the Linear axis.
  bool is_linear() const { return axes.size() == 1 && axes.front().axis.kind == TensorAxis::Kind::Linear; }

  friend auto operator<=>(const TensorTiling&, const TensorTiling&) = default;
};

void debug_format(std::string& out, const TensorTiling& tiling);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::AxisTiling> {
  std::size_t operator()(const txu_codegen::mid::layout::AxisTiling& a) const noexcept {
    return txu_codegen::internal::hash_values(a.axis, a.partitions, a.padding_groups, a.block_size, a.padding_multiple,
                                              a.shard_padding_multiple, a.padding, a.tile_stride.has_value(),
                                              a.tile_stride.value_or(0));
  }
};

template <>
struct std::hash<txu_codegen::mid::layout::TensorTiling> {
  std::size_t operator()(const txu_codegen::mid::layout::TensorTiling& t) const noexcept {
    std::size_t seed = txu_codegen::internal::hash_values(t.tile_count, t.replicas);
    txu_codegen::internal::hash_range(seed, t.axes);
    return seed;
  }
};
