// Arena allocation: release, candidate choice and the free list.
#include "txu_codegen/place/arena.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::place {

// Printed as a tuple of (last, start, bytes).
void debug_format(std::string& out, const ArenaAllocation& allocation) {
  zelvor::debug_tuple(out, "", allocation.last, allocation.start, allocation.bytes);
}

// The free list starts as the whole of `ranges`. mark starts at the first range's start, which is
// what mark() reports if nothing is ever allocated.
Arena::Arena(std::vector<AddressRange> ranges, bool lowest_address)
    : ranges_(std::move(ranges)), free_(ranges_), lowest_address_(lowest_address) {
  assert(!ranges_.empty());
  mark_ = ranges_.front().first;
}

void Arena::release_before(std::uint32_t first) {
  bool released = false;
  // Only allocations with last < first are released, so one live through position 4 stays
  // allocated for a request starting at 4.
  std::erase_if(active_, [&](const ArenaAllocation& a) {
    if (a.last >= first) return false;
    free_.emplace_back(a.start, a.start + a.bytes);
    released = true;
    return true;
  });
  // When nothing was released, the free list is already sorted and merged, so the rebuild is
  // skipped.
  if (!released) return;
  std::ranges::sort(free_);
  std::vector<AddressRange> merged;
  merged.reserve(free_.size());
  for (const AddressRange& range : free_) {
    // Only ranges that touch end-to-start merge. Example: [0x60000,0x60040) and [0x60040,0x60080)
    // become [0x60000,0x60080).
    if (!merged.empty() && merged.back().second == range.first) {
      merged.back().second = range.second;
    } else {
      merged.push_back(range);
    }
  }
  free_ = std::move(merged);
}

std::optional<AddressRange> Arena::allocate(std::uint32_t alignment, std::uint32_t bytes, std::uint32_t last) {
  std::uint64_t const a = std::max<std::uint32_t>(alignment, 1);
  // A power of two has a single set bit, so a & (a-1) is zero; any other alignment, such as 12,
  // never fits.
  if ((a & (a - 1)) != 0) return std::nullopt;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> best;
  std::uint32_t best_start = 0;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    auto const [start, end] = free_[i];
    // Rounds the range start up to the alignment; a candidate is skipped if its end passes 32 bits
    // or the range's end.
    std::uint64_t const s = (std::uint64_t{start} + a - 1) / a * a;
    std::uint64_t const e = s + bytes;
    if (s > 0xFFFFFFFFu || e > 0xFFFFFFFFu || e > end) continue;
    std::uint64_t const slack = end - e;
    // Best fit ranks by leftover slack, then address; lowest-address ranks by address, then slack.
    // The free-list index breaks any remaining tie.
    auto const key = lowest_address_ ? std::tuple{s, slack, i} : std::tuple{slack, s, i};
    if (!best || key < *best) {
      best = key;
      best_start = static_cast<std::uint32_t>(s);
    }
  }
  if (!best) return std::nullopt;
  std::size_t const i = std::get<2>(*best);
  auto const [start, end] = free_[i];
  std::uint32_t const s = best_start;
  std::uint32_t const e = s + bytes;
  // The chosen range is replaced by up to two remainders, the alignment gap before s and the tail
  // after e, and then re-sorted.
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
  if (start < s) free_.emplace_back(start, s);
  if (e < end) free_.emplace_back(e, end);
  std::ranges::sort(free_);
  active_.push_back(ArenaAllocation{last, s, bytes});
  used_.emplace_back(s, e);
  // mark is the highest end ever allocated and does not fall when allocations are released.
  mark_ = std::max(mark_, e);
  return AddressRange{s, e};
}

}  // namespace txu_codegen::place
