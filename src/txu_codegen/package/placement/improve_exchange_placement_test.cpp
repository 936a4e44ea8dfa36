// The exchange-aware placement search: execution counts through repeats, the baseline kept when
// there is nothing to improve, and the choice and acceptance of a candidate offset with a fake row
// layout.
#include "txu_codegen/package/placement/improve_exchange_placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/low/testing/placed_graph.hpp"
#include "txu_codegen/package/finalist_selection.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "txu_codegen/package/tile_numbering.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "txu_codegen/place/testing/placement_checker.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package::placement {
namespace {

using low::TileWork;
using ::testing::ElementsAre;

// Tile 0 only runs repeat 0, whose body runs phase 1, so phase 1 counts 10 and phase 0 stays 0.
// Tile 1 runs phase 0 once directly and then repeat 1 (count 4, same body), giving {1, 4}.
TEST(ExchangePlacement, CountsExchangesThroughRepeats) {
  low::testing::PlacedGraph placed;
  placed.graph.exchange_phases.resize(2);
  low::LowProgram program = placed.program();
  low::RepeatRun ten;
  ten.count = 10;
  ten.body.work = {TileWork::exchange({1})};
  // A copy of `ten` with only the count changed, so both repeats run the same body: an exchange of
  // phase 1.
  low::RepeatRun four = ten;
  four.count = 4;
  program.repeat_runs = {ten, four};
  // Each entry is a work list followed by its tile index; the two tiles reach the repeats by index
  // into `repeat_runs`.
  program.tiles = {{{TileWork::repeat(0)}, 0}, {{TileWork::exchange({0}), TileWork::repeat(1)}, 1}};

  std::vector<std::uint64_t> first(2, 0);
  count_exchanges(program, program.tiles[0], 1, first);
  EXPECT_THAT(first, ElementsAre(0u, 10u));
  std::vector<std::uint64_t> second(2, 0);
  count_exchanges(program, program.tiles[1], 1, second);
  EXPECT_THAT(second, ElementsAre(1u, 4u));

  std::vector<std::uint64_t> saturated(2, 0);
  // With a multiplier of UINT64_MAX / 5, ten iterations need twice the 64-bit range; the count
  // must stop at UINT64_MAX rather than wrap to a small number.
  count_exchanges(program, program.tiles[0], UINT64_MAX / 5, saturated);
  EXPECT_EQ(saturated[1], UINT64_MAX);
}

// With no exchange phases there is nothing to score. The baseline comes back unchanged and the row
// layout is never asked for, even with a row capacity of 0 that no laid-out candidate could fit.
TEST(ExchangePlacement, NoExchangePhasesKeepTheBaseline) {
  low::testing::PlacedGraph placed;
  auto const value = placed.add_value(1, {4});
  placed.add_block(value, 0, {{0, 0, 4, 4}}, 0x60000);
  placed.graph.tile_count = 1;
  low::LowProgram const program = placed.program();
  PlacedExchanges baseline;
  baseline.placement.addresses = placed.addresses;
  bool laid_out = false;
  // Any call to this layout sets `laid_out`, so the later checks prove no candidate reached the
  // row-fit stage.
  RowTableBytes const rows = [&](std::span<const exchange::PhysicalExchangePhase>, std::uint16_t,
                                 std::uint16_t) -> std::expected<std::uint32_t, tile::TileLoweringError> {
    laid_out = true;
    return 0;
  };
  std::vector<place::AddressRange> const ranges = {{0x586E0, 0x80000}};
  auto const chosen =
      improve_exchange_placement(program, ranges, txu_exchange::Topology::t1472(), baseline, 0,
                                 exchange::reuse::ExchangeScheduleCache{}, zelvor::WorkerPool::shared_default(), rows);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->placement, baseline.placement);
  EXPECT_FALSE(laid_out);

  // Phases without traffic score 0: no offset is tried.
  placed.graph.exchange_phases.resize(1);
  // One phase now exists but carries no traffic, so every offset would also score 0 and none
  // scores below the baseline.
  low::LowProgram const quiet = placed.program();
  // Package events are captured at debug level and everything else is off. An empty capture shows
  // that no offset was scored and no finalist was evaluated.
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  auto const kept =
      improve_exchange_placement(quiet, ranges, txu_exchange::Topology::t1472(), baseline, 0,
                                 exchange::reuse::ExchangeScheduleCache{}, zelvor::WorkerPool::shared_default(), rows);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->placement, baseline.placement);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(laid_out);
}

using low::graph::BlockValueId;
using mid::layout::MemoryClass;
using place::testing::LowProgramBuilder;

// The fixture's program tile count, which the search must pass on as `scheduled_tiles`.
constexpr std::uint16_t fixture_tiles = 6;
std::vector<place::AddressRange> const standard = {{place::standard_floor, place::standard_ceiling}};

// A row layout that gives every tile `bytes` and counts its calls.
struct FakeRows {
  std::uint32_t bytes = 0;
  // Atomic because the layout may be called from pool workers at the same time.
  std::atomic<std::size_t> calls = 0;
  // Holds the last `scheduled_tiles` seen. Every call in these tests passes the same value, so the
  // last is enough.
  std::atomic<std::uint16_t> scheduled = 0;

  // The returned function captures `this`, so this FakeRows must outlive every use of it.
  RowTableBytes layout() {
    return [this](std::span<const exchange::PhysicalExchangePhase>, std::uint16_t,
                  std::uint16_t scheduled_tiles) -> std::expected<std::uint32_t, tile::TileLoweringError> {
      ++calls;
      scheduled = scheduled_tiles;
      return bytes;
    };
  }
};

// The fields of the one "evaluated exchange placement finalist" event, or none.
std::optional<zelvor::log::CapturedEvent> evaluation(const zelvor::log::Capture& capture) {
  // Returns the last matching event. A second match also fails the test through the EXPECT, so a
  // finalist evaluated twice cannot pass unnoticed.
  std::optional<zelvor::log::CapturedEvent> found;
  for (const zelvor::log::CapturedEvent& event : capture.events()) {
    if (event.message != "evaluated exchange placement finalist") continue;
    EXPECT_FALSE(found) << "evaluated twice";
    found = event;
  }
  return found;
}

// The offsets of the "scored exchange placement" events, in the order they were logged.
std::vector<std::string> scored(const zelvor::log::Capture& capture) {
  std::vector<std::string> offsets;
  for (const zelvor::log::CapturedEvent& event : capture.events()) {
    if (event.message == "scored exchange placement") offsets.push_back(event.field("offset"));
  }
  return offsets;
}

// Six tiles; tiles 0 and 3 each send from one interleaved tensor and receive into another in one
// phase, from and to standard tensors of their neighbours. Tile 0 sends and receives 4 KiB: the two
// share an interleaved element at every offset but 28672. Tile 3 sends 8 KiB and receives 2 KiB:
// they part only at offset 24576. Both conflicts weigh 2^24, so the baseline scores 2^25 and the two
// offsets 2^24 each.
struct TwoConflicts {
  LowProgramBuilder builder{fixture_tiles};
  BlockValueId send0, receive0, send3, receive3;
  std::vector<BlockValueId> all;

  TwoConflicts() {
    send0 = builder.block(0, 0x1000, MemoryClass::Txu21Interleaved);
    receive0 = builder.block(0, 0x1000, MemoryClass::Txu21Interleaved);
    send3 = builder.block(3, 0x2000, MemoryClass::Txu21Interleaved);
    receive3 = builder.block(3, 0x800, MemoryClass::Txu21Interleaved);
    BlockValueId const sink1 = builder.block(1, 0x1000);
    BlockValueId const source2 = builder.block(2, 0x1000);
    BlockValueId const sink4 = builder.block(4, 0x2000);
    BlockValueId const source5 = builder.block(5, 0x800);
    all = {send0, receive0, send3, receive3, sink1, source2, sink4, source5};
    // Each entry pairs a source with its destinations: send0 to sink1, source2 into receive0,
    // send3 to sink4 and source5 into receive3. All four transfers fall in this one phase.
    phase = builder.exchange({{send0, {sink1}}, {source2, {receive0}}, {send3, {sink4}}, {source5, {receive3}}});
  }

  // Assigned in the constructor body after the blocks exist, since the exchange refers to their
  // ids.
  low::TileWork phase;
};

// The baseline of the package build: offset 0 and its lowering into `cache`.
PlacedExchanges baseline_of(const low::LowProgram& program, const txu_exchange::Topology& topology,
                            exchange::reuse::ExchangeScheduleCache& cache) {
  // The baseline is placed and lowered into the caller's cache, so a test can snapshot that cache
  // and check that the search only reads it.
  auto placement = place::place_with_offset(program, standard, 0, zelvor::WorkerPool::shared_default());
  EXPECT_TRUE(placement) << placement.error().message();
  auto lowered = exchange::lower_exchanges_cached(program, *placement, topology, false, cache,
                                                  zelvor::WorkerPool::shared_default());
  EXPECT_TRUE(lowered) << lowered.error().message();
  return {std::move(*placement), std::move(*lowered)};
}

TEST(ExchangePlacement, EqualScoresLowerTheSmallerOffsetAcceptedOnlyWhenItsRowsFit) {
  TwoConflicts fixture;
  fixture.builder.add_everywhere(fixture.phase);
  low::LowProgram const program = fixture.builder.build();
  auto const topology = execution_topology(fixture_tiles);
  ASSERT_TRUE(topology);
  exchange::reuse::ExchangeScheduleCache cache;
  PlacedExchanges const baseline = baseline_of(program, *topology, cache);
  // At offset 0, send0 begins at 0x80000. The accepted case below checks how far the candidate
  // moves it.
  ASSERT_EQ(baseline.placement.addresses.at(fixture.send0), 0x80000u);
  // Snapshot of the cache contents, compared after each search to show it was not extended.
  auto const recipes = cache.recipes();

  struct Case {
    std::uint32_t rows, capacity;
    bool accepted;
  };
  // Row fit is inclusive: 200 bytes fit a capacity of 200, and 201 do not. With capacity 0, even 4
  // bytes are rejected. Rejection keeps the baseline even though the candidate scores lower.
  for (auto const [rows, capacity, accepted] : {Case{200, 200, true}, Case{201, 200, false}, Case{4, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << rows << " row bytes, capacity " << capacity);
    FakeRows fake{rows};
    zelvor::log::Capture const capture("txu_codegen::package=debug,off");
    auto const chosen = improve_exchange_placement(program, standard, *topology, baseline, capacity, cache,
                                                   zelvor::WorkerPool::shared_default(), fake.layout());
    ASSERT_TRUE(chosen) << chosen.error().message();
    // The offsets are placed side by side, but logged in the order they are tried.
    EXPECT_EQ(scored(capture), (std::vector<std::string>{"4096", "8192", "12288", "16384", "20480", "24576", "28672"}));
    auto const event = evaluation(capture);
    ASSERT_TRUE(event);
    // Offsets 24576 and 28672 each clear one of the two 2^24 conflicts, so both score 2^24 =
    // 16777216. The others keep both conflicts and score 2^25 = 33554432, no lower than the
    // baseline. The tie goes to the smaller offset, 24576.
    EXPECT_EQ(event->field("offset"), "24576");
    EXPECT_EQ(event->field("baseline_score"), "33554432");
    EXPECT_EQ(event->field("score"), "16777216");
    EXPECT_EQ(event->field("row_bytes"), std::to_string(rows));
    EXPECT_EQ(event->field("accepted"), accepted ? "true" : "false");
    // Every T1472 tile is laid out, with the program's tile count.
    EXPECT_EQ(fake.calls, 1472u);
    EXPECT_EQ(fake.scheduled, fixture_tiles);
    // The finalist's cache is read, never added to.
    EXPECT_EQ(cache.recipes(), recipes);
    if (!accepted) {
      EXPECT_EQ(chosen->placement, baseline.placement);
      EXPECT_EQ(chosen->exchanges, baseline.exchanges);
      continue;
    }
    // Offset 24576 moves tile 3's receive into the next element, and the candidate is faster.
    EXPECT_EQ(chosen->placement.addresses.at(fixture.send0), 0x86000u);
    EXPECT_EQ(chosen->placement.addresses.at(fixture.receive3), 0x88000u);
    EXPECT_LT(std::stoull(event->field("candidate_cycles")), std::stoull(event->field("baseline_cycles")));
    // Lowering the chosen placement again with an empty cache must give the same phases. This
    // shows the copied-cache lowering matches an uncached one.
    exchange::reuse::ExchangeScheduleCache fresh;
    auto const relowered = exchange::lower_exchanges_cached(program, chosen->placement, *topology, false, fresh,
                                                            zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(relowered);
    EXPECT_EQ(chosen->exchanges.phases, relowered->phases);
  }
}

// A phase's execution count is the largest number of runs on any single tile, not the sum across
// tiles. Here that is 10, not 10 + 4 + 4.
TEST(ExchangePlacement, ExecutionsAreTheMostRunsOfAnyTile) {
  // The phase runs 10 times on tile 0 (inside a repeat), 4 times on tile 1, once elsewhere: the
  // cycles count it 10 times.
  TwoConflicts fixture;
  low::RepeatRun ten;
  ten.count = 10;
  ten.body.work = {fixture.phase};
  low::RepeatRun four = ten;
  four.count = 4;
  // Tile 0 runs the phase only inside a 10-iteration repeat and tile 1 inside a 4-iteration
  // repeat. Tiles 2 to 5 run it once each.
  fixture.builder.add(0, fixture.builder.repeat(ten));
  fixture.builder.add(1, fixture.builder.repeat(four));
  for (std::uint16_t t = 2; t < fixture_tiles; ++t) fixture.builder.add(t, fixture.phase);
  low::LowProgram const program = fixture.builder.build();
  auto const topology = execution_topology(fixture_tiles);
  ASSERT_TRUE(topology);
  exchange::reuse::ExchangeScheduleCache cache;
  PlacedExchanges const baseline = baseline_of(program, *topology, cache);
  ASSERT_EQ(baseline.exchanges.phases.size(), 1u);

  FakeRows fake{8};
  // Info level is enough for the evaluation event; the per-offset debug events are not needed
  // here.
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const chosen = improve_exchange_placement(program, standard, *topology, baseline, 8, cache,
                                                 zelvor::WorkerPool::shared_default(), fake.layout());
  ASSERT_TRUE(chosen) << chosen.error().message();
  auto const event = evaluation(capture);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("accepted"), "true");
  // Both cycle counts are the single phase's horizon times 10, the most runs of any tile.
  EXPECT_EQ(event->field("baseline_cycles"), std::to_string(10u * baseline.exchanges.phases[0].horizon));
  ASSERT_EQ(chosen->exchanges.phases.size(), 1u);
  EXPECT_EQ(event->field("candidate_cycles"), std::to_string(10u * chosen->exchanges.phases[0].horizon));
}

// Scores alone do not decide. With no tile running the phase, both placements take 0 cycles, and
// "not strictly faster" rejects the candidate.
TEST(ExchangePlacement, LowerScoreWithEqualCyclesIsNotAccepted) {
  // No tile runs the phase: both placements take 0 exchange cycles, although the candidate scores
  // lower. The tensors are live as program inputs.
  TwoConflicts fixture;
  // Marking every tensor as a program input keeps them live, so they are still placed and scored
  // without any tile work.
  fixture.builder.input(fixture.all);
  low::LowProgram const program = fixture.builder.build();
  auto const topology = execution_topology(fixture_tiles);
  ASSERT_TRUE(topology);
  exchange::reuse::ExchangeScheduleCache cache;
  PlacedExchanges const baseline = baseline_of(program, *topology, cache);

  FakeRows fake{8};
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  // 8 row bytes fit the capacity of 1024, so the rejection can only come from the equal cycle
  // counts.
  auto const chosen = improve_exchange_placement(program, standard, *topology, baseline, 1024, cache,
                                                 zelvor::WorkerPool::shared_default(), fake.layout());
  ASSERT_TRUE(chosen) << chosen.error().message();
  auto const event = evaluation(capture);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("score"), "16777216");
  EXPECT_EQ(event->field("baseline_cycles"), "0");
  EXPECT_EQ(event->field("candidate_cycles"), "0");
  EXPECT_EQ(event->field("accepted"), "false");
  EXPECT_EQ(chosen->placement, baseline.placement);
}

// No offset can be placed, so nothing is scored, nothing is evaluated and no row layout runs.
TEST(ExchangePlacement, EveryOffsetOutOfMemoryKeepsTheBaseline) {
  // Tile 0's interleaved tensors fill interleaved memory up to its last whole element: any offset
  // pushes them past its end.
  LowProgramBuilder builder(4);
  // 0x5F000 + 0x800 bytes on tile 0 reach the last whole interleaved element, so shifting them by
  // any tried offset overruns the interleaved memory.
  BlockValueId const send = builder.block(0, 0x5F000, MemoryClass::Txu21Interleaved);
  BlockValueId const receive = builder.block(0, 0x800, MemoryClass::Txu21Interleaved);
  BlockValueId const sink = builder.block(1, 0x5F000, MemoryClass::Txu21Interleaved);
  builder.add_everywhere(builder.exchange({{send, {sink}}, {builder.block(2, 0x800), {receive}}}));
  low::LowProgram const program = builder.build();
  auto const topology = execution_topology(4);
  ASSERT_TRUE(topology);
  exchange::reuse::ExchangeScheduleCache cache;
  PlacedExchanges const baseline = baseline_of(program, *topology, cache);

  FakeRows fake{8};
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  auto const chosen = improve_exchange_placement(program, standard, *topology, baseline, 1024, cache,
                                                 zelvor::WorkerPool::shared_default(), fake.layout());
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->placement, baseline.placement);
  EXPECT_TRUE(scored(capture).empty());
  EXPECT_FALSE(evaluation(capture));
  EXPECT_EQ(fake.calls, 0u);
}

// Runs the full search, with the default row layout, on a real finalist. The result must not
// depend on the number of worker threads, and an accepted placement must pass the placement
// checker at its offset.
TEST(ExchangePlacement, MlpFinalistChoiceIsSoundAndIndependentOfWorkers) {
  auto const workload = testing::mlp_smoke(64);
  auto const finalists = testing::plan_finalists(workload.graph, workload.config);
  ASSERT_TRUE(finalists) << finalists.error().message();
  auto const projected = project_finalist(finalists->front(), false);
  ASSERT_TRUE(projected) << projected.error().message();
  const low::LowProgram& program = *projected;
  auto const topology = execution_topology(64);
  ASSERT_TRUE(topology);

  struct Choice {
    PlacedExchanges chosen;
    std::optional<zelvor::log::CapturedEvent> event;
  };
  // Each run starts from a fresh cache and baseline, so the two runs share no state beyond the
  // program and topology.
  auto const choose = [&] {
    exchange::reuse::ExchangeScheduleCache cache;
    PlacedExchanges baseline = baseline_of(program, *topology, cache);
    zelvor::log::Capture const capture("txu_codegen::package=info,off");
    auto chosen = improve_exchange_placement(program, standard, *topology, std::move(baseline), 0x4000, cache,
                                             zelvor::WorkerPool::shared_default());
    EXPECT_TRUE(chosen) << chosen.error().message();
    return Choice{chosen ? std::move(*chosen) : PlacedExchanges{}, evaluation(capture)};
  };
  Choice const parallel = choose();
  Choice single;
  {
    // Limits TBB to one thread for this scope, so `single` is computed serially and can be
    // compared with the parallel run.
    tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
    single = choose();
  }
  EXPECT_EQ(parallel.chosen.placement, single.chosen.placement);
  EXPECT_EQ(parallel.chosen.exchanges, single.chosen.exchanges);

  // A moved placement is chosen, so the checker sees the candidate's offset at work.
  ASSERT_TRUE(parallel.event);
  ASSERT_EQ(parallel.event->field("accepted"), "true");
  auto const offset = static_cast<std::uint32_t>(std::stoul(parallel.event->field("offset")));
  EXPECT_GT(offset, 0u);
  EXPECT_EQ(single.event->field("offset"), parallel.event->field("offset"));
  // The checker is given the accepted offset, which is above 0 by the assertions above.
  place::testing::check_placement(program, parallel.chosen.placement, offset);
}

}  // namespace
}  // namespace txu_codegen::package::placement
