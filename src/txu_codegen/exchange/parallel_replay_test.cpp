#include "txu_codegen/exchange/parallel_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "txu_codegen/exchange/growing_order.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "txu_codegen/exchange/testing/same_schedule.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

// The order appended one transfer after the other, each after its memory predecessors.
MaterializedSchedule one_by_one(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                                const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                std::span<const std::size_t> order, bool validate) {
  std::vector<std::vector<std::size_t>> predecessors(transfers.size());
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) predecessors[b].push_back(a);
  MaterializedSchedule schedule(tile_count, transfers.size(), zelvor::WorkerPool::shared_default());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint32_t> completion(transfers.size(), 0);
  for (std::size_t const i : order) {
    std::uint32_t earliest = 0;
    for (std::size_t const p : predecessors[i]) earliest = std::max(earliest, completion[p]);
    auto const end = schedule.append(topology, transfers, receive, i, earliest, validate, last_users);
    EXPECT_TRUE(end) << zelvor::debug_string(end.error());
    if (end) completion[i] = *end;
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// A topological order other than index order: repeatedly the ready transfer a seeded draw picks.
std::vector<std::size_t> shuffled_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                        std::uint32_t seed) {
  std::vector<std::vector<std::size_t>> successors(transfers.size());
  std::vector<std::size_t> waiting(transfers.size(), 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    successors[a].push_back(b);
    ++waiting[b];
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::mt19937 rng(seed);
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    std::size_t const k = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng);
    std::size_t const i = ready[k];
    ready[k] = ready.back();
    ready.pop_back();
    order.push_back(i);
    for (std::size_t const j : successors[i]) {
      if (--waiting[j] == 0) ready.push_back(j);
    }
  }
  return order;
}

// Over seeded phases at 64 and 1472 tiles (random point-to-point, multicast and paired transfers
// with dense memory conflicts; a dense reduction of 32-word pieces; multicasts to 45 tiles), in a
// shuffled topological order, with and without validation and on pools of one and four threads:
// the parallel replay builds exactly the schedule of appending one transfer after the other, and
// so does the replay of a growing order (without validation).
TEST(ParallelReplay, SameAsAppendingOneByOne) {
  struct Case {
    const char* name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
  };
  txu_exchange::Topology const t64 = testing::first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  std::vector<Case> cases;
  cases.push_back({"random 64", t64, testing::random_pending_phase(t64, 600, 7, 15, 0x4000)});
  cases.push_back({"random 1472", t1472, testing::random_pending_phase(t1472, 1500, 8, 15, 0x4000)});
  cases.push_back({"reduction 1472", t1472,
                   testing::reduction_phase(testing::ReductionShape{.stride = 8, .group = 8, .per_pair = 1})});
  cases.push_back(
      {"all-gather 1472", t1472,
       testing::all_gather_phase(testing::AllGatherShape{.group = 46, .chunks = 2, .block_words = 64, .seed = 3})});
  auto one = zelvor::WorkerPool::create(1, [](std::size_t i) { return "replay-one-" + std::to_string(i); });
  auto four = zelvor::WorkerPool::create(4, [](std::size_t i) { return "replay-four-" + std::to_string(i); });
  ASSERT_TRUE(one && four);
  for (const Case& c : cases) {
    auto const tile_count = static_cast<std::uint16_t>(c.topology.tile_count());
    ReceiveConfiguration const receive = testing::receive_configuration_of(c.transfers, tile_count);
    std::vector<std::size_t> const order = shuffled_order(c.transfers, tile_count, 11);
    ASSERT_EQ(order.size(), c.transfers.size()) << c.name;
    for (bool const validate : {false, true}) {
      MaterializedSchedule const expected = one_by_one(c.topology, c.transfers, receive, tile_count, order, validate);
      for (zelvor::WorkerPool* pool : {one->get(), four->get()}) {
        auto const parallel =
            materialize_order_in_parallel(c.topology, c.transfers, receive, tile_count, order, validate, *pool);
        ASSERT_TRUE(parallel) << c.name;
        EXPECT_TRUE(testing::same_schedule(*parallel, expected))
            << c.name << (validate ? " validated" : "") << " on " << pool->threads() << " threads";
      }
      if (validate) continue;
      // The replay of an order published as it is found, with the phase's dependency lists.
      GrowingOrder growing(order.size());
      for (std::size_t const i : order) growing.append(i);
      growing.finish();
      auto const grown = materialize_growing_order(c.topology, c.transfers, receive, tile_count,
                                                   dependency_lists(c.transfers, tile_count).value(), growing, {},
                                                   expected.horizon + 1, zelvor::WorkerPool::shared_default());
      ASSERT_TRUE(grown) << c.name;
      EXPECT_TRUE(testing::same_schedule(*grown, expected)) << c.name << " grown";
    }
  }
}

// What the one-by-one replay must report is left to it: an order that is no topological
// permutation, and an append that fails.
TEST(ParallelReplay, LeavesBadOrdersAndFailuresToTheOneByOneReplay) {
  txu_exchange::Topology const topology = testing::first_tiles(64);
  std::vector<PendingTransfer> transfers = testing::random_pending_phase(topology, 80, 5, 15, 0x4000);
  ReceiveConfiguration const receive = testing::receive_configuration_of(transfers, 64);
  zelvor::WorkerPool& pool = zelvor::WorkerPool::shared_default();
  std::vector<std::size_t> order(transfers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  ASSERT_TRUE(materialize_order_in_parallel(topology, transfers, receive, 64, order, false, pool));

  std::vector<std::size_t> repeated = order;
  repeated.back() = 0;
  EXPECT_FALSE(materialize_order_in_parallel(topology, transfers, receive, 64, repeated, false, pool));
  std::vector<std::size_t> shorter(order.begin(), order.end() - 1);
  EXPECT_FALSE(materialize_order_in_parallel(topology, transfers, receive, 64, shorter, false, pool));
  auto const dependencies = memory_dependencies(transfers, 64);
  ASSERT_FALSE(dependencies.empty());
  std::vector<std::size_t> early = order;
  std::swap(early[dependencies.front().first], early[dependencies.front().second]);
  EXPECT_FALSE(materialize_order_in_parallel(topology, transfers, receive, 64, early, false, pool));

  transfers[40].words = 0;  // no payload: its append fails
  EXPECT_FALSE(materialize_order_in_parallel(topology, transfers, receive, 64, order, false, pool));
}

}  // namespace
}  // namespace txu_codegen::exchange
