// Tensor descriptions: shards in block order with placed addresses and physical tiles.
#include "txu_codegen/package/diagnostic_tensor.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"

namespace txu_codegen::package {
namespace {

using low::graph::BlockOrigin;
using low::testing::PlacedGraph;
using mid::layout::ShardExtent;

// physical_ids() of this topology gives the expected physical tile of each shard below.
txu_exchange::Topology const topology = txu_exchange::Topology::t1472();

// bare has no blocks at all; aliased has only a view-alias block plus an id beyond the graph. All
// of these are skipped, so both tensors have empty shard lists, while the binding argument passes
// through unchanged.
TEST(DiagnosticTensor, ValuesWithoutOwnStorageHaveNoShards) {
  PlacedGraph placed;
  auto const bare = placed.add_value(3, {4, 4}, mid::layout::Precision::f32());
  auto const aliased = placed.add_value(5, {8});
  placed.add_block(aliased, 0, {{0, 0, 8, 8}}, 0x60000, BlockOrigin::view_alias());
  // Appended to the last value_blocks entry, which is aliased's, so the skip of out-of-graph ids
  // is exercised.
  placed.graph.value_blocks.back().blocks.push_back({99});  // beyond the tile graph
  auto const program = placed.program();

  auto const tensor = diagnostic_tensor(program, placed.addresses, topology, bare, "x");
  ASSERT_TRUE(tensor);
  EXPECT_EQ(tensor->binding, "x");
  EXPECT_EQ(tensor->value, graph::ValueId{3});
  EXPECT_EQ(tensor->shape, (graph::TensorShape{4, 4}));
  EXPECT_EQ(tensor->precision, mid::layout::Precision::f32());
  EXPECT_TRUE(tensor->shards.empty());

  auto const alias = diagnostic_tensor(program, placed.addresses, topology, aliased, std::nullopt);
  ASSERT_TRUE(alias);
  EXPECT_FALSE(alias->binding);
  EXPECT_TRUE(alias->shards.empty());
}

// Blocks go to logical tiles 15 down to 0, so the checks show that shards follow block ids, not
// tile numbers.
TEST(DiagnosticTensor, ShardsFollowBlockOrder) {
  PlacedGraph placed;
  auto const value = placed.add_value(1, {16, 8});
  for (std::uint16_t i = 0; i < 16; ++i) {
    auto const tile = static_cast<std::uint16_t>(15 - i);
    // Shard i lies at 0x60000 + 0x100 * i; for example, shard 3 is at 0x60300.
    placed.add_block(value, tile, {{0, i, i + 1u, i + 1u}, {1, 0, 8, 8}}, 0x60000 + 0x100 * i);
  }
  auto const tensor = diagnostic_tensor(placed.program(), placed.addresses, topology, value, std::nullopt);
  ASSERT_TRUE(tensor);
  ASSERT_EQ(tensor->shards.size(), 16u);
  for (std::uint16_t i = 0; i < 16; ++i) {
    const DiagnosticShard& shard = tensor->shards[i];
    EXPECT_EQ(shard.block, low::graph::BlockValueId{i});
    EXPECT_EQ(shard.logical_tile, 15 - i);
    EXPECT_EQ(shard.tile, topology.physical_ids()[15 - i]);
    EXPECT_EQ(shard.address, 0x60000u + 0x100 * i);
    EXPECT_EQ(shard.extents[0].start, i);
    EXPECT_EQ(shard.storage, placed.graph.values[i].tensor);
  }
  // Shards 15 and 14 sit on logical tiles 0 and 1; the physical ids 0 and 2 show that the mapping
  // is not the identity.
  EXPECT_EQ(tensor->shards[15].tile, 0u);
  EXPECT_EQ(tensor->shards[14].tile, 2u);
}

// One case for each failure diagnostic_tensor reports, plus one value that succeeds.
TEST(DiagnosticTensor, Failures) {
  PlacedGraph placed;
  auto const value = placed.add_value(1, {8});
  auto const unplaced = placed.add_value(2, {8});
  // This block is given address 0, and the test expects it to count as unplaced.
  placed.add_block(unplaced, 0, {{0, 0, 8, 8}}, 0);
  auto const far = placed.add_value(3, {8});
  // Logical tile 1500 lies past the topology's physical id table.
  placed.add_block(far, 1500, {{0, 0, 8, 8}}, 0x60000);
  auto const program = placed.program();
  auto const message = [&](mid::MidValueId id) {
    auto const result = diagnostic_tensor(program, placed.addresses, topology, id, std::nullopt);
    return result ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(message(value), "ok");
  // Id {3} names none of the three values added here.
  EXPECT_EQ(message({3}), "invalid package build: diagnostic mid-level value is missing");
  EXPECT_EQ(message(unplaced), "invalid package build: diagnostic shard placement is missing");
  EXPECT_EQ(message(far), "exchange encoding failed: logical tile 1500 is out of range");
}

}  // namespace
}  // namespace txu_codegen::package
