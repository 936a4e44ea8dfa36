#include "txu_codegen/exchange/final_check_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/testing/dense_pending.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

struct Phase {
  std::string name;
  txu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
};

std::vector<Phase> phases() {
  txu_exchange::Topology const t16 = testing::first_tiles(16);
  txu_exchange::Topology const t64 = testing::first_tiles(64);
  std::vector<Phase> all = {
      {"16 tiles, alignment retry", t16, testing::alignment_retry_phase()},
      {"64 tiles, reduction", t64, testing::reduction_phase({64, 2, 8, 12, 32})},
      {"64 tiles, dense", t64, testing::dense_pending_phase(t64, 60, 1, 6)},
      {"64 tiles, dense multicast", t64, testing::dense_pending_phase(t64, 40, 2, 6)},
  };
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    all.push_back({"64 tiles, random, seed " + std::to_string(seed), t64,
                   testing::random_pending_phase(t64, 400, seed, seed % 2 == 0 ? 0 : 15, 0x4000)});
  }
  return all;
}

// A seeded order that keeps every transfer after its memory predecessors.
std::vector<std::size_t> random_topological_order(std::span<const PendingTransfer> transfers, std::uint16_t tiles,
                                                  std::uint32_t seed) {
  std::size_t const n = transfers.size();
  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::size_t> predecessors(n, 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tiles)) {
    successors[a].push_back(b);
    ++predecessors[b];
  }
  std::mt19937 rng(seed);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (predecessors[i] == 0) ready.push_back(i);
  }
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    std::size_t const at = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng);
    std::size_t const i = ready[at];
    ready[at] = ready.back();
    ready.pop_back();
    order.push_back(i);
    for (std::size_t const j : successors[i]) {
      if (--predecessors[j] == 0) ready.push_back(j);
    }
  }
  return order;
}

// A tile as it stood at one append: its frontier, events and sender rows then.
struct TileSnapshot {
  std::uint16_t tile = 0;
  std::uint64_t frontier = 0;
  std::vector<txu_exchange::ReceiveEvent> events;
  std::size_t sender_rows = 0;
};

// The events of `before` missing from `after` and the other way round (as multisets).
std::vector<txu_exchange::ReceiveEvent> changed_events(std::vector<txu_exchange::ReceiveEvent> before,
                                                       std::vector<txu_exchange::ReceiveEvent> after) {
  auto const less = [](const txu_exchange::ReceiveEvent& a, const txu_exchange::ReceiveEvent& b) {
    return std::tie(a.cycle, a.word, a.kind) < std::tie(b.cycle, b.word, b.kind);
  };
  std::ranges::sort(before, less);
  std::ranges::sort(after, less);
  std::vector<txu_exchange::ReceiveEvent> changed;
  std::ranges::set_symmetric_difference(before, after, std::back_inserter(changed), less);
  return changed;
}

struct Watched {
  std::optional<std::size_t> doomed_at;  // the append after which the watch first tells
  std::size_t checked_tiles = 0;         // snapshots checked against the complete schedule
};

// Materializes `order` without validation as the growing materializer does, asking the watch
// after every append but the last, and checks each tile's frontier at a few appends against what
// the later appends changed on the tile.
Watched watch_order(const Phase& phase, const ReceiveConfiguration& receive, std::span<const std::size_t> order) {
  auto const tiles = static_cast<std::uint16_t>(phase.topology.tile_count());
  std::size_t const n = phase.transfers.size();
  FinalCheckWatch watch(phase.topology, phase.transfers, receive, tiles);
  MaterializedSchedule schedule(tiles, n, zelvor::WorkerPool::shared_default());
  LastUserTable last_users(tiles);
  std::vector<std::vector<std::size_t>> predecessors(n);
  for (auto const& [a, b] : memory_dependencies(phase.transfers, tiles)) predecessors[b].push_back(a);
  std::vector<std::uint32_t> completion(n, 0);
  std::vector<TileSnapshot> snapshots;
  Watched watched;
  for (std::size_t position = 0; position < n; ++position) {
    std::size_t const r = order[position];
    std::uint32_t earliest = 0;
    for (std::size_t const p : predecessors[r]) earliest = std::max(earliest, completion[p]);
    auto const end = schedule.append(phase.topology, phase.transfers, receive, r, earliest, false, last_users);
    if (!end) return watched;
    completion[r] = *end;
    if (position + 1 == n) break;
    if (!watched.doomed_at && watch.doomed(schedule)) watched.doomed_at = position;
    if (position % (n / 5 + 1) == n / 10) {
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        const txu_exchange::TileProgramSchedule& s = schedule.builder.schedules()[tile];
        snapshots.push_back(TileSnapshot{tile, watch.frontier(schedule, tile), s.events, s.sender_rows.size()});
      }
    }
  }
  for (const TileSnapshot& snapshot : snapshots) {
    const txu_exchange::TileProgramSchedule& s = schedule.builder.schedules()[snapshot.tile];
    for (const txu_exchange::ReceiveEvent& event : changed_events(snapshot.events, s.events)) {
      EXPECT_GE(event.cycle, snapshot.frontier) << phase.name << ", tile " << snapshot.tile;
    }
    for (std::size_t row = snapshot.sender_rows; row < s.sender_rows.size(); ++row) {
      EXPECT_GE(s.sender_rows[row].start, snapshot.frontier) << phase.name << ", tile " << snapshot.tile;
    }
    ++watched.checked_tiles;
  }
  return watched;
}

// Over seeded phases and orders (the unvalidated greedy order, the critical-neighbourhood
// candidate around it, seeded topological orders): every event and sender row that appends after
// a tile's frontier was taken add or remove lies at or after it, and wherever the watch tells
// that the final check will fail, finishing the whole order (the oracle) fails for alignment.
TEST(FinalCheckWatch, FrontierBoundsLaterChangesAndDoomAgreesWithTheFullBuild) {
  std::size_t doomed = 0;
  std::size_t failing = 0;
  std::size_t orders = 0;
  for (const Phase& phase : phases()) {
    auto const tiles = static_cast<std::uint16_t>(phase.topology.tile_count());
    auto const receive = receive_configuration(phase.transfers, tiles).value();
    auto const greedy = materialize_greedy_schedule_impl(phase.topology, phase.transfers, receive, tiles, false,
                                                         zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(greedy) << phase.name;
    std::vector<std::vector<std::size_t>> candidates = {greedy->order};
    if (auto const order = critical_neighbourhood_order(phase.transfers, tiles, *greedy)) candidates.push_back(*order);
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
      candidates.push_back(random_topological_order(phase.transfers, tiles, seed));
    }
    for (const std::vector<std::size_t>& order : candidates) {
      ++orders;
      Watched const watched = watch_order(phase, receive, order);
      EXPECT_GT(watched.checked_tiles, 0u) << phase.name;
      auto const full = materialize_schedule_order(phase.topology, phase.transfers, receive, tiles, order, false,
                                                   zelvor::WorkerPool::shared_default());
      bool const unaligned = !full && std::holds_alternative<ExchangeLoweringError::Exchange>(full.error().variant) &&
                             std::get<ExchangeLoweringError::Exchange>(full.error().variant)
                                 .error.is_rule(txu_exchange::rule::sendpicp_instruction_alignment);
      failing += unaligned;
      if (watched.doomed_at) {
        ++doomed;
        EXPECT_TRUE(unaligned) << phase.name << ", doomed after append " << *watched.doomed_at;
      }
    }
  }
  // The comparison is of orders the watch gives up on, not only of orders it lets through.
  EXPECT_GE(doomed, orders / 4) << failing << " of " << orders << " orders fail for alignment";
}

}  // namespace
}  // namespace txu_codegen::exchange
