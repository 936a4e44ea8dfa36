// Partial-sum reduction: buffers, rounds, copies and the errors of uncovered or odd regions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockValueId;
using graph::ShardView;
using mid::operators::TileKernelSpec;
using testing::extent;

// The kinds of a region's operations, as letters: E exchange, C local copy, K kernel, R repeat,
// P checkpoint.
std::string kinds(const BlockRegion& region) {
  // Each operation maps to exactly one letter, so the string's length equals the number of
  // operations.
  std::string out;
  for (const auto& operation : region) {
    out += operation.visit(
        [](const BlockOperation::Exchange&) { return 'E'; }, [](const BlockOperation::LocalCopy&) { return 'C'; },
        [](const BlockOperation::Kernel&) { return 'K'; }, [](const BlockOperation::Repeat&) { return 'R'; },
        [](const BlockOperation::Checkpoint&) { return 'P'; });
  }
  return out;
}

// Fixture in which every partial is a row-major block of `elements` on its own tile, and every
// output reuses the first partial's tensor with one extent [start, end). run sums all partials as
// one group.
struct Reduction {
  TileGraphBuilder builder{4, 0};
  std::vector<ShardView> partials;
  std::vector<BlockValueId> outputs;
  BlockRegion region;

  explicit Reduction(std::vector<std::uint16_t> partial_tiles, std::uint32_t elements = 16) {
    for (std::uint16_t tile : partial_tiles) {
      partials.push_back(testing::whole_view(builder, testing::add_row_major(builder, {elements}, tile)));
    }
  }
  BlockValueId output(std::uint16_t tile, std::uint32_t start, std::uint32_t end) {
    outputs.push_back(
        testing::add_block(builder, builder.value(partials[0].shard).tensor, {extent(0, start, end)}, tile));
    return outputs.back();
  }
  std::expected<void, ExpansionError> run(mid::ReductionStaging staging) {
    return builder.append_sum_partials({partials}, outputs, staging, {}, region);
  }
  // Assumes the given kernel run is a ReductionSum.
  const TileKernelSpec::ReductionSum& reduction(std::size_t run) const {
    return *builder.kernel_runs[run].spec().get_if<TileKernelSpec::ReductionSum>();
  }
};

// Four partials on tiles 0 to 3 and an output on tile 2. Ids 0 to 3 are the partials and 4 the
// output, so x, received and y are 5, 6 and 7. With d = 3 the receive buffer is 48 elements.
// Partial 2 is local and seeds x. Partials 0, 1 and 3 fill the slots in order. One kernel sums 4
// partials into y, and y is copied to the output.
TEST(SumPartials, CompleteGathersAllPartialsInOneRound) {
  zelvor::log::Capture capture("debug");
  Reduction r({0, 1, 2, 3});
  const BlockValueId out = r.output(2, 0, 16);
  ASSERT_TRUE(r.run(mid::ReductionStaging::Complete).has_value());
  const BlockValueId x{5}, received{6}, y{7};
  EXPECT_EQ(r.builder.value(received).extents, std::vector<mid::layout::ShardExtent>{extent(0, 0, 48)});
  EXPECT_EQ(r.builder.value(received).origin, graph::BlockOrigin::reduction_partials());
  EXPECT_EQ(r.builder.value(x).tile, 2);
  EXPECT_EQ(kinds(r.region), "ECKC");
  const auto& transfers = r.builder.exchange_phases[0].transfers;
  ASSERT_EQ(transfers.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(transfers[j].source.shard, r.partials[j == 2 ? 3 : j].shard);
    EXPECT_EQ(transfers[j].destinations[0], (ShardView{received, {extent(0, 16 * j, 16 * (j + 1))}}));
    EXPECT_TRUE(transfers[j].ordered);
  }
  EXPECT_EQ(r.builder.local_copies[0].source, r.partials[2].shard);
  EXPECT_EQ(r.builder.local_copies[0].destination, x);
  EXPECT_EQ(r.reduction(0).partials, 4);
  EXPECT_EQ(r.builder.kernel_runs[0].operands[0].views[0].shard, x);
  EXPECT_EQ(r.builder.kernel_runs[0].output.shard, y);
  EXPECT_EQ(r.builder.local_copies[1].source, y);
  EXPECT_EQ(r.builder.local_copies[1].destination, out);
  bool logged = false;
  for (const auto& event : capture.events()) {
    if (event.message == "materialized packed parallel reduction") logged = event.field("reduction_roots") == "1";
  }
  EXPECT_TRUE(logged);
}

// With d = 1 there are three rounds, each with a receive buffer of 16. Partials 0, 1 and 3 arrive
// one per round. The accumulators alternate x to y, y to x, then x to y, so the sum ends in y.
TEST(SumPartials, StreamedDeliversOnePartialPerRound) {
  Reduction r({0, 1, 2, 3});
  r.output(2, 0, 16);
  ASSERT_TRUE(r.run(mid::ReductionStaging::Streamed).has_value());
  const BlockValueId x{5}, received{6}, y{7};
  EXPECT_EQ(r.builder.value(received).extents, std::vector<mid::layout::ShardExtent>{extent(0, 0, 16)});
  EXPECT_EQ(kinds(r.region), "ECKEKEKC");
  const std::size_t senders[] = {0, 1, 3};
  const BlockValueId reads[] = {x, y, x};
  for (std::size_t round = 0; round < 3; ++round) {
    EXPECT_EQ(r.builder.exchange_phases[round].transfers[0].source.shard, r.partials[senders[round]].shard);
    EXPECT_EQ(r.reduction(round).partials, 2);
    EXPECT_EQ(r.builder.kernel_runs[round].operands[0].views[0].shard, reads[round]);
    EXPECT_EQ(r.builder.kernel_runs[round].output.shard, round % 2 == 0 ? y : x);
  }
  EXPECT_EQ(r.builder.local_copies.back().source, y);
}

// Neither partial is on tile 3, so partial 0 seeds x (id 3) by exchange and partial 1 goes to the
// receive buffer (id 4). No local seeding copy appears.
TEST(SumPartials, FirstPartialByExchangeWhenNoneIsLocal) {
  Reduction r({0, 1});
  r.output(3, 0, 16);
  ASSERT_TRUE(r.run(mid::ReductionStaging::Complete).has_value());
  EXPECT_EQ(kinds(r.region), "EKC");
  const auto& transfers = r.builder.exchange_phases[0].transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].destinations[0].shard, BlockValueId{3});  // g0 into X
  EXPECT_EQ(transfers[1].destinations[0].shard, BlockValueId{4});  // g1 into R
}

// A single partial goes straight into the output: by exchange from another tile, or by one local
// copy on the same tile. No kernel runs either way.
TEST(SumPartials, SinglePartialsMoveStraightIntoTheOutput) {
  Reduction remote({1});
  const BlockValueId far = remote.output(2, 0, 16);
  ASSERT_TRUE(remote.run(mid::ReductionStaging::Complete).has_value());
  EXPECT_EQ(kinds(remote.region), "E");
  EXPECT_EQ(remote.builder.exchange_phases[0].transfers[0].destinations[0], (ShardView{far, {extent(0, 0, 16)}}));
  EXPECT_TRUE(remote.builder.kernel_runs.empty());

  Reduction local({2});
  local.output(2, 0, 16);
  ASSERT_TRUE(local.run(mid::ReductionStaging::Complete).has_value());
  EXPECT_EQ(kinds(local.region), "C");
}

// Three streamed partials give two rounds, and both outputs share them. Each output owns three
// buffers and two kernels. Both outputs find a local partial, so there are two seeding copies and
// two final copies.
TEST(SumPartials, TwoOutputShardsShareTheRounds) {
  Reduction r({0, 1, 2});
  r.output(0, 0, 8);
  r.output(1, 8, 16);
  ASSERT_TRUE(r.run(mid::ReductionStaging::Streamed).has_value());
  EXPECT_EQ(r.builder.exchange_phases.size(), 2u);
  EXPECT_EQ(r.builder.kernel_runs.size(), 4u);
  EXPECT_EQ(r.builder.values.size(), 3u + 2u + 6u);
  EXPECT_EQ(kinds(r.region), "ECCKKEKKCC");
}

// 12 elements is not a multiple of 8. A single output covering 8 of 16 elements leaves the group
// uncovered, and because the checks come first the region stays empty. An empty group is rejected
// outright.
TEST(SumPartials, RegionsMustBeWholeMultiplesOfEightAndCoveredOnce) {
  Reduction twelve({0, 1}, 12);
  twelve.output(0, 0, 12);
  EXPECT_EQ(twelve.run(mid::ReductionStaging::Complete).error(), ExpansionError::InvalidOperatorPlan{});
  Reduction partial({0, 1});
  partial.output(0, 0, 8);
  EXPECT_EQ(partial.run(mid::ReductionStaging::Complete).error(), ExpansionError::InvalidOperatorPlan{});
  EXPECT_TRUE(partial.region.empty());
  TileGraphBuilder builder(1, 0);
  BlockRegion region;
  EXPECT_EQ(builder.append_sum_partials({{}}, {}, mid::ReductionStaging::Complete, {}, region).error(),
            ExpansionError::InvalidOperatorPlan{});
}

}  // namespace
}  // namespace txu_codegen::low::expand
