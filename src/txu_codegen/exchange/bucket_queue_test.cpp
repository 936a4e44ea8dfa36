#include "txu_codegen/exchange/bucket_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/ready_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"

namespace txu_codegen::exchange {
namespace {

TEST(ReadyTransfer, PriorityChain) {
  ReadyTransfer const base{100, 2, 5, 10, 50, 3};
  auto with = [&](auto change) {
    ReadyTransfer e = base;
    change(e);
    return e;
  };
  // Each pair: (higher priority, lower priority) differing in one field.
  std::vector<std::pair<ReadyTransfer, ReadyTransfer>> const cases = {
      {with([](auto& e) { e.ready = 9; }), base},
      {with([](auto& e) { e.work = 101; }), base},
      {with([](auto& e) { e.destinations = 3; }), base},
      {with([](auto& e) { e.cycles = 51; }), base},
      {with([](auto& e) { e.source = 2; }), base},
      {with([](auto& e) { e.index = 4; }), base},
      // An earlier field outweighs every later one.
      {with([](auto& e) {
         e.work = 101;
         e.destinations = 0;
         e.cycles = 0;
       }),
       base},
  };
  for (const auto& [high, low] : cases) {
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
  }
}

// The bucket queue of the greedy pass's entries pops what one binary heap of all entries pops, over seeded runs of the
// greedy pass's pattern (pop, then put back at a later cycle or not at all, and new entries at or after the cycle
// popped) and of arbitrary pushes, earlier cycles and the bucket being popped from included. Entries put back with
// their work kept arrive in long runs in order, which are merged; with new work they arrive in many short runs, which
// are sorted.
TEST(BucketQueue, PopsAsTheHeap) {
  struct Case {
    const char* name;
    bool monotone;       // pushes never go before the last popped cycle
    std::uint32_t span;  // cycles and work drawn from [0, span]
    bool keep_work;      // entries put back keep their work
  };
  for (const Case& c : {Case{"monotone, few cycles", true, 4, false}, Case{"monotone", true, 1000, false},
                        Case{"monotone, work kept", true, 8, true}, Case{"any order, few cycles", false, 4, false},
                        Case{"any order", false, 1000, false}, Case{"any order, work kept", false, 8, true}}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937 rng(seed);
      auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
      };
      std::priority_queue<ReadyTransfer> heap;
      BucketQueue<ReadyTransfer, ready_key> buckets;
      std::uint32_t next_index = 0;
      std::uint32_t last = 0;
      auto const push = [&](ReadyTransfer entry) {
        heap.push(entry);
        buckets.push(entry);
      };
      auto const fresh = [&] {
        ReadyTransfer e{uniform(0, c.span), uniform(1, 3),
                        next_index++,       0,
                        uniform(1, 4),      static_cast<std::uint16_t>(uniform(0, 3))};
        e.ready = c.monotone ? last + uniform(0, c.span) : uniform(0, c.span);
        return e;
      };
      for (int i = 0; i < 50; ++i) push(fresh());
      for (int step = 0; step < 3000 && !heap.empty(); ++step) {
        ASSERT_FALSE(buckets.empty()) << c.name << ", seed " << seed;
        ReadyTransfer const expected = heap.top();
        heap.pop();
        if (step % 2 == 0) {
          ASSERT_EQ(buckets.top().index, expected.index);  // top leaves the order as it is
        }
        ReadyTransfer entry = buckets.pop();
        ASSERT_EQ(entry.index, expected.index) << c.name << ", seed " << seed << ", step " << step;
        ASSERT_EQ(entry.ready, expected.ready);
        ASSERT_EQ(entry.work, expected.work);
        last = entry.ready;
        if (uniform(0, 3) != 0) {  // put back
          entry.ready = c.monotone ? last + uniform(0, c.span) : uniform(0, c.span);
          if (!c.keep_work) entry.work = uniform(0, c.span);
          push(entry);
        }
        if (step < 2000 && uniform(0, 2) == 0) push(fresh());
      }
      EXPECT_EQ(heap.empty(), buckets.empty());
    }
  }
}

std::uint32_t start_of(const RepairReady& entry) { return entry.start; }
std::uint32_t bucket_of(const RepairReady& entry) { return entry.bucket; }

// Pushes `entries` as they come (`sequences` 0), or as that many consecutive sequences each in
// order of rank, the way entries set aside from one bucket come back to another.
void push_in_sequences(std::vector<RepairReady> entries, std::size_t sequences,
                       const std::function<void(const RepairReady&)>& push) {
  if (sequences > 0) {
    std::size_t const length = (entries.size() + sequences - 1) / sequences;
    for (std::size_t begin = 0; begin < entries.size(); begin += length) {
      auto const first = entries.begin() + static_cast<std::ptrdiff_t>(begin);
      auto const last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(begin + length, entries.size()));
      std::stable_sort(first, last, [](const RepairReady& a, const RepairReady& b) { return a.bucket < b.bucket; });
    }
  }
  for (const RepairReady& entry : entries) push(entry);
}

// With a rank as its second key, a bucket that has to be sorted is grouped by rank first; it
// still pops what one binary heap pops, whether its ranks are few beside its entries (distributed)
// or spread wider (sorted whole) or its entries came as a few sequences in order of rank
// (gathered), with entries put back at later or earlier starts and with ranks, work and
// continuations changed or kept.
TEST(BucketQueue, RankedPopsAsTheHeap) {
  for (auto const& [ranks, sequences] :
       {std::pair{1u, 0u}, {8u, 0u}, {100000u, 0u}, {8u, 3u}, {300u, 40u}, {100000u, 200u}}) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed);
      auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
      };
      std::priority_queue<RepairReady> heap;
      BucketQueue<RepairReady, start_of, bucket_of> buckets;
      std::uint32_t next_index = 0;
      auto const push = [&](const RepairReady& entry) {
        heap.push(entry);
        buckets.push(entry);
      };
      auto const fresh = [&] {
        RepairReady e;
        e.start = uniform(0, 6);
        e.bucket = uniform(0, ranks - 1);
        e.continuations = uniform(0, 2);
        e.marked = uniform(0, 1) == 1;
        e.work = uniform(0, 3);
        e.position = uniform(0, 50);
        e.index = next_index++;
        return e;
      };
      // Enough entries in one start for its bucket to be sorted rather than merged.
      std::vector<RepairReady> initial;
      for (int i = 0; i < 2000; ++i) initial.push_back(fresh());
      push_in_sequences(initial, sequences, push);
      for (int step = 0; step < 6000 && !heap.empty(); ++step) {
        RepairReady const expected = heap.top();
        heap.pop();
        RepairReady entry = buckets.pop();
        ASSERT_EQ(entry, expected) << ranks << " ranks, " << sequences << " sequences, seed " << seed << ", step "
                                   << step;
        if (uniform(0, 3) != 0) {  // put back
          entry.start = uniform(0, 2) == 0 ? uniform(0, 6) : entry.start + uniform(0, 3);
          entry.work = uniform(0, 3);
          entry.continuations = uniform(0, 2);
          push(entry);
        }
        if (step < 4000 && uniform(0, 2) == 0) push(fresh());
      }
      EXPECT_EQ(heap.empty(), buckets.empty());
    }
  }
}

// Entries that a pop's `take` wants leave a bucket distributed or gathered by rank when the pops
// reach their rank, and every entry popped is still the one of highest priority among those left.
TEST(BucketQueue, RankedPopsLeaveTakenEntriesOut) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::size_t const sequences = seed % 2 == 0 ? 0 : seed;
    std::mt19937 rng(seed);
    auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
    };
    auto const higher = [](const RepairReady& a, const RepairReady& b) { return b < a; };
    std::set<RepairReady, decltype(higher)> present(higher);  // highest priority first
    BucketQueue<RepairReady, start_of, bucket_of> buckets;
    std::uint32_t next_index = 0;
    auto const push = [&](const RepairReady& entry) {
      present.insert(entry);
      buckets.push(entry);
    };
    auto const fresh = [&] {
      RepairReady e;
      e.start = uniform(0, 6);
      e.bucket = uniform(0, 7);
      e.work = uniform(0, 3);
      e.position = uniform(0, 50);
      e.index = next_index++;
      return e;
    };
    std::vector<RepairReady> initial;
    for (int i = 0; i < 2000; ++i) initial.push_back(fresh());
    push_in_sequences(initial, sequences, push);
    std::uint32_t const residue = seed % 3;
    auto const take = [&](const RepairReady& e) { return e.index % 3 == residue; };
    std::size_t taken_total = 0;
    for (int step = 0; step < 6000 && !buckets.empty(); ++step) {
      std::vector<RepairReady> taken;
      std::optional<RepairReady> const entry = buckets.pop_unless(take, taken);
      for (const RepairReady& e : taken) {
        ASSERT_TRUE(take(e));
        ASSERT_EQ(present.erase(e), 1u);
      }
      taken_total += taken.size();
      ASSERT_EQ(buckets.size(), present.size() - (entry ? 1 : 0)) << "seed " << seed << ", step " << step;
      if (!entry) continue;
      ASSERT_EQ(*entry, *present.begin()) << "seed " << seed << ", step " << step;
      present.erase(present.begin());
      if (uniform(0, 3) != 0) {  // put back at a later start
        RepairReady later = *entry;
        later.start += uniform(1, 3);
        later.work = uniform(0, 3);
        push(later);
      }
      if (step < 4000 && uniform(0, 2) == 0) push(fresh());
    }
    EXPECT_GT(taken_total, 0u);
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
