// The queue discipline of the greedy pass over a phase without multicasts, which pops as a pass
// by entries would, with fewer pops. There the endpoint work of a transfer never changes, so each
// transfer is ranked once by ReadyTransfer's order of its entry with the ready cycle left out, and
// a queue entry (RankedRun) stands for a run of entries with the same endpoints and stored cycle.
// A stored cycle is never below the transfer's dependency-ready cycle (it is that cycle or a start
// found later). When a port is busy beyond the stored cycle, the pass by entries moves the run's
// first entry to the cycle its ports are free; it pops next the run's next entry unless the queue
// holds one of higher priority, and as nothing was appended between, moves it to the same cycle:
// so the entries of the run before that one move on together. Otherwise the first entry alone is
// appended or moved to an earlier cycle (where it is popped and appended next). The pass appends
// the transfers the pass by entries appends, in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/internal/greedy_pass.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"

namespace txu_codegen::exchange::internal {

// The transfers by rank: their entries at one ready cycle in ReadyTransfer's order, highest
// first, made by the pass's own entries (GreedyPass::entry).
struct Ranking {
  explicit Ranking(const GreedyPass& pass);

  std::vector<std::uint32_t> by_rank;
  std::vector<std::uint32_t> rank_of;  // per transfer
};

class RankedRuns {
 public:
  // The discipline over the transfers of the ranks `members` (ascending).
  RankedRuns(const GreedyPass& pass, const Ranking& ranking, std::span<const std::uint32_t> members);

  // Seed: the members ready at the start, one run per set of endpoints in ascending rank.
  void seed();
  bool empty() const { return queue_.empty(); }
  // Pop: the transfer of the run of highest priority when its first entry's ports are free at its
  // stored cycle, with the key of the pop; otherwise re-queued, and nothing handed over. An
  // entry moved to an earlier cycle is handed over at the next pop with the key it was first
  // popped with.
  std::optional<Popped> pop();
  // A transfer released by an append, queued on its own.
  void release(std::size_t j);

 private:
  using Tiles = std::array<std::uint16_t, 3>;  // source, partner, destination (no_tile: none)

  Tiles endpoints(std::size_t i) const;
  // A run of the ranks [begin, end), the first and the last of them given.
  void push_run(std::uint32_t cycle, std::uint32_t begin, std::uint32_t end, std::uint32_t first, std::uint32_t last,
                const Tiles& tiles);
  // Re-queue: the run whose ports are busy until `busy`, beyond its stored cycle.
  inline void requeue_run(const RankedRun& run, std::uint32_t busy);

  const GreedyPass& pass_;
  const Ranking& ranking_;
  std::span<const std::uint32_t> members_;
  // The ranks of the runs, each run a range: first those ready at the start, then each transfer
  // released later on its own.
  std::vector<std::uint32_t> ranks_;
  BucketQueue<RankedRun, ranked_run_key> queue_;
  // The key an entry moved to an earlier cycle was popped with, for its append at the next pop.
  std::optional<std::uint64_t> moved_earlier_;
};

}  // namespace txu_codegen::exchange::internal
