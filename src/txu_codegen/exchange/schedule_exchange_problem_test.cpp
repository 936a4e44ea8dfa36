// Snapshot phase scheduling: the T1472 numbering of the first tiles, tile-count and transfer
// checks before scheduling, recorded widths kept, and repeatable runs.
#include "txu_codegen/exchange/schedule_exchange_problem.hpp"
#include "zelvor/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace txu_codegen::exchange {
namespace {

using Width = ExchangeItemWidth;

ExchangeScheduleProblem problem() {
  ExchangeScheduleProblem p;
  p.phase = 9;
  // Tile 0 is the lone destination of transfer 1 at 0x63000, which the test expects as its preset
  // receive address. Tiles 5 and 6 share the multicast of transfer 0.
  p.transfers = {
      {0, {0x60000}, {{5, 0x61000}, {6, 0x61000}}, 64, Width::Word32},
      {5, {0x62000}, {{0, 0x63000}}, 16, Width::Word32},
      // Paired: tiles 8 and 9 send together to the pair 20 and 21.
      {8, {0x70000}, {{20, 0x70000}, {21, 0x70000}}, 128, Width::Paired64},
  };
  return p;
}

TEST(ScheduleExchangeProblem, SnapshotTopology) {
  // 0 and 1473 sit just outside the valid range 1 to 1472. Scheduling with either count must fail
  // with the identical error, showing the count is checked first.
  for (std::uint16_t const count : {std::uint16_t{0}, std::uint16_t{1473}}) {
    auto const refused = snapshot_topology(count);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid exchange-schedule snapshot: tile count " + std::to_string(count) +
                                             " is outside the T1472 topology");
    EXPECT_EQ(schedule_exchange_problem(count, problem(), zelvor::WorkerPool::shared_default()).error(),
              refused.error());
  }
  auto const first = snapshot_topology(64);
  ASSERT_TRUE(first);
  const std::vector<std::uint16_t>& ids = first->physical_ids();
  ASSERT_EQ(ids.size(), 64u);
  // The physical numbering is not consecutive, so the test pins the first eight ids and
  // spot-checks positions 46 and 47.
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin(), ids.begin() + 8),
            (std::vector<std::uint16_t>{0, 2, 64, 66, 128, 130, 192, 194}));
  EXPECT_EQ(ids[46], 1409u);
  EXPECT_EQ(ids[47], 1411u);
  // The full count must reproduce the T1472 map itself.
  EXPECT_EQ(snapshot_topology(1472)->physical_ids(), txu_exchange::Topology::t1472().physical_ids());
  EXPECT_EQ(snapshot_topology(1)->tile_count(), 1u);
}

TEST(ScheduleExchangeProblem, SchedulesWithRecordedWidths) {
  // All endpoints in the problem are below tile 22, so 64 tiles hold every one of them.
  auto const run = schedule_exchange_problem(64, problem(), zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->phase.index, 9u);
  ASSERT_EQ(run->rows.size(), 64u);
  EXPECT_EQ(run->row_patches, std::vector<std::vector<ExchangeRowPatch>>(64));
  // The phase horizon equals the largest per-tile horizon.
  EXPECT_EQ(run->horizon, *std::ranges::max_element(run->tile_horizons));
  EXPECT_FALSE(run->kind.empty());
  for (std::uint16_t t = 0; t < 64; ++t) {
    // The endpoints are all sources and destinations plus tile 9, the pair partner. Every other
    // tile must be inactive and carry the inactive program row.
    bool const endpoint = t == 0 || t == 5 || t == 6 || t == 8 || t == 9 || t == 20 || t == 21;
    EXPECT_EQ(run->active[t], endpoint) << t;
    if (!endpoint) {
      EXPECT_EQ(run->rows[t], inactive_exchange_program()) << t;
    }
  }
  // The lone receive of tile 0 uses a preset address; multicast receivers have none.
  EXPECT_EQ(run->receive_addresses[0], 0x63000u);
  // Tile 5 receives only through the multicast of transfer 0, so it has no preset address.
  EXPECT_EQ(run->receive_addresses[5], 0u);
  // The paired transfer stays paired.
  ASSERT_FALSE(run->activities[8].empty());
  // Sender 8 and receiver 20 must both record width 1, and the sender must move all 128 words in
  // one activity.
  EXPECT_EQ(run->activities[8].front().width, 1u);
  EXPECT_EQ(run->activities[8].front().words, 128u);
  ASSERT_FALSE(run->activities[20].empty());
  EXPECT_EQ(run->activities[20].front().width, 1u);

  // A second run must equal the first field for field, so the parallel work may not change the
  // result.
  auto const again = schedule_exchange_problem(64, problem(), zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *run);
}

TEST(ScheduleExchangeProblem, InvalidTransfersRefusedBeforeScheduling) {
  ExchangeScheduleProblem p = problem();
  // With 64 tiles the valid ids are 0 to 63, so destination 64 is refused. The message names phase
  // 9 and transfer 1.
  p.transfers[1].destinations[0].tile = 64;
  auto const refused = schedule_exchange_problem(64, p, zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid exchange-schedule snapshot: phase 9 transfer 1 has invalid destination tile 64");
  // The same problem fits 65 tiles.
  EXPECT_TRUE(schedule_exchange_problem(65, p, zelvor::WorkerPool::shared_default()));

  // An empty problem on a single tile still schedules successfully.
  EXPECT_TRUE(schedule_exchange_problem(1, ExchangeScheduleProblem{3, {}}, zelvor::WorkerPool::shared_default()));
}

}  // namespace
}  // namespace txu_codegen::exchange
