/*
 * Tests the exchange lowering driver end to end, on programs built with LowProgramBuilder over the
 * 64-tile first_tiles topology. They cover empty phases, the large-phase and identical-destination
 * events, repeat row patches and their address checks, independence from the worker count, recipe
 * caching, and event order when phases fail. Fixture places every block by hand at the next free
 * 8-byte-aligned address of its tile, starting at 0x60000, so tests can predict addresses. A block
 * made through builder.block directly is left unplaced, which is how a preparation failure is
 * provoked.
 */
#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using txu_codegen::exchange::testing::first_tiles;

using low::graph::BlockValueId;
using place::testing::LowProgramBuilder;

// A program builder with a hand-made placement: every block gets the next free address of its
// tile.
struct Fixture {
  LowProgramBuilder builder{64};
  place::Placement placement;
  // Each of the 64 tiles keeps its own next free address.
  std::vector<std::uint32_t> next = std::vector<std::uint32_t>(64, 0x60000);

  BlockValueId block(std::uint16_t tile, std::uint32_t bytes) {
    BlockValueId const id = builder.block(tile, bytes);
    placement.addresses[id] = next[tile];
    // Sizes round up to 8 bytes: a 4-byte block moves next by 8, a 64-byte block by 64.
    next[tile] += (bytes + 7) / 8 * 8;
    return id;
  }
  std::expected<LoweredExchanges, ExchangeLoweringError> lower(bool diagnostics = false) {
    // A fresh cache on each call, so nothing is reused between lowerings.
    reuse::ExchangeScheduleCache cache;
    return lower_exchanges_cached(builder.build(), placement, first_tiles(64), diagnostics, cache,
                                  zelvor::WorkerPool::shared_default());
  }
};

// The messages of the captured events, in capture order.
std::vector<std::string> messages(const zelvor::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.message);
  return out;
}

TEST(LowerExchanges, EmptyPhase) {
  Fixture f;
  f.builder.add_everywhere(f.builder.exchange({}));
  auto const lowered = f.lower();
  ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
  ASSERT_EQ(lowered->phases.size(), 1u);
  const PhysicalExchangePhase& phase = lowered->phases[0];
  // Every tile is inactive: its row is the single inactive word, with no activities and no
  // patches.
  EXPECT_EQ(phase.rows, std::vector<std::vector<std::uint32_t>>(64, inactive_exchange_program()));
  EXPECT_TRUE(std::ranges::none_of(phase.active, [](bool a) { return a; }));
  EXPECT_TRUE(std::ranges::all_of(phase.activities, [](const auto& a) { return a.empty(); }));
  EXPECT_TRUE(std::ranges::all_of(phase.row_patches, [](const auto& p) { return p.empty(); }));
  EXPECT_EQ(lowered->snapshot.schema_version, 3u);
  EXPECT_EQ(lowered->snapshot.tile_count, 64);
  ASSERT_EQ(lowered->snapshot.phases.size(), 1u);
  EXPECT_TRUE(lowered->snapshot.phases[0].transfers.empty());
  EXPECT_EQ(inactive_exchange_program(), std::vector<std::uint32_t>{0x43A00000});
}

TEST(LowerExchanges, LargeAndIdenticalDestinationEvents) {
  // 1000 transfers sit at large_phase and log nothing; 1001 are above it and log the three large
  // events. Every target is a fresh block, so no two destinations are identical.
  for (std::size_t const count : {std::size_t{1000}, std::size_t{1001}}) {
    Fixture f;
    std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> transfers;
    for (std::size_t i = 0; i < count; ++i) {
      auto const source = static_cast<std::uint16_t>(i % 64);
      // Example: i = 9 gives source 9 and target (63 + 1) % 64 = 0.
      auto const target = static_cast<std::uint16_t>((i * 7 + 1) % 64 == source ? (source + 1) % 64 : (i * 7 + 1) % 64);
      transfers.push_back({f.block(source, 4), {f.block(target, 4)}});
    }
    f.builder.add_everywhere(f.builder.exchange(transfers));
    zelvor::log::Capture capture("txu_codegen::exchange=info");
    auto const lowered = f.lower();
    ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
    std::vector<std::string> const seen = messages(capture);
    std::vector<std::string> const large = {"prepared large physical exchange phase",
                                            "optimized physical exchange schedule",
                                            "finished large physical exchange phase"};
    EXPECT_EQ(seen, count > 1000 ? large : std::vector<std::string>{}) << count;
  }

  // Two transfers to one tile and address with one word count count as identical; with
  // different word counts they do not.
  for (bool const same_words : {true, false}) {
    Fixture f;
    BlockValueId const target = f.block(5, 8);
    f.builder.value(target).origin = low::graph::BlockOrigin::scratch();
    BlockValueId const a = f.block(1, 8);
    BlockValueId const b = f.block(2, same_words ? 8 : 4);
    low::graph::ShardView narrow = LowProgramBuilder::view(f.builder.value(target));
    // When the word counts must differ, the destination view ends at 4 bytes, so b sends fewer
    // words than a to the same tile and address.
    narrow.extents[0].logical_end = narrow.extents[0].physical_end = same_words ? 8 : 4;
    low::graph::ExchangePhase phase;
    phase.transfers = {
        {LowProgramBuilder::view(f.builder.value(a)), {LowProgramBuilder::view(f.builder.value(target))}},
        {LowProgramBuilder::view(f.builder.value(b)), {narrow}}};
    zelvor::log::Capture capture("txu_codegen::exchange=info");
    auto program = f.builder.build();
    // The phase is set by hand on a copy of the built graph, and every tile's work is replaced by
    // that one exchange.
    auto graph = std::make_shared<low::graph::TileGraph>(*program.graph);
    phase.id = {0};
    graph->exchange_phases = {phase};
    program.graph = graph;
    for (auto& list : program.tiles) list.work = {low::TileWork::exchange({0})};
    reuse::ExchangeScheduleCache cache;
    auto const lowered = lower_exchanges_cached(program, f.placement, first_tiles(64), false, cache,
                                                zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
    auto const events = capture.events();
    if (same_words) {
      // Two transfers are not a large phase, so only the prepared event appears, with the count 2.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("maximum_identical_destinations"), "2");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// A repeat body argument read in a phase: two iterations, placed at `second` for the second.
struct RepeatFixture : Fixture {
  BlockValueId argument;
  std::vector<BlockValueId> blocks;

  // argument takes blocks[0]'s address, so the row is built for the first iteration. blocks[1] is
  // placed at second, the address the second iteration's patch word must carry.
  explicit RepeatFixture(std::uint32_t second) {
    blocks = {block(0, 64), block(0, 64)};
    argument = builder.block(0, 64);
    placement.addresses[argument] = placement.addresses[blocks[0]];
    placement.addresses[blocks[1]] = second;
    low::RepeatRun run;
    run.iterated.push_back({blocks, argument, 64, 0});
    builder.add(0, builder.repeat(run));
    BlockValueId const target = block(3, 64);
    builder.add_everywhere(builder.exchange({{argument, {target}}}));
  }
};

TEST(LowerExchanges, RepeatRowPatchesAndSafety) {
  RepeatFixture f(0x61000);
  {
    zelvor::log::Capture capture("txu_codegen::exchange=info");
    auto const lowered = f.lower(true);
    ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
    // Tile 0 is the sender, and its one send reads the argument, so there is one patch.
    const auto& patches = lowered->phases[0].row_patches[0];
    ASSERT_EQ(patches.size(), 1u);
    std::uint32_t const word = lowered->phases[0].rows[0][patches[0].word_index];
    EXPECT_EQ(patches[0].words.front(), word);
    // Word 1 is the second iteration; the test reads its field as 0x61000 / 4 = 0x18400.
    EXPECT_EQ((patches[0].words[1] >> 3) & 0x3FFFF, 0x61000u / 4);
    auto const events = capture.events();
    // With diagnostics, the repeat-safety comparison (2 iterations) comes first, then the
    // scheduler diagnostics. A single transfer is not large, so no other event appears.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "compared repeat-safe exchange schedule with first-iteration-only baseline");
    EXPECT_EQ(events[0].field("repeat_iterations"), "2");
    EXPECT_EQ(events[1].message, "exchange scheduler diagnostics");
  }
  {
    zelvor::log::Capture quiet("txu_codegen::exchange=info");
    // Without diagnostics, a small phase logs nothing.
    ASSERT_TRUE(f.lower(false));
    EXPECT_TRUE(quiet.events().empty());
  }

  // 0x61002 is not a multiple of 4, and 0x100000 must be refused as well; each error carries the
  // computed address.
  for (std::uint32_t const bad : {0x61002u, 0x100000u}) {
    RepeatFixture g(bad);
    auto const refused = g.lower();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Address{bad}});
  }
}

TEST(CheckedRepeatIterations, EqualListsOnlyAreShared) {
  LowProgramBuilder b(2);
  BlockValueId const argument = b.block(0, 8);
  std::vector<BlockValueId> const blocks = {b.block(0, 8), b.block(0, 8)};
  low::RepeatRun run;
  run.iterated.push_back({blocks, argument, 8, 0});
  // Two runs with the same list share the argument, and a third run with the list reversed is
  // refused.
  b.repeat(run);
  b.repeat(run);
  EXPECT_TRUE(checked_repeat_iterations(b.build()));
  run.iterated[0].blocks = {blocks[1], blocks[0]};
  b.repeat(run);
  auto const refused = checked_repeat_iterations(b.build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExchangeLoweringError::IncompatibleRepeatRows{});
}

// Tile 0 sends twice; the send appended second fills the gap before the first, so the row holds
// the sends in the other order than the appends. Each patch must follow its own send.
TEST(RowPatches, FollowTheSendsInRowOrder) {
  txu_exchange::Topology const topology = first_tiles(64);
  BlockValueId const first_argument{1};
  BlockValueId const second_argument{2};
  RepeatIterations const iterations = {{first_argument, {{10}, {11}}}, {second_argument, {{20}, {21}}}};
  place::Placement placement;
  placement.addresses = {{{10}, 0x70000}, {{11}, 0x71000}, {{20}, 0x72000}, {{21}, 0x73000}};
  auto const transfer = [](std::uint16_t source, std::uint16_t destination, std::uint32_t words, std::uint32_t from,
                           BlockValueId shard) {
    PendingTransfer t;
    t.source = source;
    t.destinations = {{destination, 0x60000}};
    t.words = words;
    t.source_addresses = {from};
    t.source_shard = shard;
    t.refresh_source_elements();
    return t;
  };
  // Tile 5's 1000-word transfer keeps tile 1 busy, so tile 0's send to tile 1 starts after its
  // send to tile 2, even though it is appended before it.
  std::vector<PendingTransfer> const transfers = {
      transfer(5, 1, 1000, 0x7C000, {99}),            // keeps tile 1 receiving
      transfer(0, 1, 16, 0x70000, first_argument),    // waits for tile 1
      transfer(0, 2, 16, 0x72000, second_argument)};  // appended last, sent first
  ReceiveConfiguration receive;
  receive.receive_counts.assign(64, 0);
  receive.preset_addresses.assign(64, 0);
  auto const schedule = materialize_schedule_order(topology, transfers, receive, 64, std::vector<std::size_t>{0, 1, 2},
                                                   false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(schedule) << zelvor::debug_string(schedule.error());
  // Appended in order 0, 1, 2; this checks that transfer 2 really started first.
  ASSERT_LT(schedule->timings[2]->start, schedule->timings[1]->start);
  auto const finished = schedule->builder.finish();
  ASSERT_TRUE(finished);
  const std::vector<std::uint32_t>& row = *finished->programs[0];
  // sent_chunks[0] is in append order (first_argument, then second_argument), while the row holds
  // the second argument's send first.
  auto const patches = row_patches(row, schedule->sent_chunks[0], schedule->activities[0], iterations, placement);
  ASSERT_TRUE(patches) << zelvor::debug_string(patches.error());
  ASSERT_EQ(patches->size(), 2u);
  // Row order: the send of the second argument first.
  EXPECT_EQ(((*patches)[0].words[1] >> 3) & 0x3FFFF, 0x73000u / 4);
  // The second iteration of first_argument is placed at 0x71000.
  EXPECT_EQ(((*patches)[1].words[1] >> 3) & 0x3FFFF, 0x71000u / 4);
}

TEST(LowerExchanges, WorkerCountDoesNotMatter) {
  Fixture f;
  std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> transfers;
  for (std::uint16_t i = 0; i < 120; ++i) {
    auto const source = static_cast<std::uint16_t>(i % 64);
    // Block sizes cycle from 16 to 48 bytes, so the transfers differ in length.
    transfers.push_back({f.block(source, 16 + 4 * (i % 9)),
                         {f.block(static_cast<std::uint16_t>((source + 3) % 64), 16 + 4 * (i % 9))}});
  }
  f.builder.add_everywhere(f.builder.exchange(transfers));
  auto one = zelvor::WorkerPool::create(1, [](std::size_t) { return std::string("lower-1"); });
  auto eight = zelvor::WorkerPool::create(8, [](std::size_t i) { return "lower-" + std::to_string(i); });
  ASSERT_TRUE(one && eight);
  low::LowProgram const program = f.builder.build();
  reuse::ExchangeScheduleCache a;
  reuse::ExchangeScheduleCache b;
  auto const serial = lower_exchanges_cached(program, f.placement, first_tiles(64), false, a, **one);
  auto const parallel = lower_exchanges_cached(program, f.placement, first_tiles(64), false, b, **eight);
  ASSERT_TRUE(serial && parallel);
  // The lowering with 1 worker and the one with 8 workers must be equal in every field.
  EXPECT_TRUE(*serial == *parallel);
  for (const auto& row : serial->phases[0].rows) {
    auto const decoded = txu_exchange::diagnostic::diagnose_plan_program(row, std::nullopt);
    ASSERT_TRUE(decoded);
  }
  // The snapshot reads back into the same pending transfers.
  auto const back = read_snapshot_json(write_snapshot_json(serial->snapshot));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, serial->snapshot);
  EXPECT_TRUE(pending_from_problem(back->phases[0], 64));
  // A second lowering with the same cache reuses the phase.
  zelvor::log::Capture capture("txu_codegen::exchange::reuse=info");
  ASSERT_TRUE(lower_exchanges_cached(program, f.placement, first_tiles(64), false, a, **one));
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"reused exchange optimization after validating relocated rows"});
}

// Phases of different shapes (point-to-point, multicast, many small pieces into one tile) are
// lowered side by side: the result and the recorded recipes are those of lowering the phases one
// by one through the cache, whatever the worker count.
TEST(LowerExchanges, PhasesSideBySideAsOneByOne) {
  Fixture f;
  for (std::uint16_t shape = 0; shape < 3; ++shape) {
    std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> transfers;
    for (std::uint16_t i = 0; i < 40; ++i) {
      auto const source = static_cast<std::uint16_t>((i * 7 + shape) % 64);
      std::uint32_t const bytes = shape == 2 ? 128 : 64 + 16 * (i % 5);
      std::vector<BlockValueId> destinations;
      std::uint16_t const fan_out = shape == 1 ? 3 : 1;
      for (std::uint16_t d = 1; d <= fan_out; ++d) {
        // In shape 2, every source sends to tile 5, or to tile 6 when the source is tile 5 itself.
        auto const tile = static_cast<std::uint16_t>(shape == 2 ? (source == 5 ? 6 : 5) : (source + 11 * d) % 64);
        destinations.push_back(f.block(tile, bytes));
      }
      transfers.push_back({f.block(source, bytes), destinations});
    }
    f.builder.add_everywhere(f.builder.exchange(transfers));
  }
  low::LowProgram const program = f.builder.build();
  ASSERT_EQ(program.graph->exchange_phases.size(), 3u);

  // One by one through the cache's own entry, as the phases were lowered before.
  reuse::ExchangeScheduleCache one_by_one;
  std::vector<std::vector<std::vector<std::uint32_t>>> expected_rows;
  for (const low::graph::ExchangePhase& phase : program.graph->exchange_phases) {
    // The same preparation phase_transfers makes, done serially and with no repeat iterations.
    std::vector<PendingTransfer> pending;
    for (const low::graph::LogicalExchange& exchange : phase.transfers) {
      auto prepared = prepare_transfer(program.graph->values, f.placement, exchange);
      ASSERT_TRUE(prepared);
      pending.insert(pending.end(), prepared->begin(), prepared->end());
    }
    pending = coalesce_pending_transfers(std::move(pending));
    ASSERT_TRUE(attach_repeat_source_addresses(pending, {}, f.placement));
    auto const scheduled =
        one_by_one.select(phase.id, first_tiles(64), std::move(pending), 64, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(scheduled);
    auto const finished = scheduled->schedule.builder.finish();
    ASSERT_TRUE(finished);
    std::vector<std::vector<std::uint32_t>> rows;
    for (const auto& row : finished->programs) rows.push_back(row.value_or(inactive_exchange_program()));
    expected_rows.push_back(std::move(rows));
  }

  // The results are compared for 1, 3 and 8 workers.
  for (std::size_t const workers : {1u, 3u, 8u}) {
    auto pool = zelvor::WorkerPool::create(workers, nullptr);
    ASSERT_TRUE(pool);
    reuse::ExchangeScheduleCache cache;
    auto const lowered = lower_exchanges_cached(program, f.placement, first_tiles(64), false, cache, **pool);
    ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
    ASSERT_EQ(lowered->phases.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(lowered->phases[p].phase, program.graph->exchange_phases[p].id);
      EXPECT_EQ(lowered->phases[p].rows, expected_rows[p]) << workers << " workers, phase " << p;
    }
    EXPECT_TRUE(cache.recipes() == one_by_one.recipes()) << workers << " workers";
  }
}

// A failing phase fails the lowering with its error; the cache keeps the recipes of the phases
// before it only, even when phases after it were scheduled meanwhile.
TEST(LowerExchanges, FailingPhaseKeepsRecipesBeforeIt) {
  Fixture f;
  auto const phase_of = [&f](std::uint16_t source, BlockValueId destination) {
    f.builder.add_everywhere(f.builder.exchange({{f.block(source, 64), {destination}}}));
  };
  phase_of(1, f.block(2, 64));
  // Phase 1's destination is never placed, so its preparation fails.
  phase_of(3, f.builder.block(4, 64));  // never placed
  phase_of(5, f.block(6, 64));
  low::LowProgram const program = f.builder.build();
  auto pool = zelvor::WorkerPool::create(4, nullptr);
  ASSERT_TRUE(pool);
  reuse::ExchangeScheduleCache cache;
  auto const lowered = lower_exchanges_cached(program, f.placement, first_tiles(64), false, cache, **pool);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(), "exchange refers to an unplaced shard");
  // Only phase 0's recipe is kept, although phase 2 may have been scheduled meanwhile.
  ASSERT_EQ(cache.recipes().size(), 1u);
  EXPECT_TRUE(cache.recipes().contains(program.graph->exchange_phases[0].id));
}

// The phases are lowered side by side, but their events come inside the caller's spans as if the
// phases had been lowered one by one: up to the first failing phase, with its preparation error,
// and none of a failing phase after it.
TEST(LowerExchanges, EventsInPhaseOrderUpToTheFailingPhase) {
  Fixture f;
  auto const phase_of = [&f](std::uint16_t source, BlockValueId destination) {
    f.builder.add_everywhere(f.builder.exchange({{f.block(source, 64), {destination}}}));
  };
  phase_of(1, f.block(2, 64));
  phase_of(3, f.builder.block(4, 64));  // never placed
  // Phase 2 would fail as well, but its event must not appear.
  phase_of(5, f.builder.block(6, 64));  // never placed either
  low::LowProgram const program = f.builder.build();
  auto pool = zelvor::WorkerPool::create(4, nullptr);
  ASSERT_TRUE(pool);
  // Repeated so that a result depending on worker timing would show up.
  for (int run = 0; run < 5; ++run) {
    zelvor::log::Capture capture("txu_codegen::exchange=info");
    {
      zelvor::log::Span const span("txu_codegen.package.phase", {{"phase", "lower_exchanges"}});
      reuse::ExchangeScheduleCache cache;
      ASSERT_FALSE(lower_exchanges_cached(program, f.placement, first_tiles(64), false, cache, **pool));
    }
    auto const events = capture.events();
    // Exactly one event: phase 1's failure. Phase 0 logs nothing, and phase 2's event is dropped.
    ASSERT_EQ(events.size(), 1u) << "run " << run;
    EXPECT_EQ(events[0].message, "failed to prepare logical exchange transfer");
    EXPECT_EQ(events[0].field("phase"), "1");
    // Delivered inside the caller's span, though the event was made on a worker.
    EXPECT_EQ(events[0].spans, std::vector<std::string>{"txu_codegen.package.phase"});
  }
}

// A phase whose logical exchanges fail to prepare at several indices logs the failure of the first
// alone, on every run, as if they had been prepared one by one.
TEST(LowerExchanges, PreparationFailuresLogTheFirstAlone) {
  Fixture f;
  std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> exchanges;
  for (std::uint16_t i = 0; i < 200; ++i) {
    auto const source = static_cast<std::uint16_t>(1 + i % 60);
    auto const target = static_cast<std::uint16_t>(1 + (i + 7) % 60);
    // Three exchanges fail, at indices 20, 120 and 180; only index 20 may be logged.
    bool const unplaced = i == 20 || i == 120 || i == 180;
    exchanges.push_back({f.block(source, 64), {unplaced ? f.builder.block(target, 64) : f.block(target, 64)}});
  }
  f.builder.add_everywhere(f.builder.exchange(exchanges));
  low::LowProgram const program = f.builder.build();
  auto pool = zelvor::WorkerPool::create(4, nullptr);
  ASSERT_TRUE(pool);
  for (int run = 0; run < 20; ++run) {
    zelvor::log::Capture capture("txu_codegen::exchange=info");
    reuse::ExchangeScheduleCache cache;
    ASSERT_FALSE(lower_exchanges_cached(program, f.placement, first_tiles(64), false, cache, **pool));
    auto const events = capture.events();
    ASSERT_EQ(events.size(), 1u) << "run " << run;
    EXPECT_EQ(events[0].message, "failed to prepare logical exchange transfer");
    EXPECT_EQ(events[0].field("transfer"), "20");
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
