// Layout conversion by mapped views: clears, local copies, exchanges, the staging decision and the
// emission order, and an element-level check of non-staging conversions between 4-tile layouts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/byte_machine.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "txu_codegen/mid/resolved.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockValueId;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorAxis;
using mid::operators::TileKernelSpec;
using testing::add_block;
using testing::extent;
using testing::whole_view;

// A test tensor of shape `dims`, row-major f16 unless a caller asks otherwise; the format comes
// from `testing::whole(1, order)`, so element order and precision are the only things the callers
// here vary.
mid::layout::TensorType tensor(std::vector<std::uint32_t> dims, ElementOrder order = ElementOrder::row_major(),
                               Precision precision = Precision::f16()) {
  return txu_codegen::testing::typed(txu_codegen::graph::TensorShape(std::move(dims)),
                                     txu_codegen::testing::whole(1, order), precision);
}

// The kinds of a region's operations, as letters: E exchange, C local copy, K kernel, R repeat,
// P checkpoint.
std::string kinds(const BlockRegion& region) {
  std::string out;
  for (const auto& operation : region) {
    // Every alternative of the visit returns a single char, so each operation adds exactly one
    // letter and the string is as long as the region.
    out += operation.visit(
        [](const BlockOperation::Exchange&) { return 'E'; }, [](const BlockOperation::LocalCopy&) { return 'C'; },
        [](const BlockOperation::Kernel&) { return 'K'; }, [](const BlockOperation::Repeat&) { return 'R'; },
        [](const BlockOperation::Checkpoint&) { return 'P'; });
  }
  return out;
}

// An empty pair list must still succeed, and it must leave the region, the exchange phases and the
// local copies all empty.
TEST(MappedViews, EmptyPairListAddsNothing) {
  TileGraphBuilder builder(2, 0);
  BlockRegion region;
  ASSERT_TRUE(builder.build_mapped_views({}, false, false, {}, region).has_value());
  EXPECT_TRUE(region.empty());
  EXPECT_TRUE(builder.exchange_phases.empty());
  EXPECT_TRUE(builder.local_copies.empty());
}

// Both blocks sit on tile 1, so the pair needs no exchange, and the view covers only elements [0,
// 10) of 32. With both flags set, the region holds a FillZero kernel ahead of the copy, giving
// "KC".
TEST(MappedViews, SameTilePairsGiveLocalCopiesAndPartialCoverageClearsFirst) {
  TileGraphBuilder builder(2, 0);
  const BlockValueId source = add_block(builder, tensor({32}), testing::full_extents({32}), 1);
  const BlockValueId destination = add_block(builder, tensor({32}), testing::full_extents({32}), 1);
  BlockRegion region;
  std::vector<ViewPair> pairs{{ShardView{source, {extent(0, 0, 10)}}, ShardView{destination, {extent(0, 0, 10)}}}};
  ASSERT_TRUE(builder.build_mapped_views(pairs, true, true, {}, region).has_value());
  EXPECT_EQ(kinds(region), "KC");
  EXPECT_EQ(*builder.kernel_runs[0].spec().get_if<TileKernelSpec::FillZero>(),
            (TileKernelSpec::FillZero{16, 48, false}));
  // There is one contiguous copy. 10 f16 elements are 20 bytes, and both views start at element 0,
  // so both offsets are 0.
  EXPECT_EQ(builder.local_copies, std::vector<graph::LocalCopy>{(graph::LocalCopy{source, 0, destination, 0, 20,
                                                                                  copy::CopyPattern::Contiguous{}})});
  EXPECT_TRUE(builder.exchange_phases.empty());
}

// Each case pairs different element orders across tiles 0 and 1, yet the builder adds no value and
// emits a single unordered exchange.
TEST(MappedViews, DestinationsWithoutARearrangementKernelNeverStage) {
  struct Case {
    const char* name;
    mid::layout::TensorType source;
    mid::layout::TensorType destination;
  };
  const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const Case cases[] = {
      {"f32 matrix-unit output", tensor({16, 16}, ElementOrder::row_major(), Precision::f32()),
       tensor({16, 16}, ElementOrder::amp(AmpOrder::Output), Precision::f32())},
      {"f16 row-major", tensor({16, 16}, blocked), tensor({16, 16})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder(2, 0);
    const BlockValueId source = add_block(builder, c.source, testing::full_extents({16, 16}), 0);
    const BlockValueId destination = add_block(builder, c.destination, testing::full_extents({16, 16}), 1);
    BlockRegion region;
    ASSERT_TRUE(builder
                    .build_mapped_views({{whole_view(builder, source), whole_view(builder, destination)}}, false, false,
                                        {}, region)
                    .has_value());
    // Only the source and the destination exist, so no staging value was pushed.
    EXPECT_EQ(builder.values.size(), 2u);
    EXPECT_EQ(kinds(region), "E");
    EXPECT_FALSE(builder.exchange_phases[0].transfers[0].ordered);
  }
}

// Rows [0, 8) come from tile 0 and rows [8, 16) from tile 1, and they fill a block-major
// destination on tile 0. The builder stages them in a row-major value on that tile and then
// rearranges it into the destination.
TEST(MappedViews, MisalignedBlockMajorDestinationStagesInEmissionOrder) {
  TileGraphBuilder builder(2, 0);
  const BlockValueId top = add_block(builder, tensor({16, 16}), {extent(0, 0, 8), extent(1, 0, 16)}, 0);
  const BlockValueId bottom = add_block(builder, tensor({16, 16}), {extent(0, 8, 16), extent(1, 0, 16)}, 1);
  const auto blocked = tensor({16, 16}, ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)));
  const BlockValueId destination = add_block(builder, blocked, testing::full_extents({16, 16}), 0);
  std::vector<ViewPair> pairs{
      {whole_view(builder, top), ShardView{destination, {extent(0, 0, 8), extent(1, 0, 16)}}},
      {whole_view(builder, bottom), ShardView{destination, {extent(0, 8, 16), extent(1, 0, 16)}}},
  };
  BlockRegion region;
  ASSERT_TRUE(builder.build_mapped_views(pairs, false, false, {}, region).has_value());
  // Indices 0 to 2 are the top, bottom and destination blocks, so the staging value pushed by the
  // builder is index 3.
  ASSERT_EQ(builder.values.size(), 4u);
  const graph::BlockValue& staging = builder.values[3];
  // The staging value is scratch on the destination's tile, with the destination's shape and
  // precision. It differs from the destination only in element order, since it is row-major.
  EXPECT_EQ(staging.origin, graph::BlockOrigin::scratch());
  EXPECT_EQ(staging.tile, 0);
  EXPECT_TRUE(staging.tensor.format.layout.order.is_row_major());
  EXPECT_EQ(staging.tensor.format.precision, Precision::f16());
  EXPECT_EQ(staging.extents, testing::full_extents({16, 16}));
  // Staging copies, the exchange into the staging value, then the rearrangement.
  EXPECT_EQ(kinds(region), "CEK");
  // The same-tile copy of the top half and the transfer of the bottom half both land in the
  // staging value, never in the destination itself.
  EXPECT_EQ(builder.local_copies[0].destination, staging.id);
  EXPECT_EQ(builder.exchange_phases[0].transfers[0].destinations[0].shard, staging.id);
  const graph::KernelRun& rearrange = builder.kernel_runs.back();
  // The rearrangement reads the whole staging value in its row-major layout and writes the whole
  // destination in the blocked layout, and it comes last in the region.
  EXPECT_EQ(rearrange.spec(),
            TileKernelSpec(TileKernelSpec::Rearrange{staging.tensor.format.layout, blocked.format.layout}));
  EXPECT_EQ(rearrange.operands[0].views[0], whole_view(builder, staging.id));
  EXPECT_EQ(rearrange.output, whole_view(builder, destination));
}

TEST(MappedViews, MatchingElementOrdersDoNotStage) {
  // Both sides in matrix-unit Left order; the source columns start off a panel, so the pair is no
  // micro-panel pair and its source spans are unaligned, yet the orders agree.
  TileGraphBuilder builder(2, 0);
  const BlockValueId source =
      add_block(builder, tensor({16, 32}, ElementOrder::amp(AmpOrder::Left)), testing::full_extents({16, 32}), 0);
  const BlockValueId destination =
      add_block(builder, tensor({16, 16}, ElementOrder::amp(AmpOrder::Left)), testing::full_extents({16, 16}), 1);
  BlockRegion region;
  ASSERT_TRUE(builder
                  .build_mapped_views(
                      {{ShardView{source, {extent(0, 0, 16), extent(1, 1, 17)}}, whole_view(builder, destination)}},
                      false, false, {}, region)
                  .has_value());
  // Agreeing orders mean there is no staging value and the region holds only the exchange.
  EXPECT_EQ(builder.values.size(), 2u);
  EXPECT_EQ(kinds(region), "E");
}

// Three pairs share one source view, and `first` appears twice. They become one transfer whose
// destinations are sorted and deduplicated, so `first` comes before `second` even though it was
// listed after it.
TEST(MappedViews, OneSourceViewFeedsOneTransfer) {
  TileGraphBuilder builder(3, 0);
  const BlockValueId source = add_block(builder, tensor({8}), testing::full_extents({8}), 0);
  const BlockValueId first = add_block(builder, tensor({8}), testing::full_extents({8}), 1);
  const BlockValueId second = add_block(builder, tensor({8}), testing::full_extents({8}), 2);
  BlockRegion region;
  ASSERT_TRUE(builder
                  .build_mapped_views({{whole_view(builder, source), whole_view(builder, second)},
                                       {whole_view(builder, source), whole_view(builder, first)},
                                       {whole_view(builder, source), whole_view(builder, first)}},
                                      true, true, {}, region)
                  .has_value());
  ASSERT_EQ(builder.exchange_phases.size(), 1u);
  ASSERT_EQ(builder.exchange_phases[0].transfers.size(), 1u);
  EXPECT_EQ(builder.exchange_phases[0].transfers[0].destinations,
            (std::vector<ShardView>{whole_view(builder, first), whole_view(builder, second)}));
  EXPECT_TRUE(builder.exchange_phases[0].transfers[0].ordered);
}

// Pushes the shards of a value laid out by `layout` (tile = layout tile) and returns them.
std::vector<BlockValueId> shards_of(TileGraphBuilder& builder, const mid::layout::TensorType& type) {
  // The layout splits the shape into shard extents, each tagged with a tile. Every shard becomes a
  // block value on that tile, in the order the layout yields them.
  auto shards = type.format.layout.shard_extents(type.shape);
  EXPECT_TRUE(shards.has_value());
  std::vector<BlockValueId> ids;
  for (const auto& shard : *shards) ids.push_back(add_block(builder, type, shard.extents, shard.tile));
  return ids;
}

// Three conversions between 4-tile layouts are checked on bytes: the builder's operations are
// replayed, and every destination shard must end up filled from its sources.
TEST(MappedViews, ElementLevelConversionsBetweenFourTileLayouts) {
  using txu_codegen::testing::split;
  using txu_codegen::testing::tiled;
  const auto zero = mid::layout::Padding::Zero;
  struct Case {
    const char* name;
    mid::layout::TensorType source;
    mid::layout::TensorType destination;
  };
  const Case cases[] = {
      {"f16 block-major grid to padded row-major rows",
       txu_codegen::testing::typed(
           {20, 60},
           tiled(4, 1, {split(TensorAxis::from_end(2), 2, 16, zero), split(TensorAxis::from_end(1), 2, 16, zero)},
                 ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)))),
       txu_codegen::testing::typed({20, 60}, tiled(4, 1, {split(TensorAxis::from_end(2), 4, 8, zero)}))},
      {"f32 transposed-left rows to row-major columns",
       txu_codegen::testing::typed(
           {24, 20},
           tiled(4, 1, {split(TensorAxis::from_end(2), 2, 8, zero), split(TensorAxis::from_end(1), 2)},
                 ElementOrder::amp(AmpOrder::TransposedLeft)),
           Precision::f32()),
       txu_codegen::testing::typed({24, 20}, tiled(4, 1, {split(TensorAxis::from_end(1), 4, 8, zero)}),
                                   Precision::f32())},
      {"f16 row-major columns to padded row-major rows",
       txu_codegen::testing::typed({18, 12}, tiled(4, 1, {split(TensorAxis::from_end(1), 4, 3)})),
       txu_codegen::testing::typed({18, 12}, tiled(4, 1, {split(TensorAxis::from_end(2), 4, 8, zero)}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder(4, 0);
    const std::vector<BlockValueId> sources = shards_of(builder, c.source);
    const std::vector<BlockValueId> destinations = shards_of(builder, c.destination);
    std::vector<ViewPair> pairs;
    for (BlockValueId destination : destinations) {
      const graph::BlockValue& shard = builder.value(destination);
      // Intersections are in tensor coordinates, so the same extents name the overlapping elements
      // in both the source and the destination shard.
      for (auto& [intersection, source] : builder.intersecting_shard_set(sources, shard.extents, shard.tile)) {
        pairs.emplace_back(ShardView{source, intersection}, ShardView{destination, intersection});
      }
    }
    BlockRegion region;
    auto built = builder.build_mapped_views(pairs, false, false, {}, region);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    // None of these cases may stage, so the values must be exactly the source shards plus the
    // destination shards.
    ASSERT_EQ(builder.values.size(), sources.size() + destinations.size()) << "no staging expected";

    // The byte machine seeds every source shard, replays the region against the builder's phase,
    // kernel and copy tables, and then checks each destination shard.
    testing::ByteMachine machine(builder.values);
    for (BlockValueId source : sources) machine.fill(source);
    machine.run(region, builder.exchange_phases, builder.kernel_runs, builder.local_copies);
    for (BlockValueId destination : destinations) machine.expect_filled(destination);
  }
}

}  // namespace
}  // namespace txu_codegen::low::expand
