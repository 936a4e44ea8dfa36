// Slice look-up, slice overlap and per-shard work.
#include "brakkel/diagnostic/shard_slices.hpp"

#include <algorithm>
#include <vector>

#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {

SliceIndex::SliceIndex(std::span<const txu_package::RegionSlice> slices) {
  first_.reserve(slices.size());
  for (txu_package::RegionSlice const& slice : slices) {
    // The tile fills the high 32 bits and the address the low 32, so (2, 0x100) and (0x100, 2) are
    // different keys. try_emplace keeps the first slice at a repeated pair. The stored pointers
    // point into the caller's span, so that span must outlive the index.
    first_.try_emplace((std::uint64_t{slice.tile} << 32) | slice.address, &slice);
  }
}

const txu_package::RegionSlice* SliceIndex::find(std::uint32_t tile, std::uint32_t address) const {
  auto const found = first_.find((std::uint64_t{tile} << 32) | address);
  return found == first_.end() ? nullptr : found->second;
}

bool disjoint_slices(std::span<const txu_package::RegionSlice* const> slices) {
  std::vector<const txu_package::RegionSlice*> sorted;
  sorted.reserve(slices.size());
  for (const txu_package::RegionSlice* slice : slices) {
    if (slice != nullptr && slice->size != 0) sorted.push_back(slice);
  }
  // Sorting by offset puts the slices in byte order, and breaking ties by pointer places repeats
  // of one slice next to each other.
  std::ranges::sort(sorted, [](const txu_package::RegionSlice* a, const txu_package::RegionSlice* b) {
    return a->offset != b->offset ? a->offset < b->offset : a < b;
  });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    txu_package::RegionSlice const& previous = *sorted[i - 1];
    // A slice used twice, or one that reaches into the next, overlaps.
    if (sorted[i] == sorted[i - 1] || previous.size > sorted[i]->offset - previous.offset) return false;
  }
  return true;
}

zelvor::Result<void> for_each_shard(zelvor::WorkerPool& pool, std::size_t count, bool side_by_side,
                                    const std::function<zelvor::Result<void>(std::size_t)>& work) {
  if (!side_by_side) {
    // In shard order, the first error returns at once, so later shards never run.
    for (std::size_t s = 0; s < count; ++s) ZELVOR_TRY(work(s));
    return {};
  }
  // Wraps each shard's work so it yields a bool value for ordered_map, which maps each index to a
  // result.
  auto run = [&](std::size_t s) -> zelvor::Result<bool> {
    ZELVOR_TRY(work(s));
    return true;
  };
  auto const outcomes = pool.ordered_map<bool, zelvor::Error>(count, run);
  ZELVOR_TRY(outcomes);
  return {};
}

}  // namespace brakkel::diagnostic
