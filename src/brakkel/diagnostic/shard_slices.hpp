// Shard-by-shard work over a binding's slices: the slice that holds each shard, and the shards'
// work run side by side with the outcome of running it shard after shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>

#include "txu_package/application.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {

// The first slice of a binding at each (tile, address) pair.
class SliceIndex {
 public:
  explicit SliceIndex(std::span<const txu_package::RegionSlice> slices);

  // The first slice at `tile` and `address`, or null.
  const txu_package::RegionSlice* find(std::uint32_t tile, std::uint32_t address) const;

 private:
  std::unordered_map<std::uint64_t, const txu_package::RegionSlice*> first_;
};

// Whether the slices (null and empty ones left out) are distinct and their host byte ranges do not
// overlap, so that writes through different slices never meet.
bool disjoint_slices(std::span<const txu_package::RegionSlice* const> slices);

// Runs `work(s)` for every shard s in [0, count): side by side on `pool` when `side_by_side`, else
// in shard order. Either way the error is that of the lowest failing shard,
// and shards after it may not have run.
zelvor::Result<void> for_each_shard(zelvor::WorkerPool& pool, std::size_t count, bool side_by_side,
                                    const std::function<zelvor::Result<void>(std::size_t)>& work);

}  // namespace brakkel::diagnostic
