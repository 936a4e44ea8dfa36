#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/dense_pending.hpp"
#include "txu_codegen/exchange/testing/heap_repair_order.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/rebuilt_wave_order.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "txu_codegen/exchange/testing/same_schedule.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using txu_codegen::exchange::testing::first_tiles;
using txu_codegen::exchange::testing::transfer;

using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

TEST(ImprovePendingSchedule, OneTransferKeepsTheGreedySchedule) {
  auto const scheduled = optimize_owned_pending(first_tiles(64), {transfer(0, {{1, 0x60000}}, 64, 0x70000)}, 64,
                                                zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->kind, "full-duplex");
  EXPECT_EQ(scheduled->improvements, 0u);
  EXPECT_EQ(scheduled->schedule.horizon, scheduled->initial_horizon);
}

TEST(MatchingWaveOrder, Eligibility) {
  // A multicast disables the search.
  std::vector<PendingTransfer> const multicast = {transfer(0, {{1, 0x60000}}, 8, 0x70000),
                                                  transfer(2, {{3, 0x60000}, {4, 0x60000}}, 8, 0x70000)};
  EXPECT_FALSE(point_to_point_matching_wave_order(multicast, 64, identity(2)));
  // 12 transfers to 12 receivers, 9 from one tile: 9 > 2 * ceil(12 / 4).
  std::vector<PendingTransfer> skewed;
  for (std::uint16_t r = 0; r < 9; ++r)
    skewed.push_back(transfer(0, {{static_cast<std::uint16_t>(10 + r), 0x60000}}, 8, 0x70000));
  for (std::uint16_t s = 1; s <= 3; ++s)
    skewed.push_back(transfer(s, {{static_cast<std::uint16_t>(30 + s), 0x60000}}, 8, 0x70000));
  EXPECT_FALSE(point_to_point_matching_wave_order(skewed, 64, identity(12)));
}

TEST(MatchingWaveOrder, TwoWavesOfOneSendAndOneReceivePerTile) {
  // A -> X, A -> Y, B -> X, B -> Y.
  std::vector<PendingTransfer> const transfers = {
      transfer(0, {{2, 0x60000}}, 32, 0x70000), transfer(0, {{3, 0x60000}}, 32, 0x71000),
      transfer(1, {{2, 0x61000}}, 32, 0x70000), transfer(1, {{3, 0x61000}}, 32, 0x71000)};
  auto const order = point_to_point_matching_wave_order(transfers, 64, identity(4));
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 4u);
  for (std::size_t wave = 0; wave < 2; ++wave) {
    const PendingTransfer& a = transfers[(*order)[2 * wave]];
    const PendingTransfer& b = transfers[(*order)[2 * wave + 1]];
    EXPECT_NE(a.source, b.source);
    EXPECT_NE(a.destinations[0].first, b.destinations[0].first);
  }
  EXPECT_EQ(std::set<std::size_t>(order->begin(), order->end()).size(), 4u);
}

// The waves with buckets kept from one wave to the next are those of gathering and sorting every
// ready transfer for each wave: over point-to-point phases with and without memory dependencies
// (transfers released by a wave merged into their buckets), the reduction layout and a dense
// phase, in the greedy order, its reverse, a shuffled one and one with transfers missing (positions
// shared, where every wave is sorted by the whole comparison).
TEST(MatchingWaveOrder, SameAsRebuiltEachWave) {
  txu_exchange::Topology const t64 = first_tiles(64);
  std::vector<std::pair<std::string, std::vector<PendingTransfer>>> phases = {
      {"reduction", testing::reduction_phase({64, 2, 8, 12, 32})},
      {"dense", testing::dense_pending_phase(t64, 60, 1, 6)},
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    auto point_to_point = testing::random_pending_phase(t64, 160, seed, seed % 2 == 0 ? 0 : 15, 0x8000);
    std::erase_if(point_to_point, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    phases.emplace_back("random, seed " + std::to_string(seed), std::move(point_to_point));
  }
  std::size_t ordered = 0;
  std::size_t with_dependencies = 0;
  for (const auto& [name, transfers] : phases) {
    auto const receive = receive_configuration(transfers, 64).value();
    auto const greedy =
        materialize_greedy_schedule_impl(t64, transfers, receive, 64, false, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(greedy) << name;
    std::vector<std::size_t> const forward = greedy->order;
    std::vector<std::size_t> const backward(forward.rbegin(), forward.rend());
    std::vector<std::size_t> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<std::uint32_t>(forward.size())));
    std::vector<std::size_t> const partial(forward.begin(),
                                           forward.begin() + static_cast<std::ptrdiff_t>(forward.size() / 2));
    with_dependencies += !memory_dependencies(transfers, 64).empty();
    for (const auto& [order_name, order] : {std::pair{"greedy", forward}, std::pair{"reversed", backward},
                                            std::pair{"shuffled", shuffled}, std::pair{"partial", partial}}) {
      auto const expected = testing::rebuilt_wave_order(transfers, 64, order);
      EXPECT_EQ(point_to_point_matching_wave_order(transfers, 64, order), expected) << name << ", " << order_name;
      ordered += expected.has_value();
    }
  }
  EXPECT_GE(ordered, 10u);
  EXPECT_GE(with_dependencies, 4u);
}

TEST(MatchingWaveOrder, ReleasedTransferTakesItsPlaceInItsSendersBucket) {
  // Tile 1 sends 1 -> 3 and 1 -> 4 from 0x70000 and 0x71000, and 1 -> 5 from 0x60000, which
  // 0 -> 1 writes first. After the first wave (0 -> 1 and 1 -> 3), tile 1 sends the released
  // 1 -> 5 before 1 -> 4, which comes after it in the order.
  std::vector<PendingTransfer> const transfers = {
      transfer(0, {{1, 0x60000}}, 32, 0x70000), transfer(1, {{3, 0x60000}}, 32, 0x70000),
      transfer(1, {{4, 0x60000}}, 32, 0x71000), transfer(1, {{5, 0x60000}}, 32, 0x60000)};
  std::vector<std::size_t> const order = {0, 1, 3, 2};
  auto const waves = point_to_point_matching_wave_order(transfers, 64, order);
  EXPECT_EQ(waves, (std::optional<std::vector<std::size_t>>{{0, 1, 3, 2}}));
  EXPECT_EQ(waves, testing::rebuilt_wave_order(transfers, 64, order));
}

TEST(ImprovePendingSchedule, EqualHorizonKeepsTheGreedySchedule) {
  // Two independent transfers: the greedy schedule is already as short as any other.
  auto const scheduled = optimize_owned_pending(
      first_tiles(64), {transfer(0, {{1, 0x60000}}, 64, 0x70000), transfer(2, {{3, 0x60000}}, 64, 0x70000)}, 64,
      zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->kind, "full-duplex");
  EXPECT_EQ(scheduled->schedule.horizon, scheduled->initial_horizon);
}

TEST(CriticalChain, LaterIndexOnEqualEnds) {
  MaterializedSchedule schedule(4, 4, zelvor::WorkerPool::shared_default());
  schedule.timings[0] = ScheduledTransferTiming{std::nullopt, 0, 50, 1};
  schedule.timings[1] = ScheduledTransferTiming{0, 50, 100, 1};
  schedule.timings[2] = ScheduledTransferTiming{std::nullopt, 0, 40, 2};
  schedule.timings[3] = ScheduledTransferTiming{2, 40, 100, 2};
  EXPECT_EQ(critical_chain(schedule), (std::vector<std::size_t>{3, 2}));
  EXPECT_TRUE(critical_chain(MaterializedSchedule(4, 0, zelvor::WorkerPool::shared_default())).empty());
}

// SENDPICP alignment: the validated retry runs once and succeeds.
TEST(MaterializeGreedySchedule, ValidatedRetryOnAlignment) {
  txu_exchange::Topology const topology = first_tiles(16);
  std::vector<PendingTransfer> const transfers = testing::alignment_retry_phase();
  auto const receive = receive_configuration(transfers, 16).value();
  auto const unvalidated =
      materialize_greedy_schedule_impl(topology, transfers, receive, 16, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(unvalidated);
  ASSERT_FALSE(unvalidated->builder.finish());

  zelvor::log::Capture capture("txu_codegen::exchange=debug");
  auto const schedule =
      materialize_greedy_schedule(topology, transfers, receive, 16, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(schedule) << zelvor::debug_string(schedule.error());
  EXPECT_TRUE(schedule->builder.finish());
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "retrying exchange schedule with incremental instruction-alignment validation");
  EXPECT_EQ(events[0].field("transfers"), "6");
}

// Over random phases, improvements are counted per accepted step and name the last search.
TEST(ImprovePendingSchedule, KindsAndCounts) {
  txu_exchange::Topology const topology = first_tiles(64);
  std::set<std::string_view> kinds;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    auto transfers = testing::random_pending_phase(topology, 120, seed, seed % 2 == 0 ? 0 : 15, 0x8000);
    if (seed % 3 == 0) {
      // Point-to-point only.
      std::erase_if(transfers, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    }
    auto const scheduled = optimize_owned_pending(topology, transfers, 64, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(scheduled) << zelvor::debug_string(scheduled.error());
    kinds.insert(scheduled->kind);
    EXPECT_EQ(scheduled->kind == "critical-neighborhood", scheduled->improvements > 0);
    if (scheduled->kind != "full-duplex") {
      EXPECT_LT(scheduled->schedule.horizon, scheduled->initial_horizon);
    }
    bool const multicast = std::ranges::any_of(transfers, [](const auto& t) { return t.destinations.size() > 1; });
    if (multicast) {
      EXPECT_NE(scheduled->kind, "matching-waves");
    }
  }
  EXPECT_TRUE(kinds.contains("critical-neighborhood"));
}

// The re-list-scheduling with its bucket queue proposes the same order as with one binary heap of
// every entry: over point-to-point, multicast and paired phases, with memory dependencies (small
// address spans, dense phases whose receive areas wrap), phases dense enough that most entries go
// back to the queue many times, and marked sets from none to all. The current order is the greedy
// schedule's, its reverse (positions and buckets far from the ready order) or one with transfers
// missing (their positions all 0); the critical-neighbourhood step is compared on the greedy
// schedule itself.
TEST(RepairOrder, SameAsTheHeapOrder) {
  struct Case {
    std::string name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
  };
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  auto const point_to_point = [](std::vector<PendingTransfer> transfers) {
    std::erase_if(transfers, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    return transfers;
  };
  std::vector<Case> cases = {
      {"64 tiles, all-gather and blocks", t64, testing::all_gather_phase({64, 16, 4, 8, 256, 7})},
      {"64 tiles, dense point-to-point", t64, testing::dense_pending_phase(t64, 60, 1, 1)},
      {"64 tiles, dense multicast", t64, testing::dense_pending_phase(t64, 40, 3, 2)},
      {"1472 tiles, dense point-to-point", t1472, testing::dense_pending_phase(t1472, 6, 1, 3)},
      {"1472 tiles, dense multicast", t1472, testing::dense_pending_phase(t1472, 4, 2, 4)},
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 6, 32})},
      {"1472 tiles, reduction", t1472, testing::reduction_phase({1472, 8, 23, 1, 32})},
  };
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    std::string const s = ", seed " + std::to_string(seed);
    cases.push_back({"64 tiles, mixed" + s, t64, testing::random_pending_phase(t64, 600, seed, 15, 0x4000)});
    cases.push_back({"64 tiles, paired" + s, t64, testing::random_pending_phase(t64, 300, seed, 100, 0x4000)});
    cases.push_back({"64 tiles, point-to-point" + s, t64,
                     point_to_point(testing::random_pending_phase(t64, 900, seed, 0, 0x4000))});
    cases.push_back({"1472 tiles, mixed" + s, t1472, testing::random_pending_phase(t1472, 1500, seed, 15, 0x8000)});
  }
  std::size_t reordered = 0;
  std::size_t with_dependencies = 0;
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    std::size_t const n = c.transfers.size();
    auto const receive = receive_configuration(c.transfers, tiles).value();
    auto const greedy = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, false,
                                                         zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(greedy) << c.name;
    EXPECT_EQ(critical_neighbourhood_order(c.transfers, tiles, *greedy),
              testing::heap_critical_neighbourhood_order(c.transfers, tiles, *greedy))
        << c.name;

    auto const dependencies = dependency_lists(c.transfers, tiles);
    ASSERT_TRUE(dependencies) << c.name;
    if (!dependencies->successors.empty()) ++with_dependencies;
    std::vector<std::size_t> reversed(greedy->order.rbegin(), greedy->order.rend());
    std::vector<std::size_t> partial(greedy->order.begin(), greedy->order.begin() + static_cast<std::ptrdiff_t>(n / 2));
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    for (const std::vector<std::size_t>& current : {greedy->order, reversed, partial}) {
      for (std::uint32_t const percent : {0u, 1u, 10u, 50u, 100u}) {
        std::vector<std::uint8_t> marked(n, 0);
        for (std::uint8_t& m : marked) m = std::uniform_int_distribution<std::uint32_t>(1, 100)(rng) <= percent;
        auto const order = repair_order(c.transfers, tiles, current, marked, *dependencies);
        ASSERT_EQ(order, testing::heap_repair_order(c.transfers, tiles, current, marked))
            << c.name << ", " << percent << "% marked";
        if (order != current) ++reordered;
      }
    }
  }
  // The comparison is of orders the port model found, not of the current order handed back.
  EXPECT_GE(reordered, 10 * cases.size());
  EXPECT_GE(with_dependencies, cases.size() / 2);
}

}  // namespace
}  // namespace txu_codegen::exchange

namespace txu_codegen::exchange {
namespace {

// The improvement as it runs in turn: the matching-wave candidate, then the critical-neighbourhood
// loop from the schedule kept, each candidate order found whole, then materialized unless it is
// the current order.
OptimizedSchedule improve_in_turn(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                                  const ReceiveConfiguration& receive, std::uint16_t tiles,
                                  MaterializedSchedule schedule) {
  OptimizedSchedule result{std::move(schedule), "full-duplex", 0, 0, 0};
  if (auto const waves = point_to_point_matching_wave_order(transfers, tiles, result.schedule.order)) {
    auto candidate = materialize_schedule_order(topology, transfers, receive, tiles, *waves, false,
                                                zelvor::WorkerPool::shared_default());
    if (candidate && candidate->horizon < result.schedule.horizon) {
      result.schedule = std::move(*candidate);
      result.kind = "matching-waves";
    }
  }
  while (true) {
    auto const order = critical_neighbourhood_order(transfers, tiles, result.schedule);
    if (!order || *order == result.schedule.order) break;
    auto candidate = materialize_schedule_order(topology, transfers, receive, tiles, *order, false,
                                                zelvor::WorkerPool::shared_default());
    if (!candidate || candidate->horizon >= result.schedule.horizon) break;
    result.schedule = std::move(*candidate);
    ++result.improvements;
    result.kind = "critical-neighborhood";
  }
  return result;
}

// Where a candidate is materialized while the port model finds it, and the first step is made
// beside the wave candidate, the improvement keeps, counts and drops the same candidates as the
// improvement in turn: over small random phases (steps accepted), point-to-point ones (the waves
// kept or not, then steps) and large ones (candidates rejected for their horizon or failing to
// materialize), candidates given up once their horizon reaches the current one's or once a tile's
// program can no longer be finished among them; the events telling of them reach the caller's
// recording.
TEST(ImprovePendingSchedule, GrowingCandidatesAsInTurn) {
  struct Case {
    std::string name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
  };
  txu_exchange::Topology const t64 = first_tiles(64);
  std::vector<Case> cases = {
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 12, 32})},
      {"64 tiles, dense multicast", t64, testing::dense_pending_phase(t64, 70, 2, 6)},
      {"64 tiles, dense", t64, testing::dense_pending_phase(t64, 60, 1, 6)},
      {"1472 tiles, mixed", txu_exchange::Topology::t1472(),
       testing::random_pending_phase(txu_exchange::Topology::t1472(), 5000, 3, 15, 0x8000)},
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    cases.push_back({"64 tiles, random, seed " + std::to_string(seed), t64,
                     testing::random_pending_phase(t64, 120, seed, seed % 2 == 0 ? 0 : 15, 0x8000)});
    auto point_to_point = testing::random_pending_phase(t64, 160, seed, seed % 2 == 0 ? 0 : 15, 0x8000);
    std::erase_if(point_to_point, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    cases.push_back({"64 tiles, point-to-point, seed " + std::to_string(seed), t64, std::move(point_to_point)});
  }
  // Point-to-point phases whose waves are kept where a step from the greedy schedule would have
  // improved it too.
  for (std::uint32_t const seed : {6u, 18u}) {
    auto point_to_point = testing::random_pending_phase(t64, 100, seed, 15, 0x8000);
    std::erase_if(point_to_point, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    cases.push_back(
        {"64 tiles, point-to-point, waves kept, seed " + std::to_string(seed), t64, std::move(point_to_point)});
  }
  std::set<std::string_view> kinds;
  std::size_t improved = 0;
  std::size_t given_up = 0;
  std::size_t unfinishable = 0;
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    auto const receive = receive_configuration(c.transfers, tiles).value();
    auto greedy = materialize_greedy_schedule_impl(c.topology, c.transfers, receive, tiles, false,
                                                   zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(greedy) << c.name;
    auto const expected = improve_in_turn(c.topology, c.transfers, receive, tiles, *greedy);
    zelvor::log::Capture capture("txu_codegen::exchange=debug");
    // Every event of the improvement goes to the calling thread's recording, whichever thread made
    // the step it tells of.
    zelvor::log::RecordedEvents events;
    std::optional<OptimizedSchedule> improvement;
    {
      zelvor::log::Recording const recording(events);
      improvement.emplace(improve_pending_schedule(c.topology, c.transfers, receive, tiles, std::move(*greedy),
                                                   zelvor::WorkerPool::shared_default()));
    }
    EXPECT_TRUE(capture.events().empty()) << c.name;
    events.deliver();
    const OptimizedSchedule& result = *improvement;
    given_up += static_cast<std::size_t>(std::ranges::count_if(capture.events(), [](const auto& event) {
      return event.message == "critical-neighbourhood candidate reached the horizon";
    }));
    unfinishable += static_cast<std::size_t>(std::ranges::count_if(capture.events(), [](const auto& event) {
      return event.message == "critical-neighbourhood candidate cannot be finished";
    }));
    EXPECT_EQ(result.improvements, expected.improvements) << c.name;
    EXPECT_EQ(result.kind, expected.kind) << c.name;
    EXPECT_TRUE(testing::same_schedule(result.schedule, expected.schedule)) << c.name;
    improved += expected.improvements > 0;
    kinds.insert(expected.kind);
  }
  EXPECT_TRUE(kinds.contains("matching-waves"));
  EXPECT_TRUE(kinds.contains("critical-neighborhood"));
  EXPECT_GE(improved, 1u);
  EXPECT_GE(given_up, 1u);
  EXPECT_GE(unfinishable, 1u);
}

}  // namespace
}  // namespace txu_codegen::exchange
