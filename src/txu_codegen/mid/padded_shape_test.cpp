/*
 * These tests exercise Layout::padded_shape on every LayoutError it can produce and on padded
 * successes, and check TensorTiling::axis_strides. They also compare the fast regular-mapping test
 * with a brute-force count over thousands of random tilings. The entry and tiled helpers build
 * tilings with one memory class and row-major order, so only the tiling varies. Error results are
 * evaluated when the case table is built, then checked by one loop for the error value and its
 * message. A fixed random seed keeps the random test reproducible.
 */
#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <random>
#include <string>
#include <vector>

#include "txu_codegen/mid/resolved.hpp"

namespace txu_codegen::mid::layout {
namespace {

using Dims = std::vector<std::uint32_t>;
using Stride = std::optional<std::uint16_t>;

// The block value serves as both the padding multiple and the block size, while padding groups and
// the shard padding multiple are 1. Tests change single fields afterwards to reach one error each.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                 Stride stride = std::nullopt) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, stride};
}

Layout tiled(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{TensorTiling{tile_count, replicas, std::move(axes)}, ElementOrder::row_major(),
                MemoryClass::Txu21Standard};
}

// `result` holds an already computed outcome, and `message` is the exact text the error must
// render.
struct ErrorCase {
  std::string name;
  std::expected<Dims, LayoutError> result;
  LayoutError expected;
  std::string message;
};

// The capacity row builds its error directly, since padded_shape never raises it, so that row only
// checks the message text.
TEST(PaddedShape, EveryLayoutError) {
  const TensorAxis end1 = TensorAxis::from_end(1);
  AxisTiling zero_groups = entry(end1, 2, 1, Padding::Zero);
  zero_groups.padding_groups = 0;
  AxisTiling two_groups = entry(end1, 4, 1, Padding::Zero);
  two_groups.padding_groups = 2;
  AxisTiling coarse_block = entry(end1, 1, 8, Padding::Zero);
  coarse_block.padding_multiple = 4;
  AxisTiling huge_multiple = entry(TensorAxis::from_start(0), 1, 1, Padding::Zero);
  huge_multiple.padding_multiple = 0x80000000U;
  AxisTiling reject_shards = entry(end1, 3, 16, Padding::Reject);
  reject_shards.shard_padding_multiple = 48;
  AxisTiling linear = entry(TensorAxis::linear(), 1, 128, Padding::Reject);

  // In the overflow row, the replicas times the first partitions is 4294836225, which still fits
  // in 32 bits. The second axis's factor of 2 is the step that overflows.
  const std::vector<ErrorCase> cases = {
      {"capacity", std::unexpected(LayoutError::TileCapacity{.declared = 8, .available = 4}),
       LayoutError::TileCapacity{.declared = 8, .available = 4}, "layout requires 8 tiles but the graph has 4"},
      {"no tiles", tiled(0, 1, {}).padded_shape({4}), LayoutError::EmptyTileGroup{}, "layout has an empty tile group"},
      {"no replicas", tiled(1, 0, {}).padded_shape({4}), LayoutError::EmptyTileGroup{},
       "layout has an empty tile group"},
      {"zero partitions", tiled(1, 1, {entry(end1, 0, 1, Padding::Zero)}).padded_shape({4}),
       LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size"},
      {"zero groups", tiled(2, 1, {zero_groups}).padded_shape({4}), LayoutError::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"linear, too few blocks", tiled(4, 1, {linear}).padded_shape({6, 64}), LayoutError::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"overflow",
       tiled(2, 65535,
             {entry(TensorAxis::from_start(0), 65535, 1, Padding::Zero),
              entry(TensorAxis::from_start(1), 2, 1, Padding::Zero)})
           .padded_shape({65535, 2}),
       LayoutError::TileCountOverflow{}, "tile count calculation overflowed"},
      {"out of range", tiled(1, 1, {entry(TensorAxis::from_end(3), 1, 1, Padding::Zero)}).padded_shape({4, 4}),
       LayoutError::AxisOutOfRange{.axis = TensorAxis::from_end(3), .rank = 2}, "axis FromEnd(3) is outside rank 2"},
      {"linear among others", tiled(1, 1, {entry(end1, 1, 1, Padding::Zero), linear}).padded_shape({4, 4}),
       LayoutError::AxisOutOfRange{.axis = TensorAxis::linear(), .rank = 2}, "axis Linear is outside rank 2"},
      {"duplicate",
       tiled(
           1, 1,
           {entry(TensorAxis::from_start(0), 1, 1, Padding::Zero), entry(TensorAxis::from_end(2), 1, 1, Padding::Zero)})
           .padded_shape({4, 4}),
       LayoutError::DuplicateAxis{0}, "axis 0 is tiled more than once"},
      {"rejected padding", tiled(1, 1, {entry(end1, 1, 64, Padding::Reject)}).padded_shape({3, 100}),
       LayoutError::IndivisibleAxis{.dimension = 1, .extent = 100, .block_size = 64},
       "axis 1 extent 100 is not divisible by block size 64"},
      {"block beyond padding multiple", tiled(1, 1, {coarse_block}).padded_shape({3, 100}),
       LayoutError::IndivisibleAxis{.dimension = 1, .extent = 100, .block_size = 8},
       "axis 1 extent 100 is not divisible by block size 8"},
      {"rejected shard padding",
       [&]() -> std::expected<Dims, LayoutError> {
         // Shard padding is checked by resolve, not by padded_shape, so this row goes through
         // resolve and keeps its padded dimensions.
         auto resolved = tiled(3, 1, {reject_shards}).resolve({112});
         if (!resolved) return std::unexpected(resolved.error());
         return resolved->padded_dimensions;
       }(),
       LayoutError::IndivisibleShard{.extent = 32, .block_size = 48},
       "shard extent 32 is not divisible by block size 48"},
      {"padding groups", tiled(4, 1, {two_groups}).padded_shape({129}),
       LayoutError::InvalidPaddingGroups{.groups = 2, .partitions = 4, .extent = 129},
       "axis extent 129 cannot be divided into 2 padding groups and 4 partitions"},
      {"extent overflow", tiled(1, 1, {huge_multiple}).padded_shape({0x80000001U}), LayoutError::ExtentOverflow{0},
       "padded extent for axis 0 overflowed"},
      {"mismatch", tiled(3, 1, {entry(end1, 2, 1, Padding::Zero)}).padded_shape({4}),
       LayoutError::TileCountMismatch{.declared = 3, .implied = 2}, "layout declares 3 tiles but its tiling implies 2"},
      {"mapping",
       tiled(4, 1,
             {entry(TensorAxis::from_start(0), 2, 1, Padding::Zero, 1),
              entry(TensorAxis::from_start(1), 2, 1, Padding::Zero, 1)})
           .padded_shape({4, 4}),
       LayoutError::InvalidTileMapping{}, "tile strides do not form the declared partition and replica mapping"},
  };
  // Every row must fail, match the expected error, and render exactly the expected message.
  for (const ErrorCase& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), c.expected) << c.name << ": " << c.result.error().message();
    EXPECT_EQ(c.result.error().message(), c.message) << c.name;
  }
}

TEST(PaddedShape, Successes) {
  const TensorAxis end1 = TensorAxis::from_end(1);
  // An extent of 100 with block 64 and Zero padding rounds up to 128.
  EXPECT_EQ(tiled(1, 1, {entry(end1, 1, 64, Padding::Zero)}).padded_shape({3, 100}), (Dims{3, 128}));
  // An empty axis list with the tile count equal to the replicas keeps every dimension whole.
  EXPECT_EQ(tiled(3, 3, {}).padded_shape({5, 7}), (Dims{5, 7}));
  // Rank 0 with no axes and one tile succeeds with an empty shape.
  EXPECT_EQ(tiled(1, 1, {}).padded_shape({}), Dims{});
  // Zero-sized dimensions pass through.
  EXPECT_EQ(tiled(2, 1, {entry(end1, 2, 16, Padding::Zero)}).padded_shape({3, 0}), (Dims{3, 0}));
  // Padding groups pad each group on its own.
  AxisTiling groups = entry(end1, 2, 64, Padding::Zero);
  groups.padding_groups = 2;
  // An extent of 96 split into 2 groups of 48 pads each group to 64, giving 128, and block 64
  // divides each padded group.
  EXPECT_EQ(tiled(2, 1, {groups}).padded_shape({96}), Dims{128});
  // A linear tiling with block 128 over [6, 64] gives up to 3 tiles a block each; the shape is unchanged.
  const AxisTiling linear = entry(TensorAxis::linear(), 1, 128, Padding::Reject);
  // The 384 elements form 3 blocks of 128, exactly enough for 3 tiles.
  EXPECT_EQ(tiled(3, 1, {linear}).padded_shape({6, 64}), (Dims{6, 64}));
  // A linear tiling needs rank at least 1.
  EXPECT_EQ(tiled(1, 1, {linear}).padded_shape({}).error(), LayoutError::EmptyAxisTiling{});
  // The element count of a linear tiling is checked, not wrapped.
  EXPECT_EQ(tiled(1, 1, {linear}).padded_shape({0x10000, 0x10000, 0x10000, 0x10000, 2}).error(),
            LayoutError::ExtentOverflow{3});
  // Strides 1 and 2 pass the fast test.
  EXPECT_EQ(tiled(4, 1,
                  {entry(TensorAxis::from_start(0), 2, 1, Padding::Zero, 1),
                   entry(TensorAxis::from_start(1), 2, 1, Padding::Zero, 2)})
                .padded_shape({4, 4}),
            (Dims{4, 4}));
}

TEST(PaddedShape, AxisStrides) {
  TensorTiling tiling{24,
                      2,
                      {entry(TensorAxis::from_start(0), 3, 1, Padding::Zero),
                       entry(TensorAxis::from_start(1), 4, 1, Padding::Zero, 1)}};
  // The first axis has no explicit stride and gets 2 from axis_strides; the second keeps its
  // explicit 1.
  EXPECT_EQ(*tiling.axis_strides(), (std::vector<std::uint32_t>{2, 1}));
  tiling.axes[0].tile_stride = 0;
  // An explicit zero stride is rejected as an empty axis tiling.
  EXPECT_EQ(tiling.axis_strides().error(), LayoutError::EmptyAxisTiling{});
  TensorTiling overflow{1,
                        65535,
                        {entry(TensorAxis::from_start(0), 65535, 1, Padding::Zero),
                         entry(TensorAxis::from_start(1), 2, 1, Padding::Zero)}};
  // The product of 65535 replicas, 65535 partitions and 2 partitions overflows, as in the error
  // table.
  EXPECT_EQ(overflow.axis_strides().error(), LayoutError::TileCountOverflow{});
}

// Counts the tiles of every partition combination directly.
bool mapping_is_exact(const TensorTiling& tiling, const std::vector<std::uint32_t>& strides) {
  // This reference keys a map by the full coordinate tuple over all axes. Every combination must
  // appear, and each exactly `replicas` times.
  std::map<std::vector<std::uint32_t>, std::uint32_t> counts;
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::vector<std::uint32_t> coordinates;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
      coordinates.push_back((tile / strides[i]) % tiling.axes[i].partitions);
    }
    ++counts[coordinates];
  }
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes) combinations *= axis.partitions;
  if (counts.size() != combinations) return false;
  for (const auto& [coordinates, count] : counts) {
    if (count != tiling.replicas) return false;
  }
  return true;
}

TEST(PaddedShape, FastMappingTestAgreesWithCounting) {
  // The fixed seed makes every run draw the same 3000 tilings.
  std::mt19937_64 random(20240611);
  const std::vector<std::uint16_t> stride_choices = {1, 2, 3, 4, 6, 8, 12, 16, 24};
  int regular = 0, counted_valid = 0, invalid = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    TensorTiling tiling;
    // Replicas range from 1 to 3, axes from 1 to 3, and partitions from 1 to 4, so the tile count
    // is at most 192.
    tiling.replicas = static_cast<std::uint16_t>(1 + random() % 3);
    const std::size_t entries = 1 + random() % 3;
    std::uint32_t tiles = tiling.replicas;
    Dims dims;
    for (std::size_t i = 0; i < entries; ++i) {
      const auto partitions = static_cast<std::uint16_t>(1 + random() % 4);
      Stride stride;
      // Two draws in three get an explicit stride from the list; the rest leave the stride to
      // axis_strides.
      if (random() % 3 != 0) stride = stride_choices[random() % stride_choices.size()];
      tiling.axes.push_back(
          entry(TensorAxis::from_start(static_cast<std::uint16_t>(i)), partitions, 1, Padding::Reject, stride));
      // The tile count is built as replicas times all partitions, so TileCountMismatch cannot
      // occur.
      tiles *= partitions;
      // An extent of twice the partitions with block 1 divides evenly, so padding never fails and
      // only the mapping decides the result.
      dims.push_back(partitions * 2);
    }
    tiling.tile_count = static_cast<std::uint16_t>(tiles);
    const std::vector<std::uint32_t> strides = *tiling.axis_strides();
    const bool exact = mapping_is_exact(tiling, strides);
    const bool fast = resolved::has_regular_tile_mapping(tiling, strides);
    // A fast pass must agree with exact counting, while a fast failure is inconclusive and is
    // sorted by the exact count.
    if (fast) {
      EXPECT_TRUE(exact) << zelvor::debug_string(tiling);
      ++regular;
    } else if (exact) {
      ++counted_valid;
    } else {
      ++invalid;
    }
    const Layout layout{tiling, ElementOrder::row_major(), MemoryClass::Txu21Standard};
    auto padded = layout.padded_shape(graph::TensorShape(dims));
    // padded_shape must succeed exactly when the mapping is exact, and its only failure here is
    // InvalidTileMapping.
    EXPECT_EQ(padded.has_value(), exact) << zelvor::debug_string(tiling);
    if (!padded) {
      EXPECT_EQ(padded.error(), LayoutError::InvalidTileMapping{});
    }
  }
  // The generator reaches all three outcomes.
  EXPECT_GT(regular, 100);
  EXPECT_GT(counted_valid, 20);
  EXPECT_GT(invalid, 100);
}

}  // namespace
}  // namespace txu_codegen::mid::layout
