/*
 * Exercises the schedule cache end to end. A first select on an empty cache schedules from scratch
 * and records a recipe, and a second select of the same phase either reuses that recipe or
 * reschedules and replaces it. The tests check which path was taken through the result's kind, the
 * recorded recipe and the events caught by a log capture at debug level for the reuse target.
 * Shared fixtures build small phases by hand: one with point-to-point, multicast and
 * paired-eligible transfers, and one with two back-to-back pieces. A further test checks the
 * in-place replay against a copying replay used as the reference.
 */
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/testing/copying_replay.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/same_schedule.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::reuse {
namespace {

using txu_codegen::exchange::testing::first_tiles;
using txu_codegen::exchange::testing::transfer;

// A phase of point-to-point, multicast and paired-eligible transfers in standard memory.
std::vector<PendingTransfer> phase(const txu_exchange::Topology& topology, std::uint32_t shift = 0) {
  // Tile 20 and its paired logical tile receive transfer 2 at the same address, and the tests
  // treat index 2 as the transfer whose width may become Paired64; value() throws if the topology
  // has no pair for tile 20.
  std::uint16_t const a = 20;
  std::uint16_t const pa = topology.paired_logical(a).value();
  // The same shift is added to every source and destination address, so the layout within the
  // phase is kept and only absolute addresses move.
  return {
      transfer(0, {{5, 0x60000 + shift}}, 40, 0x68000 + shift),
      transfer(1, {{5, 0x61000 + shift}, {6, 0x61000 + shift}}, 24, 0x68000 + shift),
      transfer(8, {{a, 0x62000 + shift}, {pa, 0x62000 + shift}}, 256, 0x68000 + shift),
      transfer(5, {{9, 0x63000 + shift}}, 16, 0x60000 + shift),  // sends what transfer 0 wrote
  };
}

// Keeps the messages in capture order, so a test can compare the whole sequence of events and not
// just check that one is present.
std::vector<std::string> messages(const zelvor::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.message);
  return out;
}

// Each pass of the loop leaves the recipe as recorded by the first select, because a reuse returns
// no recipe and select records only a present one.
TEST(ExchangeScheduleCache, RecordsThenReuses) {
  txu_exchange::Topology const topology = first_tiles(64);
  ExchangeScheduleCache cache;
  low::graph::ExchangePhaseId const id{3};
  auto const first = cache.select(id, topology, phase(topology), 64, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  EXPECT_NE(first->kind, "reused");
  ASSERT_TRUE(cache.recipes().contains(id));
  EXPECT_EQ(cache.recipes().at(id).order, first->schedule.order);

  // A shift of 0 and a shift of 0x4000 must both replay to equal rows once address fields are
  // cleared, so both are expected to reuse.
  for (std::uint32_t const shift : {0u, 0x4000u}) {  // unchanged, then every address a whole element higher
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    auto const again = cache.select(id, topology, phase(topology, shift), 64, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(again) << zelvor::debug_string(again.error());
    EXPECT_EQ(again->kind, "reused") << shift;
    // replay_in_place builds the reused phase with improvements 0 and the replayed horizon as its
    // initial horizon, which the next two checks rely on.
    EXPECT_EQ(again->improvements, 0u);
    EXPECT_EQ(again->initial_horizon, again->schedule.horizon);
    EXPECT_EQ(again->schedule.horizon, first->schedule.horizon);
    auto const events = capture.events();
    // A reuse logs only the Info event: no Debug event is raised because the replay neither failed
    // nor fell back to fresh scheduling.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "reused exchange optimization after validating relocated rows");
    EXPECT_EQ(events[0].field("phase"), "3");
  }
}

// A phase whose greedy schedule needed validated offset searches is replayed the same way, so
// that lowering it again reuses it instead of failing the replay on SENDPICP alignment.
TEST(ExchangeScheduleCache, ReusesAValidatedSchedule) {
  // The first schedule must have used validated offset searches, so the recorded recipe carries
  // validated = true and the replay must search the same way to come out equal.
  txu_exchange::Topology const topology = first_tiles(16);
  ExchangeScheduleCache cache;
  auto const first =
      cache.select({0}, topology, testing::alignment_retry_phase(), 16, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  ASSERT_EQ(first->kind, "full-duplex");
  ASSERT_TRUE(first->schedule.validated);
  EXPECT_TRUE(cache.recipes().at({0}).validated);

  zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
  auto const again =
      cache.select({0}, topology, testing::alignment_retry_phase(), 16, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(again) << zelvor::debug_string(again.error());
  EXPECT_EQ(again->kind, "reused");
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"reused exchange optimization after validating relocated rows"});
  // The reuse must reproduce the first schedule's order, timings and horizon exactly, not merely a
  // schedule that is equally long.
  EXPECT_EQ(again->schedule.order, first->schedule.order);
  EXPECT_EQ(again->schedule.timings, first->schedule.timings);
  EXPECT_EQ(again->schedule.horizon, first->schedule.horizon);
}

// Each case changes the phase so that reuse must not happen, and each case starts from a new cache
// so that recipes from earlier cases play no part.
TEST(ExchangeScheduleCache, RescheduleWhenTheRowsChange) {
  txu_exchange::Topology const topology = first_tiles(64);
  low::graph::ExchangePhaseId const id{0};
  struct Case {
    const char* name;
    std::vector<PendingTransfer> second;
  };
  std::vector<PendingTransfer> longer = phase(topology);
  // refresh_source_elements is called after each edit to words or source addresses, so that
  // dependent fields follow the edit.
  longer[0].words = 41;
  longer[0].refresh_source_elements();
  std::vector<PendingTransfer> fewer = phase(topology);
  // With one transfer fewer, the recorded widths no longer match the pending count, so
  // select_phase skips the replay entirely.
  fewer.pop_back();
  std::vector<PendingTransfer> unaligned = phase(topology);
  // If the recipe recorded transfer 2 as Paired64, apply_widths finds no alternative for it,
  // returns false, and the replay yields nothing without an error.
  unaligned[2].source_addresses = {0x68004};  // loses its paired alternative
  unaligned[2].refresh_source_elements();
  std::vector<PendingTransfer> newly_active = phase(topology);
  // Tile 30's recorded row is the Return word alone, so a program for it makes same_rows fail.
  newly_active[3].destinations = {{30, 0x63000}};  // tile 30 had no program
  std::vector<Case> const cases = {{"another word count", longer},
                                   {"fewer transfers", fewer},
                                   {"paired alternative lost", unaligned},
                                   {"a tile turning active", newly_active}};
  for (const Case& c : cases) {
    ExchangeScheduleCache cache;
    auto const first = cache.select(id, topology, phase(topology), 64, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(first);
    bool const first_paired = first->transfers[2].width == ExchangeItemWidth::Paired64;
    // When the first schedule kept transfer 2 ordinary, the recipe has no Paired64 entry to lose,
    // so the case would test nothing and is skipped.
    if (std::string_view(c.name) == "paired alternative lost" && !first_paired) continue;
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    auto const second = cache.select(id, topology, c.second, 64, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(second) << c.name;
    EXPECT_NE(second->kind, "reused") << c.name;
    // The Debug event is raised only when the replay fails with an error; every case here must
    // instead end with the replay not applying or with rows that differ.
    for (const std::string& m : messages(capture)) {
      EXPECT_NE(m, "exchange choices require reoptimization after placement") << c.name;
    }
    // The fresh schedule's recipe replaces the old one, so its widths follow the second phase's
    // transfer count.
    EXPECT_EQ(cache.recipes().at(id).widths.size(), c.second.size()) << c.name;
    EXPECT_EQ(cache.recipes().at(id).order, second->schedule.order) << c.name;
  }
}

// The paired schedule wins only when its horizon is strictly shorter; on a tie the ordinary
// schedule is kept.
TEST(ExchangeScheduleCache, OrdinaryAgainstPaired) {
  txu_exchange::Topology const topology = first_tiles(64);
  // Without a paired candidate: no width event.
  {
    ExchangeScheduleCache cache;
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    std::vector<PendingTransfer> plain = phase(topology);
    // Removing transfer 2 leaves no transfer with a paired alternative, so the candidate count is
    // 0 and the phase is optimized once, with no comparison event.
    plain.erase(plain.begin() + 2);
    ASSERT_TRUE(cache.select({0}, topology, plain, 64, zelvor::WorkerPool::shared_default()));
    EXPECT_TRUE(capture.events().empty());
  }
  // With one: the comparison event, and the paired schedule only when strictly shorter.
  ExchangeScheduleCache cache;
  zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
  auto const selected = cache.select({0}, topology, phase(topology), 64, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(selected);
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "compared ordinary and paired exchange schedules");
  // Only transfer 2 has an alternative, so exactly one candidate is reported.
  EXPECT_EQ(events[0].field("candidates"), "1");
  bool const use_paired = events[0].field("use_paired") == "true";
  EXPECT_EQ(use_paired,
            std::stoul(events[0].field("paired_horizon")) < std::stoul(events[0].field("ordinary_horizon")));
  EXPECT_EQ(selected->transfers[2].width == ExchangeItemWidth::Paired64, use_paired);
  EXPECT_EQ(selected->schedule.horizon,
            std::stoul(events[0].field(use_paired ? "paired_horizon" : "ordinary_horizon")));
}

// The ordinary and the paired schedule, computed side by side, give the choice made with the
// two scheduled one after the other.
TEST(ExchangeScheduleCache, WidthChoiceAsInTurn) {
  // The test runs on 64 tiles and on the 1472-tile topology, with three seeds each, and compares
  // the cache against a plain sequential computation of both schedules.
  for (std::uint16_t const tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    txu_exchange::Topology const topology = tiles == 64 ? first_tiles(64) : txu_exchange::Topology::t1472();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      // The generator's paired transfers as ordinary ones, which then have paired alternatives.
      auto pending = testing::random_pending_phase(topology, tiles == 64 ? 120 : 300, seed, 40, 0x8000);
      // Forcing Word32 and dropping the partner turns the generator's paired transfers back into
      // ordinary ones, so paired_transfer_alternatives finds candidates for them.
      for (PendingTransfer& t : pending) {
        t.width = ExchangeItemWidth::Word32;
        t.partner.reset();
      }
      auto const alternatives = paired_transfer_alternatives(pending, topology, tiles).value();
      ASSERT_TRUE(std::ranges::any_of(alternatives, [](const auto& a) { return a.has_value(); }));
      auto ordinary = optimize_owned_pending(topology, pending, tiles, zelvor::WorkerPool::shared_default());
      auto paired = optimize_owned_pending(topology, select_transfer_widths(pending, alternatives), tiles,
                                           zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(ordinary);
      // A paired schedule that fails counts as not chosen, in the same way that select_phase falls
      // back to the ordinary schedule when the paired one is not encodable.
      bool const use_paired = paired && paired->schedule.horizon < ordinary->schedule.horizon;
      const ScheduledPending& expected = use_paired ? *paired : *ordinary;

      ExchangeScheduleCache cache;
      auto const selected = cache.select({0}, topology, pending, tiles, zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(selected) << zelvor::debug_string(selected.error());
      EXPECT_EQ(selected->transfers, expected.transfers) << tiles << " " << seed;
      EXPECT_EQ(selected->kind, expected.kind);
      EXPECT_EQ(selected->improvements, expected.improvements);
      EXPECT_EQ(selected->initial_horizon, expected.initial_horizon);
      EXPECT_TRUE(testing::same_schedule(selected->schedule, expected.schedule)) << tiles << " " << seed;
    }
  }
}

// Two pieces into consecutive addresses of tile 5, received back to back: the second continues
// the first's receive pointer. Moving the second piece away (by whole memory elements, as a
// placement that splits the two blocks does) gives its receive a pointer control of its own: a row
// one word longer, beyond its address fields.
std::vector<PendingTransfer> contiguous_pieces(std::uint32_t second_destination) {
  // Tile 5 always receives the second piece at 0x60100, so its row stays the same; only tile 6's
  // second destination changes between the two selects.
  return {transfer(0, {{5, 0x60000}, {6, 0x60000}}, 64, 0x80000),
          transfer(1, {{5, 0x60100}, {6, second_destination}}, 64, 0x80000)};
}

TEST(ExchangeScheduleCache, RescheduleWhenAReceiveNoLongerContinuesThePrevious) {
  txu_exchange::Topology const topology = first_tiles(16);
  ExchangeScheduleCache cache;
  // The first select records tile 6's row while its second receive still continues the first.
  auto const first = cache.select({1}, topology, contiguous_pieces(0x60100), 16, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  std::vector<std::uint32_t> const recorded = cache.recipes().at({1}).rows[6];
  zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
  // At 0xA8000 tile 6's second receive no longer continues the previous one, so its row differs,
  // same_rows fails and the phase is rescheduled without an error event.
  auto const second = cache.select({1}, topology, contiguous_pieces(0xA8000), 16, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(second) << zelvor::debug_string(second.error());
  EXPECT_NE(second->kind, "reused");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(cache.recipes().at({1}).rows[6].size(), recorded.size() + 1);
  // Tile 5's row in the new recipe equals its row from the first schedule, so only tile 6 changed.
  EXPECT_EQ(cache.recipes().at({1}).rows[5], normalized_rows(first->schedule).value()[5]);
}

// The replay in place against the replay on copies, on phases that reuse their recipe and on
// phases whose replay does not apply, fails or gives other rows: a reuse takes over the same
// transfers, receive configuration, schedule and programs; otherwise the phase is scheduled from
// the transfers as handed in, as without a recipe.
TEST(ExchangeScheduleCache, ReplayInPlaceAsOnCopies) {
  // When the copying oracle reuses, the in-place replay must take over identical results;
  // otherwise the outcome must equal a fresh select with no recipe. This shows that restore
  // returned the transfers exactly as they were handed in.
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t16 = first_tiles(16);
  // Moves every source and destination address by the same amount, the way a placement relocating
  // the whole phase would.
  auto const shifted = [](std::vector<PendingTransfer> transfers, std::uint32_t shift) {
    for (PendingTransfer& t : transfers) {
      for (std::uint32_t& a : t.source_addresses) a += shift;
      for (auto& destination : t.destinations) destination.second += shift;
      t.refresh_source_elements();
    }
    return transfers;
  };
  // Random phases whose paired transfers start as ordinary ones with paired alternatives.
  auto const random_phase = [&](std::uint32_t seed, std::size_t count) {
    auto pending = testing::random_pending_phase(t64, count, seed, 40, 0x8000);
    for (PendingTransfer& t : pending) {
      t.width = ExchangeItemWidth::Word32;
      t.partner.reset();
    }
    return pending;
  };
  struct Case {
    const char* name;
    const txu_exchange::Topology& topology;
    std::vector<PendingTransfer> first;
    std::vector<PendingTransfer> second;
  };
  std::vector<PendingTransfer> unaligned = phase(t64);
  unaligned[2].source_addresses = {0x68004};
  unaligned[2].refresh_source_elements();
  std::vector<PendingTransfer> longer = phase(t64);
  longer[0].words = 41;
  longer[0].refresh_source_elements();
  std::vector<PendingTransfer> out_of_range = phase(t64);
  // This destination is expected to make the receive address unencodable, so both the fresh select
  // and the replaying select must fail with the same message.
  out_of_range[1].destinations.back().second = 0x100000;  // no receive address field can hold it
  std::vector<Case> cases = {
      {"unchanged", t64, phase(t64), phase(t64)},
      {"whole elements higher", t64, phase(t64), phase(t64, 0x4000)},
      {"paired alternative lost", t64, phase(t64), unaligned},
      {"another word count", t64, phase(t64), longer},
      {"unencodable receive address", t64, phase(t64), out_of_range},
      {"validated", t16, testing::alignment_retry_phase(), testing::alignment_retry_phase()},
      {"contiguity broken", t16, contiguous_pieces(0x60100), contiguous_pieces(0xA8000)},
  };
  // With 400 transfers, at least the 256 needed, the replay takes the parallel materialize path,
  // and all transfers fit in one 4096-transfer task of apply_widths.
  for (std::uint32_t const seed : {1u, 2u}) {
    cases.push_back({"random, relocated", t64, random_phase(seed, 400), shifted(random_phase(seed, 400), 0x8000)});
    cases.push_back({"random, other addresses", t64, random_phase(seed, 400), shifted(random_phase(seed, 400), 0x40)});
  }
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    // With a null recipe, select_phase always schedules from scratch and returns a recipe, which
    // then serves as the recorded one.
    auto const recorded = select_phase(nullptr, {0}, c.topology, c.first, tiles, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(recorded && recorded->recipe) << c.name;
    const ScheduleRecipe& recipe = *recorded->recipe;
    auto const oracle = testing::copying_replay(recipe, c.topology, c.second, tiles);
    auto const selected = select_phase(&recipe, {0}, c.topology, c.second, tiles, zelvor::WorkerPool::shared_default());
    // A present optional inside a successful result means the oracle reused the recipe; an error
    // or nothing means the replay did not reuse.
    if (oracle && *oracle) {
      ASSERT_TRUE(selected) << c.name << ": " << zelvor::debug_string(selected.error());
      const PhaseSelection& expected = **oracle;
      EXPECT_EQ(selected->scheduled.kind, "reused") << c.name;
      EXPECT_FALSE(selected->recipe) << c.name;
      EXPECT_EQ(selected->scheduled.transfers, expected.scheduled.transfers) << c.name;
      EXPECT_EQ(selected->scheduled.receive_counts, expected.scheduled.receive_counts) << c.name;
      EXPECT_EQ(selected->scheduled.preset_addresses, expected.scheduled.preset_addresses) << c.name;
      EXPECT_EQ(selected->scheduled.initial_horizon, expected.scheduled.initial_horizon) << c.name;
      EXPECT_EQ(selected->scheduled.endpoint_lower_bound, expected.scheduled.endpoint_lower_bound) << c.name;
      EXPECT_TRUE(testing::same_schedule(selected->scheduled.schedule, expected.scheduled.schedule)) << c.name;
      EXPECT_EQ(selected->programs.programs, expected.programs.programs) << c.name;
      EXPECT_EQ(selected->programs.horizons, expected.programs.horizons) << c.name;
      continue;
    }
    auto const fresh = select_phase(nullptr, {0}, c.topology, c.second, tiles, zelvor::WorkerPool::shared_default());
    ASSERT_EQ(selected.has_value(), fresh.has_value()) << c.name;
    if (!fresh) {
      // Only the messages are compared, because the error is checked as reported and not as a
      // value.
      EXPECT_EQ(selected.error().message(), fresh.error().message()) << c.name;
      continue;
    }
    EXPECT_NE(selected->scheduled.kind, "reused") << c.name;
    EXPECT_EQ(selected->scheduled.transfers, fresh->scheduled.transfers) << c.name;
    EXPECT_EQ(selected->scheduled.kind, fresh->scheduled.kind) << c.name;
    EXPECT_TRUE(testing::same_schedule(selected->scheduled.schedule, fresh->scheduled.schedule)) << c.name;
    // Equal recipes show that the fresh schedule after a failed replay started from unchanged
    // transfers and widths.
    EXPECT_EQ(selected->recipe, fresh->recipe) << c.name;
  }
}

TEST(NormalizedRows, IdleTilesGiveTheReturnWord) {
  // A schedule for 4 tiles with nothing appended leaves every tile idle, so each normalized row
  // holds a single word.
  MaterializedSchedule const empty(4, 0, zelvor::WorkerPool::shared_default());
  auto const rows = normalized_rows(empty);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::uint32_t>>(4, {0x43A00000})));
}

}  // namespace
}  // namespace txu_codegen::exchange::reuse
