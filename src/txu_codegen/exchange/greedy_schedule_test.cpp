#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/alignment_only_failures.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/dense_pending.hpp"
#include "txu_codegen/exchange/testing/heap_greedy_pass.hpp"
#include "txu_codegen/exchange/testing/plain_greedy_schedule.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "txu_codegen/exchange/testing/same_schedule.hpp"
#include "txu_codegen/exchange/tile_groups.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "txu_exchange/diagnostic/validator.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using txu_codegen::exchange::testing::first_tiles;
using txu_codegen::exchange::testing::transfer;

using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

TEST(OptimizeOwnedPending, EmptyPhase) {
  auto const scheduled = optimize_owned_pending(first_tiles(64), {}, 64, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->schedule.horizon, 0u);
  EXPECT_EQ(scheduled->kind, "full-duplex");
  EXPECT_EQ(scheduled->improvements, 0u);
  EXPECT_EQ(scheduled->endpoint_lower_bound, 0u);
}

TEST(ReceiveConfiguration, Presets) {
  std::vector<PendingTransfer> const transfers = {
      transfer(0, {{1, 0x60000}}, 4, 0x70000),  // tile 1: named once -> preset
      transfer(0, {{2, 0x60000}}, 4, 0x70000),  // tile 2: named twice -> none
      transfer(3, {{2, 0x61000}}, 4, 0x70000),
      transfer(0, {{4, 0x62000}, {5, 0x62000}}, 4, 0x70000),  // a multicast sets no preset
  };
  auto const configuration = receive_configuration(transfers, 8);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->receive_counts, (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 1, 0, 0}));
  EXPECT_EQ(configuration->preset_addresses, (std::vector<std::uint32_t>{0, 0x60000, 0, 0, 0, 0, 0, 0}));
  auto const outside = receive_configuration(std::vector{transfer(0, {{9, 0x60000}}, 4, 0x70000)}, 8);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), ExchangeLoweringError::InvalidDestination{});
}

TEST(EndpointWorkLowerBound, LargestSendOrReceiveLoad) {
  // Tile 0 sends 100 and receives 70 cycles; tile 5 receives 120.
  std::vector<PendingTransfer> transfers = {transfer(0, {{5, 0x60000}}, 100, 0x70000),
                                            transfer(1, {{0, 0x60000}}, 70, 0x70000),
                                            transfer(2, {{5, 0x61000}}, 20, 0x70000)};
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 8), 120u);
  transfers[0].width = ExchangeItemWidth::Paired64;  // counts words / 2
  transfers[0].partner = 6;
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 8), 70u);
}

TEST(MaterializeGreedySchedule, DependenciesAndBusyPorts) {
  txu_exchange::Topology const topology = first_tiles(64);
  // 0: tile 0 sends 600 words; 1: tile 0 sends again (port busy); 2 reads what 0 writes on tile 1.
  std::vector<PendingTransfer> const transfers = {transfer(0, {{1, 0x60000}}, 600, 0x70000),
                                                  transfer(0, {{2, 0x60000}}, 8, 0x72000),
                                                  transfer(1, {{3, 0x60000}}, 8, 0x60100)};
  auto const receive = receive_configuration(transfers, 64).value();
  auto const schedule =
      materialize_greedy_schedule_impl(topology, transfers, receive, 64, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(schedule) << zelvor::debug_string(schedule.error());
  const auto& timings = schedule->timings;
  EXPECT_GE(timings[1]->start, schedule->endpoint_free[0].send - 8);  // after the long send
  EXPECT_GE(timings[2]->start, timings[0]->end);                      // after its data arrived
  auto const position = [&](std::size_t i) { return std::ranges::find(schedule->order, i) - schedule->order.begin(); };
  EXPECT_LT(position(0), position(2));
  EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
}

TEST(PairedTransferAlternatives, Eligibility) {
  txu_exchange::Topology const topology = first_tiles(64);
  std::uint16_t const source = 8;
  std::uint16_t const partner = topology.paired_logical(source).value();
  auto pair_of = [&](std::uint16_t tile) { return topology.paired_logical(tile).value(); };
  std::uint16_t const a = 20;
  std::uint16_t const b = 40;
  struct Case {
    const char* name;
    PendingTransfer t;
    bool alternative;
  };
  std::vector<Case> const cases = {
      {"126 words", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60000}}, 126, 0x70000), false},
      {"127 words", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60000}}, 127, 0x70000), false},
      {"128 words", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60000}}, 128, 0x70000), true},
      {"two pairs",
       transfer(source, {{b, 0x60000}, {a, 0x61000}, {pair_of(a), 0x61000}, {pair_of(b), 0x60000}}, 256, 0x70000),
       true},
      {"source 4-aligned", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60000}}, 128, 0x70004), false},
      {"pair at different addresses", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60008}}, 128, 0x70000), false},
      {"lone destination", transfer(source, {{a, 0x60000}}, 128, 0x70000), false},
      {"group of three", transfer(source, {{a, 0x60000}, {pair_of(a), 0x60000}, {b, 0x60000}}, 128, 0x70000), false},
      {"the source's own partner",
       transfer(source, {{partner, 0x60000}, {pair_of(partner) == partner ? a : source, 0x60000}}, 128, 0x70000),
       false},
  };
  std::vector<PendingTransfer> list;
  for (const Case& c : cases) list.push_back(c.t);
  auto const alternatives = paired_transfer_alternatives(list, topology, 64);
  ASSERT_TRUE(alternatives) << zelvor::debug_string(alternatives.error());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*alternatives)[i].has_value(), cases[i].alternative) << cases[i].name;
  }
  const PendingTransfer& two = *(*alternatives)[3];
  EXPECT_EQ(two.width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(two.partner, partner);
  // Pairs in ascending order of their physical key, each pair in list order.
  EXPECT_EQ(two.destinations.size(), 4u);
  EXPECT_EQ(two.destinations[0].first, topology.physical(a).value() < topology.physical(b).value() ? a : b);
  auto const widths = select_transfer_widths(list, *alternatives);
  EXPECT_EQ(widths[2].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(widths[0], list[0]);
}

// Random phases: the selected horizon lies between the lower bound and the greedy horizon, the
// programs finish and validate, and scheduling again gives the same words.
TEST(OptimizeOwnedPending, RandomPhases) {
  for (std::uint16_t const tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    txu_exchange::Topology const topology = tiles == 1472 ? txu_exchange::Topology::t1472() : first_tiles(tiles);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      auto const transfers = testing::random_pending_phase(topology, tiles == 64 ? 150 : 400, seed, 15, 0x8000);
      auto const first = optimize_owned_pending(topology, transfers, tiles, zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(first) << zelvor::debug_string(first.error());
      EXPECT_GE(first->schedule.horizon, first->endpoint_lower_bound);
      EXPECT_LE(first->schedule.horizon, first->initial_horizon);
      auto const programs = first->schedule.builder.finish();
      ASSERT_TRUE(programs) << zelvor::debug_string(programs.error());
      auto const second = optimize_owned_pending(topology, transfers, tiles, zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(second);
      auto const again = second->schedule.builder.finish();
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->programs == programs->programs);
      EXPECT_EQ(second->kind, first->kind);
    }
  }
}

// A named phase on its topology.
struct PhaseCase {
  const char* name;
  txu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
};

// The greedy schedule, whose validated pass large phases start beside the unvalidated one, is
// the schedule of the two passes run one after the other: the unvalidated pass, and when it
// cannot be finished for SENDPICP alignment the validated pass. There the unvalidated pass stops
// as soon as its final check is certain to fail, which it does in four of these phases, the
// reduction and the dense one among them.
TEST(MaterializeGreedySchedule, SameAsThePassesInTurn) {
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  std::vector<PhaseCase> cases = {
      {"alignment retry", first_tiles(16), testing::alignment_retry_phase()},
      {"64 tiles, all-gather", t64, testing::all_gather_phase({64, 64, 4, 8, 0, 0})},
      {"64 tiles, all-gather and blocks", t64, testing::all_gather_phase({64, 16, 4, 8, 256, 7})},
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 12, 32})},
      {"64 tiles, dense", t64, testing::dense_pending_phase(t64, 60, 1, 6)},
  };
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    cases.push_back({"64 tiles, mixed", t64, testing::random_pending_phase(t64, 150, seed, 15, 0x4000)});
    cases.push_back({"1472 tiles, mixed", t1472, testing::random_pending_phase(t1472, 300, seed, 15, 0x8000)});
  }
  std::size_t retried = 0;
  for (const PhaseCase& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    auto const receive = receive_configuration(c.transfers, tiles).value();
    auto reference = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, false,
                                                      zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(reference) << c.name;
    auto const finished = reference->builder.finish();
    if (!finished && finished.error().is_rule(txu_exchange::rule::sendpicp_instruction_alignment)) {
      ++retried;
      reference = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, true,
                                                   zelvor::WorkerPool::shared_default());
    }
    auto const greedy =
        materialize_greedy_schedule(c.topology, c.transfers, receive, tiles, zelvor::WorkerPool::shared_default());
    ASSERT_EQ(greedy.has_value(), reference.has_value()) << c.name;
    if (greedy) {
      EXPECT_TRUE(testing::same_schedule(*greedy, *reference)) << c.name;
    } else {
      EXPECT_EQ(greedy.error(), reference.error()) << c.name;
    }
  }
  EXPECT_GE(retried, 2u);
}

// The ways a transfer breaks a rule on its own: its append fails (payload, route, addresses), or
// a final check holding it may (a source so near the top of memory that a SENDPICP inside its
// send cannot address what it reads).
enum class Edit { ZeroWords, OddPairedWords, UnalignedSource, SourceNearTop, TooManyWords, UnalignedDestination };

void edit(PendingTransfer& t, Edit kind) {
  switch (kind) {
    case Edit::ZeroWords:
      t.words = 0;
      break;
    case Edit::OddPairedWords:
      t.words |= 1;
      break;
    case Edit::UnalignedSource:
      t.source_addresses = {t.source_addresses.front() + 2};
      break;
    case Edit::SourceNearTop:
      // The send's last word lies past the address a SENDPICP can carry.
      t.words = std::max<std::uint32_t>(t.words, 64);
      t.source_addresses = {0x100000 - 2 * t.words};
      break;
    case Edit::TooManyWords:
      t.words = (txu_exchange::max_transfer_words + 1) << static_cast<std::uint8_t>(t.width);
      break;
    case Edit::UnalignedDestination:
      t.destinations.back().second += 2;
      break;
  }
  t.refresh_source_elements();
}

// A seeded 16-tile phase of short 32-bit transfers (as far as the topology still routes them),
// whose unvalidated schedules often cannot be finished for SENDPICP alignment.
std::vector<PendingTransfer> short_transfers_phase(const txu_exchange::Topology& topology, std::size_t count,
                                                   std::uint32_t seed) {
  std::vector<PendingTransfer> transfers = testing::random_pending_phase(topology, count, seed, 15, 0);
  for (PendingTransfer& t : transfers) {
    if (t.width != ExchangeItemWidth::Word32) continue;
    std::vector<std::uint16_t> receivers;
    for (const auto& destination : t.destinations) receivers.push_back(destination.first);
    std::uint32_t const words = 1 + t.words % 16;
    if (!topology.multicast(t.source, receivers, words, 0)) continue;
    t.words = words;
    t.refresh_source_elements();
  }
  return transfers;
}

// The greedy schedule is the plain algorithm's on phases with transfers that break rules on their
// own: the unvalidated pass run to its end with its final check, and the validated pass only when
// that check fails on SENDPICP alignment. The error of a later append or of another rule of the
// final check is the phase's, however early its schedule is certain not to be finished. First the
// two phases where the unvalidated pass once stopped early and took the validated pass instead:
// one fails its final check on a SENDPICP operand, one a later append for its payload.
TEST(MaterializeGreedySchedule, EditedPhasesAsThePlainAlgorithm) {
  struct Case {
    std::string name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
    std::optional<ExchangeLoweringError> error = {};  // the plain algorithm's, where the case names it
  };
  txu_exchange::Topology const t16 = first_tiles(16);
  txu_exchange::Topology const t64 = first_tiles(64);
  std::vector<Case> cases;
  {
    std::vector<PendingTransfer> transfers = short_transfers_phase(t16, 109, 721);
    for (auto const& [i, words, address] :
         {std::tuple{61, 160u, 0xFFFB8u}, {30, 462u, 0xFFFC4u}, {72, 184u, 0xFFF74u}}) {
      transfers[i].words = words;
      transfers[i].source_addresses = {address};
      transfers[i].refresh_source_elements();
    }
    cases.push_back({"16 tiles, sources near the top", t16, std::move(transfers),
                     ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Schedule{"SENDPICP operand"}}});
  }
  {
    std::vector<PendingTransfer> transfers = testing::dense_pending_phase(t64, 60, 1, 6);
    transfers[692].words = 0;
    transfers[262].source_addresses = {transfers[262].source_addresses.front() + 2};
    transfers[262].refresh_source_elements();
    cases.push_back({"64 tiles, dense, zero words and unaligned source", t64, std::move(transfers),
                     ExchangeLoweringError::UnalignedPayload{}});
  }
  // Seeded phases, each with one to three transfers edited at random.
  std::mt19937 rng(17);
  auto const uniform = [&rng](std::size_t high) { return std::uniform_int_distribution<std::size_t>(0, high)(rng); };
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    Case c{"", seed % 3 == 2 ? t64 : t16, {}};
    switch (seed % 3) {
      case 0:
        c.transfers = short_transfers_phase(t16, 120, seed);
        break;
      case 1:
        c.transfers = testing::random_pending_phase(t16, 100, seed, 30, 0x2000);
        break;
      default:
        c.transfers = testing::dense_pending_phase(t64, 20, 1 + seed % 2, seed);
        break;
    }
    c.name = std::to_string(c.topology.tile_count()) + " tiles, seed " + std::to_string(seed) + ":";
    for (std::size_t edits = 1 + uniform(2); edits > 0; --edits) {
      std::size_t const i = uniform(c.transfers.size() - 1);
      auto kind = static_cast<Edit>(uniform(5));
      if (kind == Edit::OddPairedWords && c.transfers[i].width != ExchangeItemWidth::Paired64) kind = Edit::ZeroWords;
      edit(c.transfers[i], kind);
      c.name += " transfer " + std::to_string(i) + " edit " + std::to_string(static_cast<int>(kind));
    }
    cases.push_back(std::move(c));
  }
  std::size_t failing = 0;
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    auto const receive = receive_configuration(c.transfers, tiles).value();
    EXPECT_FALSE(fails_only_on_alignment(c.topology, c.transfers, receive, tiles, zelvor::WorkerPool::shared_default()))
        << c.name;
    auto const plain = testing::plain_greedy_schedule(c.topology, c.transfers, receive, tiles);
    if (c.error) {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error(), *c.error) << c.name << ": " << zelvor::debug_string(plain.error());
    }
    auto const greedy =
        materialize_greedy_schedule(c.topology, c.transfers, receive, tiles, zelvor::WorkerPool::shared_default());
    ASSERT_EQ(greedy.has_value(), plain.has_value()) << c.name;
    if (plain) {
      EXPECT_TRUE(testing::same_schedule(*greedy, *plain)) << c.name;
      continue;
    }
    ++failing;
    EXPECT_EQ(greedy.error(), plain.error())
        << c.name << ": " << zelvor::debug_string(greedy.error()) << " against " << zelvor::debug_string(plain.error());
    auto const optimized =
        optimize_pending_schedule(c.topology, c.transfers, receive, tiles, zelvor::WorkerPool::shared_default());
    ASSERT_FALSE(optimized) << c.name;
    EXPECT_EQ(optimized.error(), plain.error()) << c.name;
  }
  EXPECT_GE(failing, cases.size() / 2);
}

// The phases whose transfers keep every rule they can break on their own: nothing but SENDPICP
// alignment can fail in them.
TEST(FailsOnlyOnAlignment, UneditedPhases) {
  txu_exchange::Topology const t16 = first_tiles(16);
  txu_exchange::Topology const t64 = first_tiles(64);
  for (auto const& [topology, transfers] :
       {std::pair{t16, testing::alignment_retry_phase()}, std::pair{t16, short_transfers_phase(t16, 109, 721)},
        std::pair{t16, testing::random_pending_phase(t16, 100, 3, 30, 0x2000)},
        std::pair{t64, testing::dense_pending_phase(t64, 60, 1, 6)},
        std::pair{t64, testing::reduction_phase({64, 2, 8, 12, 32})}}) {
    auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
    auto const receive = receive_configuration(transfers, tiles).value();
    EXPECT_TRUE(fails_only_on_alignment(topology, transfers, receive, tiles, zelvor::WorkerPool::shared_default()));
  }
}

// A phase whose tiles fall into groups that exchange nothing with each other is scheduled group by
// group side by side on a pool, validated or not, exactly as in one pass over the whole phase: the
// order merged from the groups by the keys of their appends included. Reductions of the real
// layout and smaller ones, and two copies of a seeded point-to-point phase on two halves of the
// tiles.
TEST(MaterializeGreedySchedule, GroupBySameAsTheWholePhase) {
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  std::vector<PendingTransfer> halves = testing::random_pending_phase(first_tiles(32), 1200, 5, 0, 0);
  std::erase_if(halves, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
  {
    // Each read and write in memory of its own, so that no transfer waits for another.
    std::vector<std::uint32_t> sent(32, 0x80000);
    std::vector<std::uint32_t> received(32, 0x60000);
    for (PendingTransfer& t : halves) {
      t.source_addresses = {std::exchange(sent[t.source], sent[t.source] + 4 * t.words)};
      auto& [tile, address] = t.destinations.front();
      address = std::exchange(received[tile], received[tile] + 4 * t.words);
      t.refresh_source_elements();
    }
  }
  for (std::size_t i = 0, n = halves.size(); i < n; ++i) {
    PendingTransfer t = halves[i];
    t.source = static_cast<std::uint16_t>(t.source + 32);
    for (auto& destination : t.destinations) destination.first = static_cast<std::uint16_t>(destination.first + 32);
    halves.push_back(std::move(t));
  }
  std::vector<PhaseCase> const cases = {
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 12, 32})},
      {"1472 tiles, reduction", t1472, testing::reduction_phase({1472, 8, 23, 2, 32})},
      {"1472 tiles, siglip-mlp's reduction layout", t1472, testing::siglip_mlp_reduction_phase(2)},
      {"64 tiles, two halves", t64, halves},
  };
  auto two = zelvor::WorkerPool::create(2, [](std::size_t i) { return "groups-" + std::to_string(i); });
  ASSERT_TRUE(two);
  for (const PhaseCase& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    // The groups are scheduled apart only in such phases.
    ASSERT_TRUE(memory_dependencies(c.transfers, tiles).empty()) << c.name;
    std::vector<std::uint32_t> identity(c.transfers.size());
    std::iota(identity.begin(), identity.end(), 0u);
    ASSERT_GE(positions_by_tile_group(c.transfers, tiles, identity).size(), 2u) << c.name;
    ASSERT_GE(c.transfers.size(), 1024u) << c.name;
    auto const receive = receive_configuration(c.transfers, tiles).value();
    for (bool const validate : {false, true}) {
      auto const whole = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, validate,
                                                          zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(whole) << c.name;
      for (zelvor::WorkerPool* pool : {two->get(), &zelvor::WorkerPool::shared_default()}) {
        auto const grouped = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, validate, *pool,
                                                              TileGroups::SideBySide);
        ASSERT_TRUE(grouped) << c.name;
        EXPECT_TRUE(testing::same_schedule(*grouped, *whole))
            << c.name << (validate ? ", validated" : "") << " on " << pool->threads() << " threads";
      }
    }
  }
}

// Where appends fail in two groups, the groups' passes fail with the error of the one the pass over
// the whole phase meets first, whichever group it is in.
TEST(MaterializeGreedySchedule, GroupByFailsAsTheWholePhase) {
  txu_exchange::Topology const t64 = first_tiles(64);
  std::vector<PendingTransfer> const phase = testing::reduction_phase({64, 2, 8, 12, 32});
  auto const receive = receive_configuration(phase, 64).value();
  // Transfers of two groups (even and odd tiles of different blocks), late in the phase and early.
  std::size_t const late = 30 * 84 + 83;
  std::size_t const early = 85;
  ASSERT_EQ(phase[late].source % 2, 0u);
  ASSERT_EQ(phase[early].source % 2, 1u);
  for (bool const late_unaligned : {false, true}) {
    std::vector<PendingTransfer> transfers = phase;
    // One fails for its payload, the other for its source address.
    transfers[late_unaligned ? late : early].words = 0;
    transfers[late_unaligned ? early : late].source_addresses = {0x80002};
    auto const whole =
        materialize_greedy_schedule_impl(t64, transfers, receive, 64, false, zelvor::WorkerPool::shared_default());
    auto const grouped = materialize_greedy_schedule_impl(t64, transfers, receive, 64, false,
                                                          zelvor::WorkerPool::shared_default(), TileGroups::SideBySide);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(grouped);
    EXPECT_EQ(grouped.error(), whole.error()) << late_unaligned;
  }
}

// The pass with the bucket queue appends the same transfers in the same order at the same
// cycles as the pass with one binary heap of every entry, validated or not: point-to-point phases, multicasts
// (whose appends change the work of queued entries), paired transfers, memory dependencies,
// phases dense enough that most entries go back to the queue many times, and a phase whose
// unvalidated schedule cannot be finished. Phases without multicasts are scheduled by runs of
// entries with the same endpoints, some of whose appends free a port earlier than it was (the
// dense and random point-to-point phases).
TEST(MaterializeGreedySchedule, SameAsTheHeapPass) {
  struct Case {
    std::string name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
  };
  txu_exchange::Topology const t64 = testing::first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  auto const point_to_point = [](std::vector<PendingTransfer> transfers) {
    std::erase_if(transfers, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    return transfers;
  };
  std::vector<Case> cases = {
      {"alignment retry", testing::first_tiles(16), testing::alignment_retry_phase()},
      {"64 tiles, all-gather and blocks", t64, testing::all_gather_phase({64, 16, 4, 8, 256, 7})},
      {"64 tiles, dense point-to-point", t64, testing::dense_pending_phase(t64, 40, 1, 1)},
      {"64 tiles, dense multicast", t64, testing::dense_pending_phase(t64, 30, 3, 2)},
      {"1472 tiles, dense point-to-point", t1472, testing::dense_pending_phase(t1472, 4, 1, 3)},
      {"1472 tiles, dense multicast", t1472, testing::dense_pending_phase(t1472, 3, 2, 4)},
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 6, 32})},
      {"1472 tiles, reduction", t1472, testing::reduction_phase({1472, 8, 23, 1, 32})},
  };
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    std::string const s = ", seed " + std::to_string(seed);
    cases.push_back({"64 tiles, mixed" + s, t64, testing::random_pending_phase(t64, 600, seed, 15, 0x4000)});
    cases.push_back({"64 tiles, point-to-point" + s, t64,
                     point_to_point(testing::random_pending_phase(t64, 900, seed, 0, 0x4000))});
    cases.push_back({"1472 tiles, mixed" + s, t1472, testing::random_pending_phase(t1472, 1000, seed, 15, 0x8000)});
    cases.push_back({"1472 tiles, point-to-point" + s, t1472,
                     point_to_point(testing::random_pending_phase(t1472, 2500, seed, 0, 0x8000))});
  }
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    auto const receive = receive_configuration(c.transfers, tiles).value();
    for (bool const validate : {false, true}) {
      auto const heap = testing::heap_greedy_pass(c.topology, c.transfers, receive, tiles, validate);
      auto const buckets = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, validate,
                                                            zelvor::WorkerPool::shared_default());
      ASSERT_EQ(buckets.has_value(), heap.has_value()) << c.name << ", validate " << validate;
      if (heap) {
        EXPECT_EQ(heap->order.size(), c.transfers.size()) << c.name;
        EXPECT_TRUE(testing::same_schedule(*buckets, *heap)) << c.name << ", validate " << validate;
      } else {
        EXPECT_EQ(buckets.error(), heap.error())
            << c.name << ", validate " << validate << ": " << zelvor::debug_string(heap.error());
      }
    }
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
