// Factor-view mappings, F16 micro-panel cuts and extent intersections.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/mapping.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockValueId;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using testing::add_block;
using testing::extent;

// Builds a row-major f16 tensor type unless another order or precision is passed.
mid::layout::TensorType tensor(std::vector<std::uint32_t> dims, ElementOrder order = ElementOrder::row_major(),
                               Precision precision = Precision::f16()) {
  return txu_codegen::testing::typed(txu_codegen::graph::TensorShape(std::move(dims)),
                                     txu_codegen::testing::whole(1, order), precision);
}

// With a factor view of {2, 0, 4}, [2, 8, 64] becomes [8, 8, 16]. Output row r reads batch r / 4
// and channels [16 × (r % 4), 16 × (r % 4) + 16); for example, row 5 reads batch 1 and channels
// [16, 32).
TEST(WindowViewMappings, HeadSplitRowsComeFromBatchAndChannelBlocks) {
  TileGraphBuilder builder(2, 0);
  const BlockValueId source = add_block(builder, tensor({2, 8, 64}), testing::full_extents({2, 8, 64}), 0);
  const BlockValueId output = add_block(builder, tensor({8, 8, 16}), testing::full_extents({8, 8, 16}), 1);
  const txu_codegen::graph::view::AxisFactorView heads{2, 0, 4};
  const BlockValueId sources[] = {source};
  const BlockValueId outputs[] = {output};
  auto pairs = builder.window_view_mappings(sources, outputs, heads, {});
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 8u);
  for (std::uint32_t r = 0; r < 8; ++r) {
    const auto& [from, to] = (*pairs)[r];
    EXPECT_EQ(from,
              (ShardView{source,
                         {extent(0, r / 4, r / 4 + 1), extent(1, 0, 8), extent(2, 16 * (r % 4), 16 * (r % 4) + 16)}}));
    EXPECT_EQ(to, (ShardView{output, {extent(0, r, r + 1), extent(1, 0, 8), extent(2, 0, 16)}}));
  }

  // With offsets the shard is placed at rows [4, 8) of the output; destinations stay unshifted.
  const BlockValueId window = add_block(builder, tensor({8, 8, 16}), testing::full_extents({4, 8, 16}), 1);
  const BlockValueId windows[] = {window};
  const std::uint32_t offsets[] = {4};
  auto shifted = builder.window_view_mappings(sources, windows, heads, offsets);
  ASSERT_EQ(shifted->size(), 4u);
  EXPECT_EQ((*shifted)[1].first, (*pairs)[5].first);
  EXPECT_EQ((*shifted)[1].second, (ShardView{window, {extent(0, 1, 2), extent(1, 0, 8), extent(2, 0, 16)}}));

  // An output shard with an empty row extent [3, 3) yields no pairs but still succeeds.
  const BlockValueId empty =
      add_block(builder, tensor({8, 8, 16}), {extent(0, 3, 3), extent(1, 0, 8), extent(2, 0, 16)}, 1);
  const BlockValueId empties[] = {empty};
  EXPECT_TRUE(builder.window_view_mappings(sources, empties, heads, {})->empty());

  // A factor of 3 does not divide the 64 channels, and the call must report InvalidOperatorPlan.
  const txu_codegen::graph::view::AxisFactorView indivisible{2, 0, 3};
  EXPECT_EQ(builder.window_view_mappings(sources, outputs, indivisible, {}).error(),
            ExpansionError::InvalidOperatorPlan{});
}

TEST(WindowViewMappings, SplitBlockEndsShareTheSmallerPadding) {
  // [1, 4, 32] split by 2 along axis 2 into [2, 4, 16]; the second source shard holds channels
  // [16, 32) with 4 padding positions, the output shard has 2.
  TileGraphBuilder builder(2, 0);
  const auto input = tensor({1, 4, 32});
  const BlockValueId low = add_block(builder, input, {extent(0, 0, 1), extent(1, 0, 4), extent(2, 0, 16)}, 0);
  const BlockValueId high = add_block(builder, input, {extent(0, 0, 1), extent(1, 0, 4), extent(2, 16, 32, 36)}, 0);
  const BlockValueId output =
      add_block(builder, tensor({2, 4, 16}), {extent(0, 0, 2), extent(1, 0, 4), extent(2, 0, 16, 18)}, 1);
  const BlockValueId sources[] = {low, high};
  const BlockValueId outputs[] = {output};
  // Trace: row 0 has shift 0 and the low shard has no padding, so extra is 0. Row 1 has shift 16,
  // the high shard has padding 36 - 32 = 4 and the output has 2, so both sides gain 2.
  auto pairs = builder.window_view_mappings(sources, outputs, {2, 0, 2}, {});
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first.extents[2], extent(2, 0, 16));
  EXPECT_EQ((*pairs)[0].second.extents[2], extent(2, 0, 16));
  EXPECT_EQ((*pairs)[1].first, (ShardView{high, {extent(0, 0, 1), extent(1, 0, 4), extent(2, 16, 32, 34)}}));
  EXPECT_EQ((*pairs)[1].second, (ShardView{output, {extent(0, 1, 2), extent(1, 0, 4), extent(2, 0, 16, 18)}}));
}

// Each cut falls where either side crosses a multiple of 16 counted from its own shard start. For
// example, source [5, 21) against destination [0, 16) splits after 11 positions. A padded source
// starting at its shard start 8 fits one panel and keeps both physical ends. Empty extents give no
// pieces. Both a length mismatch of 8 against 9 and a source shard start of 4 past the extent's
// start of 0 fail.
TEST(PanelCuts, CutAtTheBoundariesOfBothSides) {
  using Pieces = std::vector<std::pair<ShardExtent, ShardExtent>>;
  EXPECT_EQ(*mapping::split_mapping_at_panel_boundaries(extent(0, 5, 40), 0, extent(1, 5, 40), 0),
            (Pieces{{extent(0, 5, 16), extent(1, 5, 16)},
                    {extent(0, 16, 32), extent(1, 16, 32)},
                    {extent(0, 32, 40), extent(1, 32, 40)}}));
  EXPECT_EQ(*mapping::split_mapping_at_panel_boundaries(extent(0, 5, 21), 0, extent(0, 0, 16), 0),
            (Pieces{{extent(0, 5, 16), extent(0, 0, 11)}, {extent(0, 16, 21), extent(0, 11, 16)}}));
  // Logical ends are limited per piece.
  EXPECT_EQ(*mapping::split_mapping_at_panel_boundaries(extent(0, 8, 20, 24), 8, extent(0, 0, 12, 16), 0),
            (Pieces{{extent(0, 8, 20, 24), extent(0, 0, 12, 16)}}));
  EXPECT_TRUE(mapping::split_mapping_at_panel_boundaries(extent(0, 4, 4), 0, extent(0, 9, 9), 0)->empty());
  EXPECT_FALSE(mapping::split_mapping_at_panel_boundaries(extent(0, 0, 8), 0, extent(0, 0, 9), 0).has_value());
  EXPECT_FALSE(mapping::split_mapping_at_panel_boundaries(extent(0, 0, 8), 4, extent(0, 0, 8), 0).has_value());
}

// Only block-major 16 × 16 f16 into TransposedLeft qualifies. Left order, a row-major destination
// and f32 precision each return an empty optional without error.
TEST(MicroPanels, EligibilityByPrecisionAndPanelOrientation) {
  const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  struct Case {
    const char* name;
    mid::layout::TensorType source;
    mid::layout::TensorType destination;
    bool applicable;
  };
  const Case cases[] = {
      {"block-major to transposed left", tensor({32, 32}, blocked),
       tensor({32, 32}, ElementOrder::amp(AmpOrder::TransposedLeft)), true},
      {"block-major to left", tensor({32, 32}, blocked), tensor({32, 32}, ElementOrder::amp(AmpOrder::Left)), false},
      {"into row-major", tensor({32, 32}, blocked), tensor({32, 32}), false},
      {"f32", tensor({32, 32}, blocked, Precision::f32()),
       tensor({32, 32}, ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f32()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder(2, 0);
    const BlockValueId from = add_block(builder, c.source, testing::full_extents({32, 32}), 0);
    const BlockValueId to = add_block(builder, c.destination, testing::full_extents({32, 32}), 1);
    const ViewPair pairs[] = {{testing::whole_view(builder, from), testing::whole_view(builder, to)}};
    auto result = builder.f16_micro_panel_mappings(pairs);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.applicable);
    if (c.applicable) {
      // Entry 1 is row panel [0, 16) by column panel [16, 32), the second piece in row-major
      // order.
      EXPECT_EQ((*result)->size(), 4u);  // two row panels by two column panels
      EXPECT_EQ((**result)[1].first.extents, (std::vector<ShardExtent>{extent(0, 0, 16), extent(1, 16, 32)}));
    }
  }
  TileGraphBuilder builder(1, 0);
  // No pairs gives success with an empty vector, not an empty optional.
  EXPECT_TRUE(builder.f16_micro_panel_mappings({})->value().empty());
}

// Both shards hold 40 rows padded to 48. The view [32, 40) reaches the row dimension on both
// sides, so extra is min(8, 8, 8, 8) = 8 and each side ends at 48.
TEST(MicroPanels, LastPanelCarriesSharedPaddingRows) {
  const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  TileGraphBuilder builder(2, 0);
  const std::vector<ShardExtent> padded{extent(0, 0, 40, 48), extent(1, 0, 16)};
  const BlockValueId from = add_block(builder, tensor({40, 16}, blocked), padded, 0);
  const BlockValueId to = add_block(builder, tensor({40, 16}, ElementOrder::amp(AmpOrder::TransposedLeft)), padded, 1);
  const std::vector<ShardExtent> rows{extent(0, 32, 40), extent(1, 0, 16)};
  const ViewPair pairs[] = {{ShardView{from, rows}, ShardView{to, rows}}};
  auto result = builder.f16_micro_panel_mappings(pairs);
  ASSERT_TRUE(result.has_value() && result->has_value());
  ASSERT_EQ((*result)->size(), 1u);
  EXPECT_EQ((**result)[0].first.extents[0], extent(0, 32, 40, 48));
  EXPECT_EQ((**result)[0].second.extents[0], extent(0, 32, 40, 48));
}

// The last rows of a token axis: a source shard [32, 40) and a destination shard [0, 40), both padded
// to 64 rows, in panel-compatible orders with different row blocks. A copy's pair already carries
// the padding both shards share; panel completion must not grow it past the shards.
TEST(MicroPanels, PanelCompletionOfPaddedViewsStaysInsideTheShards) {
  // Trace: the source shard starts at 32 and the destination at 0, and both give (start - 40) mod
  // 16 = 8, while their padding beyond 40 is 24. An unpadded view therefore grows to 48. A view
  // already padded to 64 keeps it and is cut at 48 on both sides, which is 16 past 32 and 48 past
  // 0.
  const ElementOrder narrow = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const ElementOrder wide = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  TileGraphBuilder builder(2, 0);
  const BlockValueId from = add_block(builder, tensor({40, 16}, narrow), {extent(0, 32, 40, 64), extent(1, 0, 16)}, 0);
  const BlockValueId to = add_block(builder, tensor({40, 16}, wide), {extent(0, 0, 40, 64), extent(1, 0, 16)}, 1);
  struct Case {
    const char* name;
    ShardExtent rows;
    std::vector<ShardExtent> pieces;
  };
  const Case cases[] = {
      {"unpadded view grows to the panel end", extent(0, 32, 40), {extent(0, 32, 40, 48)}},
      {"padded view keeps its padding", extent(0, 32, 40, 64), {extent(0, 32, 40, 48), extent(0, 48, 48, 64)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ShardExtent> view{c.rows, extent(1, 0, 16)};
    const ViewPair pairs[] = {{ShardView{from, view}, ShardView{to, view}}};
    auto result = builder.f16_micro_panel_mappings(pairs);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    ASSERT_EQ((*result)->size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ((**result)[i].first.extents[0], c.pieces[i]);
      EXPECT_EQ((**result)[i].second.extents[0], c.pieces[i]);
    }
  }
}

// A whole [2, 16, 16] view has a leading product of 2. A rank-2 view of a rank-3 shard fails the
// rank check. Both must report InvalidOperatorPlan.
TEST(MicroPanels, MalformedViewsAreInvalidPlans) {
  const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  TileGraphBuilder builder(2, 0);
  const BlockValueId from = add_block(builder, tensor({2, 16, 16}, blocked), testing::full_extents({2, 16, 16}), 0);
  const BlockValueId to = add_block(builder, tensor({2, 16, 16}, ElementOrder::amp(AmpOrder::TransposedLeft)),
                                    testing::full_extents({2, 16, 16}), 1);
  const ViewPair batched[] = {{testing::whole_view(builder, from), testing::whole_view(builder, to)}};
  EXPECT_EQ(builder.f16_micro_panel_mappings(batched).error(), ExpansionError::InvalidOperatorPlan{});
  const ViewPair short_view[] = {
      {ShardView{from, {extent(0, 0, 1), extent(1, 0, 16)}}, testing::whole_view(builder, to)}};
  EXPECT_EQ(builder.f16_micro_panel_mappings(short_view).error(), ExpansionError::InvalidOperatorPlan{});
}

// Adjacent ranges [0, 10) and [10, 20) share no position, so there is no intersection. With equal
// logical ends of 10, shared padding takes the smaller physical end, 12, while the plain
// intersection drops the padding.
TEST(ExtentIntersection, EmptyAxesAndSharedPadding) {
  const std::vector<ShardExtent> left{extent(0, 0, 10)};
  const std::vector<ShardExtent> right{extent(0, 10, 20)};
  EXPECT_FALSE(mapping::intersect_extents(left, right).has_value());
  const std::vector<ShardExtent> padded_left{extent(0, 0, 10, 16)};
  const std::vector<ShardExtent> padded_right{extent(0, 4, 10, 12)};
  EXPECT_EQ(*mapping::intersect_extents_with_shared_padding(padded_left, padded_right),
            std::vector<ShardExtent>{extent(0, 4, 10, 12)});
  EXPECT_EQ(*mapping::intersect_extents(padded_left, padded_right), std::vector<ShardExtent>{extent(0, 4, 10)});
  // Different logical ends share no padding; the shorter list bounds the walk.
  const std::vector<ShardExtent> longer{extent(0, 2, 8, 16), extent(1, 0, 3)};
  EXPECT_EQ(*mapping::intersect_extents_with_shared_padding(padded_left, longer),
            std::vector<ShardExtent>{extent(0, 2, 8)});
}

}  // namespace
}  // namespace txu_codegen::low::expand
