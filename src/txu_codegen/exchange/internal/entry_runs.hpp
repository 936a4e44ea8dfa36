// The queue discipline of the greedy pass over a phase with multicasts, whose appends change the
// endpoint work of queued entries: one entry per transfer, checked when popped, with the entries
// of transfers with the same endpoints that were ready at the start and listed one after the other
// queued as one run (ReadyRun) while they share their stored cycle and work, so that the endpoints
// of a multicast are read once for all of them where a pass by entries pops them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/internal/greedy_pass.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"

namespace txu_codegen::exchange::internal {

class EntryRuns {
 public:
  // Whether the destination tiles of the phase's multicasts can be listed with 32-bit positions.
  static bool fits(std::span<const PendingTransfer> transfers);
  explicit EntryRuns(const GreedyPass& pass);

  // Seed: the transfers ready at the start, one run per stretch of transfers with the same
  // endpoints one after the other.
  void seed();
  bool empty() const { return queue_.empty(); }
  // Pop: the transfer of the entry of highest priority when its ports are free at its stored
  // cycle; otherwise the entry is re-queued and nothing is handed over.
  std::optional<Popped> pop();
  // A transfer released by an append, queued on its own.
  void release(std::size_t j);

 private:
  // Re-queue: the run whose first entry's ports are free only from `start`, with `work`, its
  // endpoints' work now.
  inline void requeue(const ReadyRun& run, std::uint32_t start, std::uint64_t work);
  // Transfer i's entry at its dependency-ready cycle, with where its destination tiles are.
  ReadyTransfer entry_for(std::size_t i) const;
  // The entry of the run's transfer at `at` with the stored cycle and work of `head`'s.
  ReadyTransfer member_entry(std::uint32_t at, ReadyTransfer head) const;
  const GreedyPass& pass_;
  // The destination tiles of every multicast, one transfer after the other, read for its entries
  // instead of the transfer.
  std::vector<std::uint16_t> multicast_tiles_;
  std::vector<std::uint32_t> multicast_start_;
  // The transfers of the runs, each run a range in ReadyTransfer's order: first those ready at
  // the start, then each transfer released later on its own.
  std::vector<std::uint32_t> members_;
  BucketQueue<ReadyRun, ready_run_key> queue_;
};

}  // namespace txu_codegen::exchange::internal
