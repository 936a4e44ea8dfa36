/*
 * Tests the slice index's first-wins lookup, the overlap check over pointers to slices, and the
 * error and run counts of shard work done side by side or in order.
 */
#include "brakkel/diagnostic/shard_slices.hpp"
#include "zelvor/worker_pool.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brakkel::diagnostic {
namespace {

using txu_package::RegionSlice;

// slices[2] repeats (2, 0x100) and loses to slices[0]. (0x100, 2) swaps tile and address and still
// has its own key.
TEST(ShardSlices, FindsTheFirstSliceAtATileAndAddress) {
  std::vector<RegionSlice> const slices = {
      {.tile = 2, .address = 0x100, .offset = 0, .size = 8},
      {.tile = 3, .address = 0x100, .offset = 8, .size = 8},
      {.tile = 2, .address = 0x100, .offset = 16, .size = 8},
      {.tile = 0x100, .address = 2, .offset = 24, .size = 8},
  };
  SliceIndex const index(slices);
  EXPECT_EQ(index.find(2, 0x100), &slices[0]);
  EXPECT_EQ(index.find(3, 0x100), &slices[1]);
  EXPECT_EQ(index.find(0x100, 2), &slices[3]);
  EXPECT_EQ(index.find(2, 0x104), nullptr);
}

// The cases cover touching ranges given out of order, null entries, a zero-size slice that is
// dropped even at another's start, a range ending at UINT64_MAX, the same slice used twice, and
// ranges 16-24 and 20-28 overlapping.
TEST(ShardSlices, DisjointOnlyWhenNoTwoShardsWriteTheSameBytes) {
  std::vector<RegionSlice> const slices = {
      {.offset = 16, .size = 8}, {.offset = 0, .size = 8}, {.offset = 8, .size = 8},
      {.offset = 20, .size = 8}, {.offset = 8, .size = 0}, {.offset = UINT64_MAX - 4, .size = 4},
  };
  struct Case {
    const char* label;
    std::vector<const RegionSlice*> used;
    bool disjoint;
  };
  Case const cases[] = {
      {"touching, out of order", {&slices[0], &slices[1], &slices[2]}, true},
      {"missing slices left out", {nullptr, &slices[1], nullptr, &slices[0]}, true},
      {"empty slice at another's start", {&slices[4], &slices[2], &slices[5]}, true},
      {"one slice for two shards", {&slices[1], &slices[2], &slices[1]}, false},
      {"overlapping", {&slices[2], &slices[3], &slices[0]}, false},
      {"nothing", {}, true},
  };
  for (Case const& c : cases) EXPECT_EQ(disjoint_slices(c.used), c.disjoint) << c.label;
}

TEST(ShardSlices, SideBySideOrInOrderTheLowestFailingShardReports) {
  for (bool side_by_side : {true, false}) {
    std::vector<std::atomic_int> runs(200);
    // Shards 37, 150 and 151 fail. Both modes must report shard 37 and run shards 0 to 37 once
    // each. Only the in-order mode is sure to skip shards 38 and up.
    auto outcome = for_each_shard(zelvor::WorkerPool::shared_default(), 200, side_by_side,
                                  [&](std::size_t s) -> zelvor::Result<void> {
                                    ++runs[s];
                                    if (s == 37 || s == 150 || s == 151)
                                      return std::unexpected(zelvor::Error("shard " + std::to_string(s)));
                                    return {};
                                  });
    ASSERT_FALSE(outcome) << side_by_side;
    EXPECT_EQ(outcome.error().message(), "shard 37") << side_by_side;
    for (std::size_t s = 0; s <= 37; ++s) EXPECT_EQ(runs[s], 1) << s;
    if (!side_by_side) {
      for (std::size_t s = 38; s < 200; ++s) EXPECT_EQ(runs[s], 0) << s;
    }
    // With no failures, each of 300 shards runs exactly once in either mode.
    std::vector<std::atomic_int> all(300);
    EXPECT_TRUE(for_each_shard(zelvor::WorkerPool::shared_default(), 300, side_by_side,
                               [&](std::size_t s) -> zelvor::Result<void> {
                                 ++all[s];
                                 return {};
                               }));
    for (std::size_t s = 0; s < 300; ++s) EXPECT_EQ(all[s], 1) << s;
  }
}

}  // namespace
}  // namespace brakkel::diagnostic
