// Resolution of a layout against a shape: partition bounds, per-tile shard lists and the largest
// per-tile element count.
#include "txu_codegen/mid/resolved.hpp"

#include <algorithm>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::mid {

using layout::AxisTiling;
using layout::Layout;
using layout::Padding;
using layout::ShardBounds;

namespace layout {

// Bounds of one partition along an axis. Partitions are split evenly among padding groups; the
// blocks of each group's padded extent are dealt out among that group's partitions. Example with
// one group, 3 partitions, block 64, padded 320, logical 300: blocks 5 split 2, 2, 1. Partition 0
// gives start 0, logical end 128, physical end 128. Partition 2 gives offset 256, logical end
// min(300, 320) = 300 and physical end 320.
std::expected<ShardBounds, LayoutError> AxisTiling::shard_bounds(std::uint32_t padded_extent,
                                                                 std::uint32_t logical_extent,
                                                                 std::uint32_t partition) const {
  // The group count must be nonzero and must divide the partition count and both extents, and the
  // partition must be in range.
  const std::uint32_t groups = padding_groups;
  if (groups == 0 || partition >= partitions || partitions % groups != 0 || padded_extent % groups != 0 ||
      logical_extent % groups != 0) {
    return std::unexpected(LayoutError::InvalidPaddingGroups{
        .groups = padding_groups, .partitions = partitions, .extent = logical_extent});
  }
  // Validation rejects these; a direct caller gets the same error instead of a division by zero.
  if (block_size == 0 || shard_padding_multiple == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});

  const std::uint32_t logical_group = logical_extent / groups;
  const std::uint32_t padded_group = padded_extent / groups;
  const std::uint32_t group_partitions = partitions / groups;
  // Consecutive partitions share a group. With 4 partitions in 2 groups, partitions 0 and 1 are in
  // group 0, and 2 and 3 in group 1.
  const std::uint32_t group = partition / group_partitions;
  const std::uint32_t index = partition % group_partitions;
  if (padded_group % block_size != 0) {
    return std::unexpected(
        LayoutError::IndivisibleAxis{.dimension = 0, .extent = padded_group, .block_size = block_size});
  }
  // The blocks of a group are dealt out as evenly as possible, the first partitions taking one more.
  const std::uint32_t blocks = padded_group / block_size;
  const std::uint32_t per_partition = blocks / group_partitions;
  const std::uint32_t remainder = blocks % group_partitions;
  const std::uint32_t count = per_partition + (index < remainder ? 1 : 0);
  // With 5 blocks over 3 partitions, the first block indices are 0, 2 and 4.
  const std::uint32_t first = index * per_partition + std::min(index, remainder);

  const auto overflow = [] { return std::unexpected(LayoutError::ExtentOverflow{0}); };
  std::optional<std::uint32_t> offset = zelvor::checked_mul<std::uint32_t>(first, block_size);
  std::optional<std::uint32_t> length = zelvor::checked_mul<std::uint32_t>(count, block_size);
  if (!offset || !length) return overflow();
  std::uint32_t stored = *length;
  // A shard whose length is not a multiple of `shard_padding_multiple` is rounded up in storage,
  // unless padding is rejected. For example, length 64 with multiple 128 stores 128, so the
  // physical end exceeds the offset end.
  if (*length % shard_padding_multiple != 0) {
    if (padding == Padding::Reject) {
      return std::unexpected(LayoutError::IndivisibleShard{.extent = *length, .block_size = shard_padding_multiple});
    }
    std::optional<std::uint64_t> rounded = zelvor::checked_round_up(*length, shard_padding_multiple);
    std::optional<std::uint32_t> rounded32 = rounded ? zelvor::checked_u32(*rounded) : std::nullopt;
    if (!rounded32) return overflow();
    stored = *rounded32;
  }
  // Groups are placed at multiples of the logical group extent, so the group's padding is not
  // counted in `start`.
  std::optional<std::uint32_t> group_start = zelvor::checked_mul<std::uint32_t>(group, logical_group);
  std::optional<std::uint32_t> offset_end = zelvor::checked_add<std::uint32_t>(*offset, *length);
  if (!group_start || !offset_end) return overflow();
  std::optional<std::uint32_t> start = zelvor::checked_add<std::uint32_t>(*group_start, *offset);
  std::optional<std::uint32_t> logical_end =
      zelvor::checked_add<std::uint32_t>(*group_start, std::max(*offset, std::min(logical_group, *offset_end)));
  std::optional<std::uint32_t> physical_end = start ? zelvor::checked_add<std::uint32_t>(*start, stored) : std::nullopt;
  if (!start || !logical_end || !physical_end) return overflow();
  return ShardBounds{*start, *logical_end, *physical_end};
}

// A linear tiling keeps only the first axis's block size and no per-axis extents. Otherwise each
// dimension gets its own extents, and every tiling error is returned as is.
std::expected<resolved::ResolvedLayout, LayoutError> Layout::resolve(const graph::TensorShape& shape) const {
  ZELVOR_TRY_ASSIGN(auto padded, padded_shape(shape));
  resolved::ResolvedLayout result;
  result.padded_dimensions = std::move(padded);
  result.logical_dimensions = shape.dimensions;
  result.tile_count = tiling.tile_count;
  if (tiling.is_linear()) {
    result.linear_block = tiling.axes.front().block_size;
    return result;
  }
  ZELVOR_TRY_ASSIGN(auto strides, tiling.axis_strides());
  const std::size_t rank = shape.rank();
  result.axes.reserve(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    // The dimension index must fit in 16 bits, as ShardExtent stores it.
    std::optional<std::uint16_t> axis = zelvor::checked_u16(d);
    if (!axis) return std::unexpected(LayoutError::ExtentOverflow{d});
    auto entry = std::find_if(tiling.axes.begin(), tiling.axes.end(),
                              [&](const AxisTiling& candidate) { return candidate.axis.dimension(rank) == d; });
    resolved::ResolvedAxis resolved_axis;
    if (entry == tiling.axes.end()) {
      // An untiled dimension is one extent covering the whole dimension, and its tile stride is
      // left unset.
      resolved_axis.extents.push_back(ShardExtent{*axis, 0, shape[d], result.padded_dimensions[d]});
    } else {
      // The stride is taken at the same position as the first tiling entry whose axis resolves to
      // this dimension.
      resolved_axis.tile_stride = strides[static_cast<std::size_t>(entry - tiling.axes.begin())];
      for (std::uint32_t partition = 0; partition < entry->partitions; ++partition) {
        ZELVOR_TRY_ASSIGN(auto bounds, entry->shard_bounds(result.padded_dimensions[d], shape[d], partition));
        resolved_axis.extents.push_back(ShardExtent{*axis, bounds.start, bounds.logical_end, bounds.physical_end});
      }
    }
    result.axes.push_back(std::move(resolved_axis));
  }
  return result;
}

std::expected<std::vector<TileShard>, LayoutError> Layout::shard_extents(const graph::TensorShape& shape) const {
  ZELVOR_TRY_ASSIGN(auto resolved_layout, resolve(shape));
  return resolved_layout.shard_extents();
}

}  // namespace layout

namespace resolved {
namespace {

// Flattens the logical shape and deals whole blocks of `block` elements among the tiles, the first
// tiles taking one more. Each tile's element range is then cut at row boundaries, a row being the
// last dimension. Example with dims {3, 4}, block 2 and 2 tiles: 6 blocks, 3 per tile. Tile 0
// covers elements 0 to 5: row 0, columns 0 to 4, then row 1, columns 0 to 2. Tile 1 gets row 1,
// columns 2 to 4, then row 2.
std::expected<std::vector<TileShard>, LayoutError> linear_shard_extents(const ResolvedLayout& layout) {
  const std::vector<std::uint32_t>& dims = layout.logical_dimensions;
  if (dims.empty()) return std::unexpected(LayoutError::EmptyAxisTiling{});
  const std::uint64_t block = *layout.linear_block;
  const std::uint32_t tiles = layout.tile_count;
  // No tiles gives an empty list before the block size is checked.
  if (tiles == 0) return std::vector<TileShard>{};
  if (block == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
  std::uint64_t elements = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    // Extents store the dimension as 16 bits.
    if (!zelvor::checked_u16(d)) return std::unexpected(LayoutError::ExtentOverflow{d});
    std::optional<std::uint64_t> next = zelvor::checked_mul<std::uint64_t>(elements, dims[d]);
    if (!next) return std::unexpected(LayoutError::ExtentOverflow{d});
    elements = *next;
  }
  const std::uint64_t width = dims.back();
  const std::uint64_t blocks = elements / block;
  const std::uint64_t per_tile = blocks / tiles;
  const std::uint64_t extra = blocks % tiles;
  const std::size_t leading = dims.size() - 1;

  std::vector<TileShard> shards;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    const std::uint64_t count = per_tile + (tile < extra ? 1 : 0);
    const std::uint64_t first = tile * per_tile + std::min<std::uint64_t>(tile, extra);
    const std::uint64_t low = first * block;
    const std::uint64_t high = (first + count) * block;
    // A tile with no blocks yields no shard, so the list can hold fewer entries than tiles. A tile
    // spanning several rows yields several shards.
    if (low == high) continue;
    for (std::uint64_t row = low / width; row * width < high; ++row) {
      TileShard shard{static_cast<std::uint16_t>(tile), std::vector<ShardExtent>(dims.size())};
      // The row number's mixed-radix digits over the leading dimensions, last fastest.
      std::uint64_t rest = row;
      // Counts from the last leading dimension down. Example with dims {2, 3, 5}: row 4 gives 4 %
      // 3 = 1 with 1 left, then 1 % 2 = 1, so coordinates (1, 1).
      for (std::size_t d = leading; d-- > 0;) {
        const auto coordinate = static_cast<std::uint32_t>(rest % dims[d]);
        rest /= dims[d];
        shard.extents[d] = ShardExtent{static_cast<std::uint16_t>(d), coordinate, coordinate + 1, coordinate + 1};
      }
      const std::uint64_t row_start = row * width;
      const auto column_start = static_cast<std::uint32_t>(std::max(low, row_start) - row_start);
      const auto column_end = static_cast<std::uint32_t>(std::min(high, row_start + width) - row_start);
      shard.extents[leading] = ShardExtent{static_cast<std::uint16_t>(leading), column_start, column_end, column_end};
      shards.push_back(std::move(shard));
    }
  }
  return shards;
}

}  // namespace

// Largest physical length, padding included; 0 when there are no extents.
std::uint32_t ResolvedAxis::maximum_extent() const {
  std::uint32_t result = 0;
  for (const ShardExtent& extent : extents) result = std::max(result, extent.physical_end - extent.start);
  return result;
}

std::uint32_t ResolvedAxis::minimum_extent() const {
  if (extents.empty()) return 0;
  std::uint32_t result = extents.front().physical_end - extents.front().start;
  for (const ShardExtent& extent : extents) result = std::min(result, extent.physical_end - extent.start);
  return result;
}

// With at most one extent every tile picks extent 0 whatever the stride, so the stride is compared
// only with more extents.
bool ResolvedAxis::same_partitioning(const ResolvedAxis& other) const {
  if (extents != other.extents) return false;
  return extents.size() <= 1 || tile_stride == other.tile_stride;
}

// Tile t takes extent (t / tile_stride) % count on each axis. Example: axis A has 2 extents and
// stride 1; axis B has 2 extents and stride 2. Tile 3 takes extent 1 on A and extent 1 on B; tile
// 2 takes extent 0 on A and extent 1 on B.
std::expected<std::vector<TileShard>, LayoutError> ResolvedLayout::shard_extents() const {
  if (linear_block) return linear_shard_extents(*this);
  for (const ResolvedAxis& axis : axes) {
    // A zero stride or an empty extent list would divide by zero below.
    if (axis.extents.empty() || axis.tile_stride == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
  }
  std::vector<TileShard> shards;
  shards.reserve(tile_count);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    TileShard shard{static_cast<std::uint16_t>(tile), {}};
    shard.extents.reserve(axes.size());
    for (const ResolvedAxis& axis : axes) {
      shard.extents.push_back(axis.extents[(tile / axis.tile_stride) % axis.extents.size()]);
    }
    shards.push_back(std::move(shard));
  }
  return shards;
}

std::uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (linear_block) {
    // Linear: the most whole blocks any tile receives, times the block size. Example: 12 elements,
    // block 2, 4 tiles gives 6 blocks, ceil(6 / 4) = 2, so 4 elements.
    if (*linear_block == 0 || tile_count == 0) return 0;
    std::uint64_t elements = 1;
    for (std::uint32_t dimension : logical_dimensions) elements = zelvor::saturating_mul(elements, dimension);
    return zelvor::saturating_mul(*linear_block, zelvor::ceil_div(elements / *linear_block, tile_count));
  }
  // The product of each axis's largest extent, saturating. The largest extents may come from
  // different tiles, so this is an upper bound.
  std::uint64_t product = 1;
  for (const ResolvedAxis& axis : axes) product = zelvor::saturating_mul(product, axis.maximum_extent());
  return product;
}

void debug_format(std::string& out, const ResolvedAxis& axis) {
  zelvor::DebugStruct(out, "ResolvedAxis")
      .field("extents", axis.extents)
      .field("tile_stride", axis.tile_stride)
      .finish();
}

void debug_format(std::string& out, const ResolvedLayout& layout) {
  zelvor::DebugStruct(out, "ResolvedLayout")
      .field("padded_dimensions", layout.padded_dimensions)
      .field("logical_dimensions", layout.logical_dimensions)
      .field("axes", layout.axes)
      .field("linear_block", layout.linear_block)
      .field("tile_count", layout.tile_count)
      .finish();
}

}  // namespace resolved
}  // namespace txu_codegen::mid
