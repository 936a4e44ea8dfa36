// Builder shards and views: new block values and packed buffers, whole and narrowed views (through
// view aliases), storage strides and the shard of one value that matches a shard of another.
#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;

// The new id is the value's index in `values`, so id k always names values[k]; any id already on
// `value` is overwritten. The size check comes before the cast so the id cannot wrap.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::push_shard(graph::BlockValue value) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExpansionError::IdOverflow{});
  value.id = BlockValueId{static_cast<std::uint32_t>(values.size())};
  values.push_back(std::move(value));
  return values.back().id;
}

// Builds a one-axis, row-major f16 block of `elements` elements. Its single extent has no padding,
// because the logical and physical ends are both `elements`, and its origin index is 0.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::push_packed_buffer(std::uint16_t tile,
                                                                                 std::uint32_t elements,
                                                                                 graph::BlockOrigin::Kind kind) {
  mid::layout::Layout layout;
  layout.tiling = mid::layout::TensorTiling{1, 1, {}};
  layout.order = mid::layout::ElementOrder::row_major();
  layout.memory_class = mid::layout::MemoryClass::Txu21Standard;
  graph::BlockValue buffer{
      mid::layout::TensorType{txu_codegen::graph::TensorShape{elements},
                              mid::layout::TensorFormat{mid::layout::Precision::f16(), std::move(layout)}},
      {mid::layout::ShardExtent{0, 0, elements, elements}},
      graph::BlockOrigin{kind, 0},
      BlockValueId{},
      tile};
  return push_shard(std::move(buffer));
}

// An alias registered for the block takes precedence over the block's own extents.
ShardView TileGraphBuilder::full_view(BlockValueId block) const {
  if (auto alias = view_aliases.find(block); alias != view_aliases.end()) return alias->second;
  return ShardView{block, value(block).extents};
}

std::expected<ShardView, ExpansionError> TileGraphBuilder::narrow_view(
    BlockValueId block, std::span<const ViewConstraint> constraints) const {
  return narrow(full_view(block), constraints);
}

// Each constraint replaces one axis's start and physical end. It must be non-empty and lie within
// the extent's current start..physical_end. A second constraint on the same axis narrows the
// result of the first.
std::expected<ShardView, ExpansionError> TileGraphBuilder::narrow(ShardView view,
                                                                  std::span<const ViewConstraint> constraints) {
  for (const ViewConstraint& constraint : constraints) {
    if (constraint.position >= view.extents.size()) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    auto& extent = view.extents[constraint.position];
    if (constraint.start < extent.start || constraint.start >= constraint.end || constraint.end > extent.physical_end) {
      return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    }
    // The logical end is kept within start..end. For extent 0/44/50 and constraint 40..48 the
    // result is 40/44/48; for constraint 46..50 it is 46/46/50, which leaves no logical elements.
    extent.logical_end = std::max(constraint.start, std::min(extent.logical_end, constraint.end));
    extent.start = constraint.start;
    extent.physical_end = constraint.end;
  }
  return view;
}

// The stride is element size times each axis's stored count, plus `tail`, rounded up to a multiple
// of `alignment`, with 0 treated as 1. For example, 100 bytes with tail 4 and alignment 64 give
// 128. Every overflow reports IdOverflow.
std::expected<std::uint32_t, ExpansionError> TileGraphBuilder::shard_stride(BlockValueId block, std::uint32_t alignment,
                                                                            std::uint32_t tail) const {
  const graph::BlockValue& shard = value(block);
  std::uint64_t bytes = shard.tensor.format.precision.element_size();
  for (const auto& extent : shard.extents) {
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(extent.stored()), &bytes)) {
      return std::unexpected(ExpansionError::IdOverflow{});
    }
  }
  const std::uint64_t granule = std::max<std::uint32_t>(alignment, 1);
  std::uint64_t padded = 0;
  if (__builtin_add_overflow(bytes, static_cast<std::uint64_t>(tail), &padded)) {
    return std::unexpected(ExpansionError::IdOverflow{});
  }
  // Ceiling division: 104 bytes over a 64-byte granule gives 2 granules.
  const std::uint64_t whole = padded / granule + (padded % granule != 0 ? 1 : 0);
  std::uint64_t stride = 0;
  if (__builtin_mul_overflow(whole, granule, &stride) || stride > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError::IdOverflow{});
  }
  return static_cast<std::uint32_t>(stride);
}

// Looks among the mid value's shards for one whose extents equal those of `block`. A shard on the
// same tile is returned first; otherwise the earliest match in shard order is used. UnknownValue
// results when the mid value has no shards or no shard matches.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::corresponding_shard(mid::MidValueId mid_value,
                                                                                  BlockValueId block) const {
  if (mid_value.index >= value_shards.size() || value_shards[mid_value.index].empty()) {
    return std::unexpected(ExpansionError::UnknownValue{mid_value});
  }
  const graph::BlockValue& target = value(block);
  std::optional<BlockValueId> first;
  for (BlockValueId candidate : value_shards[mid_value.index]) {
    const graph::BlockValue& shard = value(candidate);
    if (shard.extents != target.extents) continue;
    if (shard.tile == target.tile) return candidate;
    if (!first) first = candidate;
  }
  if (first) return *first;
  return std::unexpected(ExpansionError::UnknownValue{mid_value});
}

}  // namespace txu_codegen::low::expand
