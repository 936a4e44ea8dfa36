// Tile strides of a tiling and the debug forms of tiling records.
#include "txu_codegen/mid/layout/tiling.hpp"

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::layout {

// Any value other than Reject prints as "Zero".
void debug_format(std::string& out, Padding padding) { out += padding == Padding::Reject ? "Reject" : "Zero"; }

void debug_format(std::string& out, const ShardBounds& bounds) {
  zelvor::DebugStruct(out, "ShardBounds")
      .field("start", bounds.start)
      .field("logical_end", bounds.logical_end)
      .field("physical_end", bounds.physical_end)
      .finish();
}

void debug_format(std::string& out, const AxisTiling& tiling) {
  zelvor::DebugStruct(out, "AxisTiling")
      .field("axis", tiling.axis)
      .field("partitions", tiling.partitions)
      .field("padding_groups", tiling.padding_groups)
      .field("block_size", tiling.block_size)
      .field("padding_multiple", tiling.padding_multiple)
      .field("shard_padding_multiple", tiling.shard_padding_multiple)
      .field("padding", tiling.padding)
      .field("tile_stride", tiling.tile_stride)
      .finish();
}

void debug_format(std::string& out, const TensorTiling& tiling) {
  zelvor::DebugStruct(out, "TensorTiling")
      .field("tile_count", tiling.tile_count)
      .field("replicas", tiling.replicas)
      .field("axes", tiling.axes)
      .finish();
}

std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  // Seeding the running product with `replicas` makes the replica the fastest digit. For example,
  // 2 replicas with partitions [3, 2] give strides [2, 6].
  std::uint32_t product = replicas;
  for (const AxisTiling& entry : axes) {
    // The product of replicas and partitions is checked against 32-bit overflow before it is used.
    std::optional<std::uint32_t> next = zelvor::checked_mul<std::uint32_t>(product, entry.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    // An explicit stride replaces only its own entry. The product still grows by the partitions,
    // so later default strides ignore the explicit value.
    const std::uint32_t stride = entry.tile_stride ? *entry.tile_stride : product;
    product = *next;
    // A zero stride can come only from an explicit 0, or from a zero product when replicas or
    // partitions are 0.
    if (stride == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(stride);
  }
  return strides;
}

}  // namespace txu_codegen::mid::layout
