// Builder shards and views: narrowing, strides, corresponding shards, intersections, packed
// buffers and copy clears.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockValueId;
using graph::ShardView;
using mid::layout::ShardExtent;
using mid::operators::TileKernelSpec;
using storage::ByteSpan;
using testing::add_block;
using testing::add_row_major;
using testing::extent;

// Each case narrows the one extent, axis 0 with start 0, logical end 6 and physical end 16. A
// window that reaches past the logical end keeps its own physical end, and its logical end is
// clamped into the window. For example, 4..8 gives logical end 6, and 8..12 gives logical end 8,
// which leaves no logical elements.
TEST(NarrowView, ClampsTheLogicalEndAndRejectsRangesOutsideTheExtent) {
  TileGraphBuilder builder(1, 0);
  const BlockValueId block =
      add_block(builder, txu_codegen::testing::typed({16}, txu_codegen::testing::whole()), {extent(0, 0, 6, 16)});
  // An expected value of nullopt means narrow_view must fail.
  struct Case {
    ViewConstraint constraint;
    std::optional<ShardExtent> expected;
  };
  const Case cases[] = {
      {{0, 4, 8}, extent(0, 4, 6, 8)}, {{0, 8, 12}, extent(0, 8, 8, 12)},
      {{0, 4, 20}, std::nullopt},  // beyond the physical end
      {{0, 4, 4}, std::nullopt},   // empty
      {{1, 0, 4}, std::nullopt},   // no such extent
  };
  for (const Case& c : cases) {
    // narrow_view takes a span of constraints; each case passes a single one.
    auto view = builder.narrow_view(block, std::span(&c.constraint, 1));
    if (c.expected) {
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(view->extents, std::vector<ShardExtent>{*c.expected});
    } else {
      ASSERT_FALSE(view.has_value());
      // All three rejections report the same error, InvalidOperatorPlan, and carry no detail.
      EXPECT_EQ(view.error(), ExpansionError::InvalidOperatorPlan{});
    }
  }
  // A start before the extent's start fails too, and windows narrow axis by axis.
  const BlockValueId shifted = add_block(builder, builder.value(block).tensor, {extent(0, 8, 16)});
  // The shifted extent begins at 8, so a window that starts at 4 lies partly before it and is
  // refused.
  const ViewConstraint early{0, 4, 12};
  EXPECT_FALSE(builder.narrow_view(shifted, std::span(&early, 1)).has_value());
  // The window names axis 0 from 10 to 14. That range lies inside 8..16, so the extent narrows to
  // exactly that range.
  mid::primitive::OperandWindow window{{{0, 10, 14}}};
  EXPECT_EQ(builder.window(shifted, window)->extents, std::vector<ShardExtent>{extent(0, 10, 14)});
}

// A value whose origin is view_alias resolves through view_aliases to the view it was registered
// with. The view then names the target shard, not the alias.
TEST(FullView, GoesThroughViewAliases) {
  TileGraphBuilder builder(1, 0);
  const BlockValueId target = add_row_major(builder, {8, 8});
  const BlockValueId alias = add_row_major(builder, {8, 4});
  builder.values[alias.index].origin = graph::BlockOrigin::view_alias();
  const ShardView aliased{target, {extent(0, 0, 8), extent(1, 4, 8)}};
  builder.view_aliases.emplace(alias, aliased);
  EXPECT_EQ(builder.full_view(alias), aliased);
  // A value with no alias entry yields its own shard and its own extents.
  EXPECT_EQ(builder.full_view(target), (ShardView{target, {extent(0, 0, 8), extent(1, 0, 8)}}));
  const ViewConstraint rows{0, 2, 4};
  // Narrowing an alias applies the row window to the aliased view. Rows become 2..4, the aliased
  // column range 4..8 stays, and the shard is still the target.
  EXPECT_EQ(*builder.narrow_view(alias, std::span(&rows, 1)), (ShardView{target, {extent(0, 2, 4), extent(1, 4, 8)}}));
}

// The three arguments are the value, an alignment and a tail. The 3 by 5 shard takes 30 bytes.
// With alignment 32 that rounds to 32. With alignment 16 and an 8-byte tail, the result rounds up
// to 48.
TEST(ShardStride, RoundsBytesAndTailUpToTheAlignment) {
  TileGraphBuilder builder(1, 0);
  const BlockValueId block = add_row_major(builder, {3, 5});
  EXPECT_EQ(*builder.shard_stride(block, 0, 0), 30u);
  EXPECT_EQ(*builder.shard_stride(block, 32, 0), 32u);
  EXPECT_EQ(*builder.shard_stride(block, 16, 8), 48u);
  // The byte count of a 65536 by 65536 shard is at least 2^32, which does not fit. It is reported
  // as IdOverflow rather than wrapping.
  const BlockValueId huge = add_row_major(builder, {65536, 65536});
  EXPECT_EQ(builder.shard_stride(huge, 1, 0).error(), ExpansionError::IdOverflow{});
}

// wanted sits on tile 3 over 0..8. other is also on tile 3 but covers only 0..4, so it never
// matches because its extents differ.
TEST(CorrespondingShard, PrefersTheRequestedTile) {
  TileGraphBuilder builder(4, 2);
  const BlockValueId wanted = add_row_major(builder, {8}, 3);
  const BlockValueId first = add_row_major(builder, {8}, 1);
  const BlockValueId second = add_row_major(builder, {8}, 3);
  const BlockValueId other = add_block(builder, builder.value(first).tensor, {extent(0, 0, 4)}, 3);
  builder.value_shards[1] = {other, first, second};
  // second matches both the tile and the extents, so it wins over first, which comes earlier in
  // the list.
  EXPECT_EQ(*builder.corresponding_shard(mid::MidValueId{1}, wanted), second);
  builder.value_shards[1] = {other, first};
  // With no match on the wanted tile, a shard with equal extents on another tile is accepted.
  EXPECT_EQ(*builder.corresponding_shard(mid::MidValueId{1}, wanted), first);
  builder.value_shards[1] = {other};
  // No listed shard has equal extents, so the lookup fails with the mid value's own id.
  EXPECT_EQ(builder.corresponding_shard(mid::MidValueId{1}, wanted).error(),
            ExpansionError::UnknownValue{mid::MidValueId{1}});
  // Mid values that have no shards listed here, such as 0 and 7, fail the same way.
  EXPECT_EQ(builder.corresponding_shard(mid::MidValueId{0}, wanted).error(),
            ExpansionError::UnknownValue{mid::MidValueId{0}});
  EXPECT_EQ(builder.corresponding_shard(mid::MidValueId{7}, wanted).error(),
            ExpansionError::UnknownValue{mid::MidValueId{7}});
}

TEST(IntersectingShardSet, OneChoicePerIntersectionPreferringTheTile) {
  TileGraphBuilder builder(4, 0);
  const auto tensor = txu_codegen::testing::typed({8, 8}, txu_codegen::testing::whole());
  // The right halves are right_a on tile 1 and right_b on tile 3. The left halves are left_a on
  // tile 1 and left_b on tile 2.
  const BlockValueId right_a = add_block(builder, tensor, {extent(0, 0, 8), extent(1, 4, 8)}, 1);
  const BlockValueId left_a = add_block(builder, tensor, {extent(0, 0, 8), extent(1, 0, 4)}, 1);
  const BlockValueId left_b = add_block(builder, tensor, {extent(0, 0, 8), extent(1, 0, 4)}, 2);
  const BlockValueId right_b = add_block(builder, tensor, {extent(0, 0, 8), extent(1, 4, 8)}, 3);
  // flat has one extent against a two-axis region. outside covers rows 6..8, which miss rows 2..5.
  // Neither adds an entry to the result.
  const BlockValueId flat = add_block(builder, tensor, {extent(0, 0, 64)}, 3);
  const BlockValueId outside = add_block(builder, tensor, {extent(0, 6, 8), extent(1, 0, 8)}, 3);
  // The region's axis 1 has logical end 6 and physical end 8. The expected pieces below end at 6
  // on that axis.
  const std::vector<ShardExtent> region{extent(0, 2, 5), extent(1, 2, 6, 8)};
  const std::vector<BlockValueId> candidates{right_a, left_a, left_b, right_b, flat, outside};
  // The result holds one pair per distinct intersection: the clipped extents and the chosen shard.
  // Replicas on the requested tile, here 3, are preferred.
  const auto chosen = builder.intersecting_shard_set(candidates, region, 3);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].first, (std::vector<ShardExtent>{extent(0, 2, 5), extent(1, 2, 4)}));
  EXPECT_EQ(chosen[0].second, left_a);  // neither replica on tile 3: the first
  EXPECT_EQ(chosen[1].first, (std::vector<ShardExtent>{extent(0, 2, 5), extent(1, 4, 6)}));
  EXPECT_EQ(chosen[1].second, right_b);  // the replica on tile 3
}

// The arguments are tile 2, 48 elements and the origin kind. The value gets one row-major f16 axis
// of 48 with no padding, and its origin is built from that kind.
TEST(PackedBuffer, IsAFlatF16RowMajorShard) {
  TileGraphBuilder builder(4, 0);
  const BlockValueId buffer = *builder.push_packed_buffer(2, 48, graph::BlockOrigin::Kind::ReductionPartials);
  const graph::BlockValue& value = builder.value(buffer);
  EXPECT_EQ(value.id, buffer);
  EXPECT_EQ(value.tile, 2);
  EXPECT_EQ(value.origin, graph::BlockOrigin::reduction_partials());
  EXPECT_EQ(value.tensor.shape, txu_codegen::graph::TensorShape({48}));
  EXPECT_EQ(value.tensor.format.precision, mid::layout::Precision::f16());
  EXPECT_EQ(value.tensor.format.layout.tiling, (mid::layout::TensorTiling{1, 1, {}}));
  EXPECT_TRUE(value.tensor.format.layout.order.is_row_major());
  EXPECT_EQ(value.extents, std::vector<ShardExtent>{extent(0, 0, 48)});
}

// Dereferences each spec as FillZero, so it relies on every recorded run being a clear.
std::vector<TileKernelSpec::FillZero> fills(const TileGraphBuilder& builder) {
  std::vector<TileKernelSpec::FillZero> result;
  for (const auto& run : builder.kernel_runs) result.push_back(*run.spec().get_if<TileKernelSpec::FillZero>());
  return result;
}

TEST(CopyClears, CoalesceNearbyGapsAndMarkPaddingOnlyClears) {
  struct Case {
    std::vector<ByteSpan> gaps;
    std::vector<TileKernelSpec::FillZero> expected;
  };
  // FillZero is offset, length and the padding-only flag. Gaps ending at 8 and starting at 536 are
  // 528 bytes apart and merge into one clear of 0..544. At 537 they are 529 apart and stay two
  // clears.
  const Case cases[] = {
      {{{0, 8}, {536, 8}}, {{0, 544, false}}},
      {{{0, 8}, {537, 8}}, {{0, 8, false}, {537, 8, false}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TileGraphBuilder builder(2, 0);
    const BlockValueId block = add_row_major(builder, {1024}, 1);
    graph::BlockRegion region;
    // Each case starts a new builder, so kernel_runs holds only the clears from this call.
    ASSERT_TRUE(builder.append_copy_clears(region, block, c.gaps, {}).has_value());
    EXPECT_EQ(fills(builder), c.expected);
    // Each fill adds exactly one entry to the region.
    EXPECT_EQ(region.size(), c.expected.size());
    // Clears write to the block's full view; the offsets inside the spec pick the bytes.
    for (const auto& run : builder.kernel_runs) EXPECT_EQ(run.output, builder.full_view(block));
    if (!region.empty()) {
      EXPECT_EQ(region[0], graph::BlockOperation(graph::BlockOperation::Kernel{1, 0}));
    }
  }

  // Rows of 12 stored in 16: the padding is the last 8 bytes of each 32-byte row.
  TileGraphBuilder builder(1, 0);
  const BlockValueId padded = add_block(builder, txu_codegen::testing::typed({2, 12}, txu_codegen::testing::whole()),
                                        {extent(0, 0, 2), extent(1, 0, 12, 16)});
  graph::BlockRegion region;
  // Both gaps are padding bytes, at 24..32 of row 0 and 56..64 of row 1.
  const std::vector<ByteSpan> padding{{24, 8}, {56, 8}};
  ASSERT_TRUE(builder.append_copy_clears(region, padded, padding, {}).has_value());
  // The 16..32 gap includes bytes 16..24, which are data in row 0, so this clear is not
  // padding-only.
  const std::vector<ByteSpan> more{{16, 16}, {56, 8}};
  ASSERT_TRUE(builder.append_copy_clears(region, padded, more, {}).has_value());
  // The padding gaps merge into 24..64 marked true. The second call's gaps merge into 16..64
  // marked false. Calls do not merge with each other.
  EXPECT_EQ(fills(builder), (std::vector<TileKernelSpec::FillZero>{{24, 40, true}, {16, 48, false}}));
}

}  // namespace
}  // namespace txu_codegen::low::expand
