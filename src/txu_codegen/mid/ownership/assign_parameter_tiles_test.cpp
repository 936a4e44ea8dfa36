#include <gtest/gtest.h>

#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::mid {
namespace {

using layout::Layout;

// Rows split over `tiles` tiles.
Layout rows(std::uint16_t tiles) {
  return testing::tiled(tiles, 1, {testing::split(layout::TensorAxis::from_start(0), tiles)});
}

// A program of `tile_count` tiles whose inputs are parameters of `shapes` bytes-per-row F8 values.
MidProgram program(std::uint16_t tile_count, std::vector<layout::TensorType> parameters) {
  MidProgram p;
  p.tile_count = tile_count;
  for (std::uint32_t i = 0; i < parameters.size(); ++i) {
    const MidValueId id = p.add_value(parameters[i], graph::ValueId{i});
    p.inputs.push_back(MidInput{"w", id, true});
  }
  return p;
}

const layout::Precision kBytes = layout::Precision::f8f143(0);

TEST(AssignParameterTiles, BalancesParameterLoads) {
  // Four shards of 100 bytes on four tiles: every offset ties, twice.
  MidProgram spread =
      program(4, {testing::typed({4, 100}, rows(4), kBytes), testing::typed({4, 100}, rows(4), kBytes)});
  ASSERT_TRUE(spread.assign_parameter_tiles().has_value());
  EXPECT_EQ(spread.values[0].tile_offset, 0);
  EXPECT_EQ(spread.values[1].tile_offset, 0);

  // Two shards on two of four tiles: the second parameter moves to tiles 2 and 3.
  MidProgram half = program(4, {testing::typed({2, 100}, rows(2), kBytes), testing::typed({2, 100}, rows(2), kBytes)});
  ASSERT_TRUE(half.assign_parameter_tiles().has_value());
  EXPECT_EQ(half.values[0].tile_offset, 0);
  EXPECT_EQ(half.values[1].tile_offset, 2);
}

TEST(AssignParameterTiles, SharedStorageRootsShareOneOffset) {
  MidProgram p = program(4, {testing::typed({2, 100}, rows(2), kBytes)});
  // A converted copy of the parameter in its storage group, then a second parameter.
  p.values.push_back(
      MidValue{testing::typed({2, 100}, rows(2), kBytes), MidValueId{1}, graph::ValueId{0}, MidValueId{0}, 0});
  const MidValueId second = p.add_value(testing::typed({2, 100}, rows(2), kBytes), graph::ValueId{1});
  p.inputs.push_back(MidInput{"w2", second, true});
  ASSERT_TRUE(p.assign_parameter_tiles().has_value());
  EXPECT_EQ(p.values[0].tile_offset, 0);
  EXPECT_EQ(p.values[1].tile_offset, 0);
  // Tiles 0 and 1 hold 200 bytes each, so the second parameter goes to tiles 2 and 3.
  EXPECT_EQ(p.values[2].tile_offset, 2);
}

TEST(AssignParameterTiles, Errors) {
  MidProgram wide = program(4, {});
  wide.add_value(testing::typed({8, 4}, rows(8)), graph::ValueId{0});  // not a parameter
  EXPECT_EQ(wide.assign_parameter_tiles(),
            std::unexpected(LoweringError::Layout{layout::LayoutError::TileCapacity{.declared = 8, .available = 4}}));

  MidProgram empty = program(4, {});
  Layout no_tiles = rows(1);
  no_tiles.tiling.tile_count = 0;
  empty.add_value(testing::typed({8, 4}, no_tiles), graph::ValueId{0});
  EXPECT_EQ(empty.assign_parameter_tiles(),
            std::unexpected(LoweringError::Layout{layout::LayoutError::EmptyTileGroup{}}));

  // One shard of 2^32 bytes.
  MidProgram huge = program(1, {testing::typed({65536, 65536}, testing::whole(), kBytes)});
  EXPECT_EQ(huge.assign_parameter_tiles(), std::unexpected(LoweringError::Storage{storage::StorageError::Overflow{}}));
}

}  // namespace
}  // namespace txu_codegen::mid
