#include "txu_codegen/graph/view/axis_factor_view.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <limits>
#include <vector>

namespace txu_codegen::graph::view {
namespace {

using Ranges = std::vector<SliceRange>;
using mid::layout::ShardExtent;

const AxisFactorView kHeads{2, 0, 4};
const TensorShape kInput{1, 16, 64};
const TensorShape kOutput{4, 16, 16};

TEST(AxisFactorView, OutputShape) {
  EXPECT_EQ(kHeads.output_shape(kInput), kOutput);
  EXPECT_EQ((AxisFactorView{2, 0, 0}).output_shape(kInput), std::nullopt);
  EXPECT_EQ((AxisFactorView{2, 2, 4}).output_shape(kInput), std::nullopt);
  EXPECT_EQ((AxisFactorView{3, 0, 4}).output_shape(kInput), std::nullopt);
  EXPECT_EQ((AxisFactorView{2, 3, 4}).output_shape(kInput), std::nullopt);
  EXPECT_EQ((AxisFactorView{2, 0, 5}).output_shape(kInput), std::nullopt);
  EXPECT_EQ((AxisFactorView{0, 1, 2}).output_shape(TensorShape{4, 0x80000000U}), std::nullopt);
  EXPECT_EQ((AxisFactorView{0, 1, 2}).output_shape(TensorShape{4, 0x7fffffffU}), (TensorShape{2, 0xfffffffeU}));
  EXPECT_EQ((AxisFactorView{1, 0, 3}).output_shape(TensorShape{0, 0}), (TensorShape{0, 0}));
}

TEST(AxisFactorView, MapSliceOfHeadSplit) {
  // Output batch index 2 is head 2 of input batch 0: channels [32, 48).
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{2, 3}, {0, 16}, {0, 16}}), (Ranges{{0, 1}, {0, 16}, {32, 48}}));
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{3, 4}, {5, 9}, {4, 8}}), (Ranges{{0, 1}, {5, 9}, {52, 56}}));
  EXPECT_EQ(
      (AxisFactorView{2, 0, 2}).map_slice(TensorShape{3, 2, 8}, TensorShape{6, 2, 4}, Ranges{{5, 6}, {0, 2}, {0, 4}}),
      (Ranges{{2, 3}, {0, 2}, {4, 8}}));

  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{0, 2}, {0, 16}, {0, 16}}), std::nullopt);  // two merge indices
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{1, 2}, {0, 16}}), std::nullopt);           // one range short
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{1, 2}, {3, 3}, {0, 16}}), std::nullopt);   // empty range
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{1, 2}, {0, 17}, {0, 16}}), std::nullopt);  // past the axis
  EXPECT_EQ(kHeads.map_slice(kInput, kOutput, Ranges{{4, 5}, {0, 16}, {0, 16}}), std::nullopt);  // past the merge axis
  EXPECT_EQ(kHeads.map_slice(kInput, TensorShape{4, 16, 8}, Ranges{{1, 2}, {0, 16}, {0, 8}}), std::nullopt);
  EXPECT_EQ((AxisFactorView{2, 0, 0}).map_slice(kInput, kOutput, Ranges{{1, 2}, {0, 16}, {0, 16}}), std::nullopt);
}

TEST(AxisFactorView, MapSliceAtTheTopOfTheRange) {
  // The last block of a split axis that fills 32 bits maps right up to the largest extent.
  const AxisFactorView view{1, 0, 4};
  EXPECT_EQ(view.map_slice(TensorShape{1, 0xfffffffcU}, TensorShape{4, 0x3fffffffU}, Ranges{{3, 4}, {0, 0x3fffffffU}}),
            (Ranges{{0, 1}, {0xbffffffdU, 0xfffffffcU}}));
}

TEST(AxisFactorView, SourceExtents) {
  // Padding is dropped: the logical end gives the range and both ends of the source extent.
  const std::vector<ShardExtent> shard = {{0, 1, 2, 2}, {1, 0, 12, 16}, {2, 0, 16, 16}};
  auto mapped = kHeads.source_extents(kInput, kOutput, shard);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (std::vector<ShardExtent>{{0, 0, 1, 1}, {1, 0, 12, 12}, {2, 16, 32, 32}}));
  // A shard covering two merge indices, or an empty one, has no single source.
  EXPECT_EQ(
      kHeads.source_extents(kInput, kOutput, std::vector<ShardExtent>{{0, 0, 2, 2}, {1, 0, 16, 16}, {2, 0, 16, 16}}),
      std::nullopt);
  EXPECT_EQ(
      kHeads.source_extents(kInput, kOutput, std::vector<ShardExtent>{{0, 0, 1, 1}, {1, 0, 0, 16}, {2, 0, 16, 16}}),
      std::nullopt);
}

}  // namespace
}  // namespace txu_codegen::graph::view
