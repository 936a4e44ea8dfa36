// Validation of a layout against a shape, giving the padded shape, and the tile-mapping checks.
#include <algorithm>
#include <set>
#include <utility>

#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::mid {

using layout::AxisTiling;
using layout::LayoutError;
using layout::Padding;
using layout::TensorTiling;

namespace {

// Only axes that also have a stride take part in the mapping checks; any extra axes or strides are
// ignored.
std::size_t mapped_entries(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  return std::min(strides.size(), tiling.axes.size());
}

// Counts the tiles of every partition combination; each must be held by exactly `replicas` tiles.
std::expected<void, LayoutError> count_tile_mapping(const TensorTiling& tiling,
                                                    std::span<const std::uint32_t> strides) {
  // `combinations` multiplies the partitions of every axis, not just the `k` mapped ones, and a
  // product overflowing 64 bits is reported as a tile-count overflow.
  const std::size_t k = mapped_entries(tiling, strides);
  std::uint64_t combinations = 1;
  for (const AxisTiling& entry : tiling.axes) {
    std::optional<std::uint64_t> next = zelvor::checked_mul<std::uint64_t>(combinations, entry.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    combinations = *next;
  }
  // The tile-count check before this bounds the combinations by the tile count.
  std::vector<std::uint16_t> counters(combinations, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      // The index is a mixed-radix number whose digits are each axis's coordinate, (tile / stride)
      // % partitions. Example: strides {1,1} with 2×2 partitions map tiles 0 to 3 to indices 0, 3,
      // 0, 3.
      index = index * partitions + (tile / strides[i]) % partitions;
    }
    if (index >= counters.size()) return std::unexpected(LayoutError::InvalidTileMapping{});
    // Counters are 16-bit, so a count about to pass 0xffff is rejected rather than wrapped.
    if (counters[index] == 0xffff) return std::unexpected(LayoutError::TileCountOverflow{});
    ++counters[index];
  }
  for (std::uint16_t count : counters) {
    // Every combination must be held by exactly `replicas` tiles, including combinations no tile
    // reached. In the {1,1} example, the counts {2,0,0,2} fail with one replica.
    if (count != tiling.replicas) return std::unexpected(LayoutError::InvalidTileMapping{});
  }
  return {};
}

// A linear tiling treats the tensor as one flat run of elements. That run must split into whole
// blocks with at least one block per tile, and the shape is returned unpadded.
std::expected<std::vector<std::uint32_t>, LayoutError> linear_padded_shape(const TensorTiling& tiling,
                                                                           const graph::TensorShape& shape) {
  const AxisTiling& entry = tiling.axes.front();
  if (shape.rank() == 0 || entry.block_size == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
  std::uint64_t elements = 1;
  for (std::size_t d = 0; d < shape.rank(); ++d) {
    std::optional<std::uint64_t> next = zelvor::checked_mul<std::uint64_t>(elements, shape[d]);
    if (!next) return std::unexpected(LayoutError::ExtentOverflow{d});
    elements = *next;
  }
  // Example: [6, 64] with block 128 is 384 elements, or 3 blocks. That is enough for 3 tiles but
  // not for 4.
  if (elements % entry.block_size != 0 || elements / entry.block_size < tiling.tile_count) {
    return std::unexpected(LayoutError::EmptyAxisTiling{});
  }
  return shape.dimensions;
}

}  // namespace

namespace resolved {

// Sufficient but not necessary: the split axes, sorted by stride, must form one chain. The first
// stride must divide the replicas, and each later stride must equal the previous stride times its
// partitions. Example: strides 1 and 2 with 2 partitions each pass. Strides 1 and 1 fail here and
// are left to exact counting.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  const std::size_t k = mapped_entries(tiling, strides);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < k; ++i) {
    if (tiling.axes[i].partitions > 1) pairs.emplace_back(strides[i], tiling.axes[i].partitions);
  }
  if (pairs.empty()) return true;
  std::sort(pairs.begin(), pairs.end());
  std::uint32_t expected = pairs.front().first;
  if (expected == 0 || tiling.replicas % expected != 0) return false;
  for (const auto& [stride, partitions] : pairs) {
    if (stride != expected) return false;
    std::optional<std::uint32_t> next = zelvor::checked_mul<std::uint32_t>(expected, partitions);
    // A chain product overflowing 32 bits is treated as not regular, which only sends the layout
    // on to counting.
    if (!next) return false;
    expected = *next;
  }
  return true;
}

}  // namespace resolved

namespace layout {

std::expected<std::vector<std::uint32_t>, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});
  // A linear tiling skips all the per-axis checks below.
  if (tiling.is_linear()) return linear_padded_shape(tiling, shape);

  std::vector<std::uint32_t> padded = shape.dimensions;
  std::set<std::size_t> tiled;
  // The implied tile count starts at the replicas and is multiplied by each axis's partitions; it
  // must finally equal the declared tile count.
  std::uint32_t implied = tiling.replicas;
  for (const AxisTiling& entry : tiling.axes) {
    if (entry.partitions == 0 || entry.padding_groups == 0 || entry.block_size == 0 || entry.padding_multiple == 0 ||
        entry.shard_padding_multiple == 0) {
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    }
    std::optional<std::uint32_t> next_implied = zelvor::checked_mul<std::uint32_t>(implied, entry.partitions);
    if (!next_implied) return std::unexpected(LayoutError::TileCountOverflow{});
    std::optional<std::size_t> dimension = entry.axis.dimension(shape.rank());
    if (!dimension) return std::unexpected(LayoutError::AxisOutOfRange{.axis = entry.axis, .rank = shape.rank()});
    const std::size_t d = *dimension;
    // Duplicates are detected after the axis is resolved against the rank, so from_start(0) and
    // from_end(2) on rank 2 collide.
    if (!tiled.insert(d).second) return std::unexpected(LayoutError::DuplicateAxis{d});

    const std::uint32_t extent = padded[d];
    if (entry.partitions % entry.padding_groups != 0 || extent % entry.padding_groups != 0) {
      return std::unexpected(LayoutError::InvalidPaddingGroups{
          .groups = entry.padding_groups, .partitions = entry.partitions, .extent = extent});
    }
    // Each padding group is padded on its own, and the padded extent is the rounded group size
    // times the groups. Example: extent 96 with 2 groups and multiple 64 gives groups of 48, each
    // rounded to 64, for a total of 128.
    std::uint32_t group_extent = extent / entry.padding_groups;
    if (group_extent % entry.padding_multiple != 0) {
      if (entry.padding == Padding::Reject) {
        return std::unexpected(
            LayoutError::IndivisibleAxis{.dimension = d, .extent = group_extent, .block_size = entry.padding_multiple});
      }
      std::optional<std::uint64_t> rounded = zelvor::checked_round_up(group_extent, entry.padding_multiple);
      std::optional<std::uint32_t> rounded32 = rounded ? zelvor::checked_u32(*rounded) : std::nullopt;
      std::optional<std::uint32_t> total =
          rounded32 ? zelvor::checked_mul<std::uint32_t>(*rounded32, entry.padding_groups) : std::nullopt;
      if (!total) return std::unexpected(LayoutError::ExtentOverflow{d});
      padded[d] = *total;
      group_extent = *rounded32;
    }
    // `implied` advances only after this axis has passed its checks.
    implied = *next_implied;
    // The block size must divide the group extent after padding. With multiple 4 and block 8, an
    // extent of 100 needs no padding but still fails here.
    if (group_extent % entry.block_size != 0) {
      return std::unexpected(
          LayoutError::IndivisibleAxis{.dimension = d, .extent = group_extent, .block_size = entry.block_size});
    }
  }
  if (implied != tiling.tile_count) {
    return std::unexpected(LayoutError::TileCountMismatch{.declared = tiling.tile_count, .implied = implied});
  }
  ZELVOR_TRY_ASSIGN(auto strides, tiling.axis_strides());
  // The cheap chain test runs first; the exact count runs only when it fails.
  if (!resolved::has_regular_tile_mapping(tiling, strides)) {
    ZELVOR_TRY(count_tile_mapping(tiling, strides));
  }
  return padded;
}

}  // namespace layout
}  // namespace txu_codegen::mid
