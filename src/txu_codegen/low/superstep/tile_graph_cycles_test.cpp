// Tile-program cycle estimate: supersteps, repeat folding, copy costs and phase traffic.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/superstep/tile_graph_cycles.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::low::superstep {
namespace {

using estimate::program::ProgramCycles;
using low::graph::BlockOperation;
using low::graph::BlockRegion;
using low::graph::LocalCopy;

// Always copies from value 0 to value 1. Only `bytes` and the pattern affect copy_cycles, so no
// block values are needed.
LocalCopy contiguous(std::uint32_t bytes) {
  return LocalCopy{{0}, 0, {1}, 0, bytes, low::copy::CopyPattern::Contiguous{}};
}

// A graph of `tiles` tiles whose copy i moves copy_bytes[i] bytes; block values are not needed by
// copies and given phase cycles.
low::graph::TileGraph graph_with_copies(std::uint16_t tiles, std::vector<std::uint32_t> copy_bytes, BlockRegion body,
                                        std::size_t phases) {
  low::graph::TileGraph graph;
  graph.tile_count = tiles;
  for (std::uint32_t bytes : copy_bytes) graph.local_copies.push_back(contiguous(bytes));
  // The phases stay empty because the tests pass their cycles directly. With no phases,
  // program_cycles can price the graph without traffic.
  graph.exchange_phases.resize(phases);
  graph.body = std::move(body);
  return graph;
}

BlockOperation copy_on(std::uint16_t tile, std::uint32_t copy) { return BlockOperation::LocalCopy{tile, {copy}}; }

TEST(CopyCycles, ContiguousAndStrided) {
  // 288 + 64 / 8 = 296; 65 bytes start a ninth word, giving 297.
  EXPECT_EQ(copy_cycles(contiguous(64)), 296u);
  EXPECT_EQ(copy_cycles(contiguous(65)), 297u);
  // 7 rows of 24 bytes: 2 groups of six rows, 6 x 3 + 5 cycles per row slot.
  EXPECT_EQ(copy_cycles(LocalCopy{{0}, 0, {1}, 0, 168, low::copy::CopyPattern::Strided{7, 24, 32, 24}}),
            288u + 6 * 2 * (6 * 3 + 5));
}

TEST(ProgramCycles, SuperstepsTakeTheSlowestTile) {
  // Copies cost a = 296 (tile 0), b = 304 (tile 1) before the phase and d = 290 (tile 0) after it.
  const std::vector<std::uint32_t> bytes{64, 128, 16};
  const std::vector<std::uint64_t> phases{1000};
  // Without an exchange all compute is prefix: tile 0 does 296 + 290 = 586, which beats tile 1's
  // 304.
  const auto no_exchange = graph_with_copies(2, bytes, {copy_on(0, 0), copy_on(1, 1), copy_on(0, 2)}, 0);
  // An empty span is enough here because the graph has no phases.
  EXPECT_EQ(*program_cycles(no_exchange, std::span<const std::uint64_t>()), (ProgramCycles{296 + 290, 0}));
  const auto one_phase =
      graph_with_copies(2, bytes, {copy_on(0, 0), copy_on(1, 1), BlockOperation::Exchange{{0}}, copy_on(0, 2)}, 1);
  // With the phase in between, tile 1's 304 sets the first superstep, and tile 0's 290 follows the
  // 1000-cycle exchange.
  EXPECT_EQ(*program_cycles(one_phase, phases), (ProgramCycles{304 + 1000 + 290, 1000}));
  EXPECT_EQ(*program_cycles(graph_with_copies(2, {}, {}, 0)), (ProgramCycles{0, 0}));
}

// The body does 10 before a 1000-cycle exchange and 20 after it. Four iterations fold to base 1000
// + 3 × (1000 + 30) = 4090, total 10 + 4090 + 20 = 4120, and four exchanges of 1000.
TEST(Timeline, RepeatsFoldIterationsArithmetically) {
  Timeline body(2);
  body.add_compute(0, 10);
  body.add_exchange(1000);
  body.add_compute(0, 20);
  Timeline outer(2);
  outer.add_repeat(body, 4);
  EXPECT_EQ(outer.base, 4090u);
  EXPECT_EQ(outer.cycles(), 4120u);
  EXPECT_EQ(outer.exchange, 4000u);

  Timeline untouched(2);
  untouched.add_compute(1, 7);
  // A zero count leaves the earlier 7 cycles on tile 1 as the whole estimate.
  untouched.add_repeat(body, 0);
  EXPECT_EQ(untouched.cycles(), 7u);
  EXPECT_EQ(untouched.exchange, 0u);

  Timeline compute_only(2);
  compute_only.add_compute(1, 5);
  Timeline looped(2);
  looped.add_compute(1, 3);
  looped.add_repeat(compute_only, 3);
  // A body without exchanges multiplies per tile: 3 + 3 × 5 = 18 on tile 1 only.
  EXPECT_EQ(looped.prefix, (std::vector<std::uint64_t>{0, 18}));
}

// One phase moves a whole row-major value from tile 0 to tile 1. The 40000 bytes count 3 messages
// at both endpoints, and with no compute the program's cycles are the phase's alone.
TEST(PhaseTraffic, LongPiecesCountSeveralMessages) {
  low::expand::TileGraphBuilder builder(2, 0);
  const auto source = low::testing::add_row_major(builder, {20000}, 0);
  const auto destination = low::testing::add_row_major(builder, {20000}, 1);
  low::graph::TileGraph graph;
  graph.tile_count = 2;
  graph.values = builder.values;
  graph.exchange_phases.push_back(low::graph::ExchangePhase{
      {low::graph::LogicalExchange{
          low::testing::whole_view(builder, source), {low::testing::whole_view(builder, destination)}, false}},
      {},
      {0}});
  graph.body = {BlockOperation::Exchange{{0}}};
  auto traffic = phase_traffic(graph, graph.exchange_phases[0]);
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(traffic->incoming[1], (estimate::traffic::EndpointCounters{40000, 3}));
  EXPECT_EQ(traffic->outgoing[0], (estimate::traffic::EndpointCounters{40000, 3}));
  EXPECT_EQ(*program_cycles(graph), (ProgramCycles{10600, 10600}));

  // A view outside its shard cannot form its spans.
  graph.exchange_phases[0].transfers[0].source.extents = {low::testing::extent(0, 0, 30000)};
  auto failed = program_cycles(graph);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), low::expand::ExpansionError::Storage{storage::StorageError::InvalidView{}});
}

// Random regions of copies, exchanges and nested repeats over 3 tiles.
struct RandomRegions {
  // A fixed seed makes every trial reproducible.
  std::mt19937 random{20261212};
  std::size_t copies = 16;
  std::size_t phases = 4;

  BlockRegion region(int depth) {
    BlockRegion result;
    // Regions hold 0 to 5 operations. Repeats appear only while depth remains, and their counts of
    // 0 to 5 include empty repeats.
    const int length = std::uniform_int_distribution<int>(0, 5)(random);
    for (int i = 0; i < length; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 2 : 1)(random);
      if (kind == 0) {
        result.push_back(
            copy_on(static_cast<std::uint16_t>(random() % 3), static_cast<std::uint32_t>(random() % copies)));
      } else if (kind == 1) {
        result.push_back(BlockOperation::Exchange{{static_cast<std::uint32_t>(random() % phases)}});
      } else {
        low::graph::BlockRepeat repeat;
        repeat.count = static_cast<std::uint32_t>(random() % 6);
        repeat.body = region(depth - 1);
        result.push_back(low::graph::repeat_operation(std::move(repeat)));
      }
    }
    return result;
  }
};

// Replaces each repeat with `count` copies of its unrolled body, so a zero count removes it
// entirely.
BlockRegion unrolled(const BlockRegion& region) {
  BlockRegion result;
  for (const BlockOperation& operation : region) {
    if (const auto* repeat = operation.get_if<BlockOperation::Repeat>()) {
      const BlockRegion body = unrolled(repeat->repeat->body);
      for (std::uint32_t i = 0; i < repeat->repeat->count; ++i) result.insert(result.end(), body.begin(), body.end());
    } else {
      result.push_back(operation);
    }
  }
  return result;
}

// Checks the arithmetic folding in add_repeat against a plain walk of the same schedule unrolled,
// over 300 random nested regions on 3 tiles.
TEST(ProgramCycles, FoldedRepeatsEqualUnrolledOnes) {
  RandomRegions random;
  std::vector<std::uint32_t> bytes;
  // Copy sizes are below 4096 bytes, and phase costs range from 600 to 5599 cycles.
  for (std::size_t i = 0; i < random.copies; ++i) bytes.push_back(static_cast<std::uint32_t>(random.random() % 4096));
  std::vector<std::uint64_t> phases;
  for (std::size_t i = 0; i < random.phases; ++i) phases.push_back(600 + random.random() % 5000);
  for (int trial = 0; trial < 300; ++trial) {
    const BlockRegion region = random.region(2);
    const auto folded = graph_with_copies(3, bytes, region, phases.size());
    const auto flat = graph_with_copies(3, bytes, unrolled(region), phases.size());
    ASSERT_EQ(*program_cycles(folded, phases), *program_cycles(flat, phases)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace txu_codegen::low::superstep
