// Host bindings: slices per shard, sizes with padding, element types, collections and precisions.
#include "txu_codegen/package/host_bindings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"

namespace txu_codegen::package {
namespace {

using low::testing::PlacedGraph;
using mid::layout::Precision;
using ::testing::ElementsAre;
using txu_package::RegionSlice;

// Each entry maps a logical tile to its physical identifier, so the first field of every expected
// slice is the physical tile of the block's logical tile.
auto const physical = txu_exchange::Topology::t1472().physical_ids();

// Each expected slice is checked as physical tile, address, offset in the binding and byte count;
// the offsets show the shards stored back to back.
TEST(Binding, SlicesAndSizes) {
  struct Case {
    const char* name;
    Precision precision;
    // Block i goes on logical tile 1 - i at address 0x60000 + 0x100 × i, so the second shard of
    // "two shards" lands on tile 0 at 0x60100.
    std::vector<std::vector<mid::layout::ShardExtent>> shards;  // one block each, on tiles 1, 0, ...
    std::string element_type;
    std::vector<RegionSlice> slices;
  };
  // Expected byte counts: 64 = 4 × 8 f16 elements of 2 bytes; "padded axis" gives 32 = 8 f32
  // elements of 4 bytes, sized by the padded extent 8, not 5; each f8f143 shard is 12 one-byte
  // elements, so the second starts at offset 12.
  std::vector<Case> const cases = {
      {"single shard", Precision::f16(), {{{0, 0, 4, 4}, {1, 0, 8, 8}}}, "f16", {{2, 0x60000, 0, 64}}},
      {"padded axis", Precision::f32(), {{{0, 0, 5, 8}}}, "f32", {{2, 0x60000, 0, 32}}},
      {"two shards",
       Precision::f8f143(-2),
       {{{0, 0, 12, 12}}, {{0, 12, 24, 24}}},
       "f8f143",
       {{2, 0x60000, 0, 12}, {0, 0x60100, 12, 12}}},
  };
  for (const Case& c : cases) {
    PlacedGraph placed;
    auto const value = placed.add_value(1, {24}, c.precision);
    std::vector<low::graph::BlockValueId> blocks;
    for (std::size_t i = 0; i < c.shards.size(); ++i) {
      blocks.push_back(placed.add_block(value, static_cast<std::uint16_t>(1 - i), c.shards[i],
                                        0x60000 + 0x100 * static_cast<std::uint32_t>(i)));
    }
    auto const made = binding(placed.program(), placed.addresses, physical, "x", blocks);
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    EXPECT_EQ(made->name, "x");
    EXPECT_EQ(made->element_type, c.element_type) << c.name;
    EXPECT_THAT(made->shape, ElementsAre(24u));
    EXPECT_EQ(made->slices, c.slices) << c.name;
  }
}

TEST(Binding, Failures) {
  PlacedGraph placed;
  auto const value = placed.add_value(1, {65536, 65536}, Precision::f8f143(0));
  // 65536 × 65536 one-byte elements is 2^32 bytes, which the storage layout reports as an
  // overflow.
  auto const huge = placed.add_block(value, 0, {{0, 0, 65536, 65536}, {1, 0, 65536, 65536}}, 0x60000);
  // Address 0 is what marks this block as unplaced.
  auto const unplaced = placed.add_block(value, 0, {{0, 0, 4, 4}}, 0);
  // The T1472 topology has logical tiles 0 to 1471, so tile 1472 fails in the exchange encoding.
  auto const far = placed.add_block(value, 1472, {{0, 0, 4, 4}}, 0x60000);
  auto const small = placed.add_block(value, 0, {{0, 0, 4, 4}}, 0x61000);
  auto const program = placed.program();
  auto const message = [&](std::vector<low::graph::BlockValueId> blocks) {
    auto const result = binding(program, placed.addresses, physical, "x", blocks);
    return result ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(message({}), "invalid package build: binding has no shards");
  EXPECT_EQ(message({{7}}), "invalid package build: binding has no shards");
  EXPECT_EQ(message({small, {7}}), "invalid package build: binding shard is not in the tile graph");
  EXPECT_EQ(message({huge}), "storage layout failed: tensor storage size overflowed");
  EXPECT_EQ(message({unplaced}), "invalid package build: binding shard is not placed");
  EXPECT_EQ(message({far}), "exchange encoding failed: logical tile 1472 is out of range");
}

TEST(Binding, CollectionsAndInputDescriptions) {
  PlacedGraph placed;
  auto const x = placed.add_value(10, {4});
  auto const w = placed.add_value(11, {4});
  auto const y = placed.add_value(12, {4});
  auto const z = placed.add_value(13, {4});
  auto const block = [&](mid::MidValueId value, std::uint32_t address) {
    return placed.add_block(value, 0, {{0, 0, 4, 4}}, address);
  };
  // The last field splits the inputs: "w" with 1 becomes a weight and "x" with 0 a host input,
  // although "w" is listed first.
  placed.graph.inputs = {{"w", {block(w, 0x60000)}, w, 1}, {"x", {block(x, 0x60100)}, x, 0}};
  placed.graph.outputs = {{{block(y, 0x60200)}, y}, {{block(z, 0x60300)}, z}};
  auto const program = placed.program();

  auto const inputs = input_bindings(program, placed.addresses, physical);
  auto const weights = weight_bindings(program, placed.addresses, physical);
  auto const outputs = output_bindings(program, placed.addresses, physical);
  ASSERT_TRUE(inputs && weights && outputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].name, "x");
  ASSERT_EQ(weights->size(), 1u);
  EXPECT_EQ((*weights)[0].name, "w");
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "output.0");
  EXPECT_EQ((*outputs)[1].name, "output.1");
  // Outputs are named only by position, and each binding keeps its block's address.
  EXPECT_EQ((*outputs)[1].slices.at(0).address, 0x60300u);

  // Descriptions cover host inputs and parameters together in declared order, so "w" comes before
  // "x".
  auto const descriptions =
      package_inputs(placed.graph.inputs, program, placed.addresses, txu_exchange::Topology::t1472());
  ASSERT_TRUE(descriptions);
  ASSERT_EQ(descriptions->size(), 2u);
  EXPECT_EQ((*descriptions)[0].binding, "w");
  EXPECT_EQ((*descriptions)[0].value, graph::ValueId{11});
  EXPECT_EQ((*descriptions)[1].shards.at(0).address, 0x60100u);

  placed.graph.inputs = {};
  // With no program inputs there are no parameters, and the weight collection is empty rather than
  // an error.
  EXPECT_TRUE(weight_bindings(placed.program(), placed.addresses, physical)->empty());
}

// Graph value 4 is listed twice; the map keeps the later precision, and it iterates in id order,
// so 2 comes before 4.
TEST(Binding, PrecisionsOfGraphValuesLastWins) {
  PlacedGraph placed;
  placed.add_value(4, {2}, Precision::f32());
  placed.add_value(2, {2}, Precision::f16());
  placed.add_value(4, {2}, Precision::f8f143(-3));
  auto const precisions = package_precisions(placed.graph.mid_values);
  EXPECT_THAT(precisions, ElementsAre(std::pair{graph::ValueId{2}, Precision::f16()},
                                      std::pair{graph::ValueId{4}, Precision::f8f143(-3)}));
}

}  // namespace
}  // namespace txu_codegen::package
