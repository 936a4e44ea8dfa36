// Matrix-unit unpack to row-major copies.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockValueId;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::operators::TileKernelSpec;

// Builds a tensor type with the given dimensions, an amp element order and f16 precision unless
// another is passed; the rest of the format comes from testing::whole with argument 1.
mid::layout::TensorType amp(AmpOrder order, std::vector<std::uint32_t> dims, Precision precision = Precision::f16()) {
  return txu_codegen::testing::typed(txu_codegen::graph::TensorShape(std::move(dims)),
                                     txu_codegen::testing::whole(1, ElementOrder::amp(order)), precision);
}

// A single f16 Output shard of [2, 64, 48] on tile 3 must yield exactly one row-major scratch copy
// with the same extents and tile. It must also record one Rearrange kernel run from the shard's
// layout to the copy's layout.
TEST(UnpackAmp, OneRowMajorCopyAndRearrangementPerShard) {
  TileGraphBuilder builder(4, 1);
  const BlockValueId shard =
      testing::add_block(builder, amp(AmpOrder::Output, {2, 64, 48}), testing::full_extents({2, 64, 48}), 3);
  // Mid value 0 resolves to this one shard; unpack_amp_to_row_major looks it up through
  // value_shards.
  builder.value_shards[0] = {shard};
  graph::BlockRegion region;
  // The result nests two layers: the outer expected carries errors and the inner optional is empty
  // when the unpack does not apply.
  auto copies = builder.unpack_amp_to_row_major(mid::MidValueId{0}, {}, region);
  ASSERT_TRUE(copies.has_value() && copies->has_value());
  ASSERT_EQ((*copies)->size(), 1u);
  const graph::BlockValue& copy = builder.value((**copies)[0]);
  EXPECT_TRUE(copy.tensor.format.layout.order.is_row_major());
  EXPECT_EQ(copy.extents, builder.value(shard).extents);
  EXPECT_EQ(copy.tile, 3);
  EXPECT_EQ(copy.origin, graph::BlockOrigin::scratch());
  ASSERT_EQ(builder.kernel_runs.size(), 1u);
  EXPECT_EQ(builder.kernel_runs[0].spec(), TileKernelSpec(TileKernelSpec::Rearrange{
                                               builder.value(shard).tensor.format.layout, copy.tensor.format.layout}));
  // The region passed in must come back holding exactly the one kernel operation {3, 0}.
  EXPECT_EQ(region, (graph::BlockRegion{graph::BlockOperation::Kernel{3, 0}}));
}

// Each case changes one thing from the applicable shard: a 40-column width, a 40-column width on
// the last of four shards, f32 precision, Left order, or rank 2. Every case must succeed with an
// empty optional.
TEST(UnpackAmp, NotApplicableAddsNothing) {
  struct Case {
    const char* name;
    std::vector<mid::layout::TensorType> shards;
  };
  const Case cases[] = {
      {"40 columns", {amp(AmpOrder::Output, {2, 64, 40})}},
      {"last shard",
       {amp(AmpOrder::Output, {2, 64, 48}), amp(AmpOrder::Output, {2, 64, 48}), amp(AmpOrder::Output, {2, 64, 48}),
        amp(AmpOrder::Output, {2, 64, 40})}},
      {"f32", {amp(AmpOrder::Output, {2, 64, 48}, Precision::f32())}},
      {"left", {amp(AmpOrder::Left, {2, 64, 48})}},
      {"two extents", {amp(AmpOrder::Output, {64, 48})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures debug-level log events for this case only; exactly one event with the fixed message
    // is expected.
    zelvor::log::Capture capture("debug");
    TileGraphBuilder builder(4, 1);
    for (const auto& type : c.shards) {
      builder.value_shards[0].push_back(
          testing::add_block(builder, type, testing::full_extents(type.shape.dimensions), 0));
    }
    graph::BlockRegion region;
    auto copies = builder.unpack_amp_to_row_major(mid::MidValueId{0}, {}, region);
    ASSERT_TRUE(copies.has_value());
    EXPECT_FALSE(copies->has_value());
    // The value count equals the shards added, so a rejected unpack must not leave a partial copy
    // in the builder.
    EXPECT_EQ(builder.values.size(), c.shards.size());
    EXPECT_TRUE(region.empty());
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, "cannot unpack source storage into row-major order");
  }
  // A builder with no shards for mid value 0 must report UnknownValue rather than an empty
  // optional, which keeps a missing value apart from an inapplicable one.
  TileGraphBuilder empty(1, 1);
  graph::BlockRegion region;
  EXPECT_EQ(empty.unpack_amp_to_row_major(mid::MidValueId{0}, {}, region).error(),
            ExpansionError::UnknownValue{mid::MidValueId{0}});
}

}  // namespace
}  // namespace txu_codegen::low::expand
