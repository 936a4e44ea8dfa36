// First-fit reservation and allocation over a tile's sorted free list.
#include "txu_codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::memory {

namespace {

// `has_single_bit` is false for 0, so a zero alignment or granule counts as invalid.
bool is_power_of_two(std::uint32_t value) { return std::has_single_bit(value); }

// `value` rounded up to a multiple of the power of two `alignment`, or nothing past 32 bits.
std::optional<std::uint32_t> round_up(std::uint32_t value, std::uint32_t alignment) {
  const std::uint64_t mask = alignment - 1;
  // Computed in 64 bits so that values near the top do not wrap. Value 0x4C001 with alignment 16
  // gives 0x4C010; value 0xFFFFFFF0 with alignment 64 gives 0x100000000, which is rejected below.
  const std::uint64_t rounded = (std::uint64_t{value} + mask) & ~mask;
  if (rounded > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

void debug_format(std::string& out, const MemoryAllocation& allocation) {
  zelvor::DebugStruct(out, "MemoryAllocation")
      .field("name", allocation.name)
      .field("start", allocation.start)
      .field("end", allocation.end)
      .field("reserved_start", allocation.reserved_start)
      .field("reserved_end", allocation.reserved_end)
      .finish();
}

TileMemoryMap::TileMemoryMap() : free_{{kWindowStart, kWindowEnd}} {}

void TileMemoryMap::take(std::size_t index, std::uint32_t start, std::uint32_t end) {
  // The bounds are copied out before the erase, which would otherwise invalidate them.
  const auto [c, e] = free_[index];
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(index));
  // Puts back the nonempty parts left and right of the taken range. Taking [0x50000, 0x58000) from
  // [0x4C000, 0xE8000) leaves [0x4C000, 0x50000) and [0x58000, 0xE8000).
  if (c < start) free_.emplace_back(c, start);
  if (end < e) free_.emplace_back(end, e);
  // The pieces were appended at the end, so the list is re-sorted by start to keep the address
  // order that first-fit relies on.
  std::ranges::stable_sort(free_, {}, &Range::first);
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string name, std::uint32_t start,
                                                                          std::uint32_t end) {
  // An empty or reversed range is malformed rather than overlapping.
  if (start >= end) return std::unexpected(MemoryLayoutError::InvalidRequest{std::move(name)});
  // Free ranges are disjoint, so the request is free only if one range contains it whole. A
  // request that spans two ranges, touches taken memory or leaves the window finds none.
  const auto it = std::ranges::find_if(free_, [&](const Range& r) { return r.first <= start && end <= r.second; });
  if (it == free_.end()) {
    return std::unexpected(MemoryLayoutError::Overlap{.name = std::move(name), .start = start, .end = end});
  }
  take(static_cast<std::size_t>(it - free_.begin()), start, end);
  // A reservation takes exactly what was asked, so both pairs of bounds are the same.
  allocations_.push_back(MemoryAllocation{std::move(name), start, end, start, end});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const AllocationRequest& request) {
  const auto invalid = [&] { return std::unexpected(MemoryLayoutError::InvalidRequest{request.name}); };
  // Every one of these checks comes before the free list is touched, so a rejected request changes
  // nothing.
  if (request.size == 0 || !is_power_of_two(request.alignment) || !is_power_of_two(request.granule) ||
      request.lower >= request.upper) {
    return invalid();
  }
  // Ranges are in address order, so the first one that fits gives the lowest-addressed place.
  for (std::size_t index = 0; index < free_.size(); ++index) {
    const auto [rs, re] = free_[index];
    const std::optional<std::uint32_t> s = round_up(std::max(rs, request.lower), request.alignment);
    // A start that cannot be rounded within 32 bits fails the whole request instead of moving on
    // to the next range.
    if (!s) return invalid();
    const std::uint64_t e0 = std::uint64_t{*s} + request.size;
    // `e0` ends the requested bytes and `e1` the extra bytes after them. Both are 64-bit, so a
    // huge size skips the range instead of wrapping.
    const std::uint64_t e1 = e0 + request.extra;
    if (e1 > UINT32_MAX) continue;
    const std::optional<std::uint32_t> e2 = round_up(static_cast<std::uint32_t>(e1), request.granule);
    if (!e2) return invalid();
    // The rounded end must stay inside both this range and the request's upper bound; otherwise
    // the next range is tried.
    if (*e2 > std::min(request.upper, re)) continue;
    // The region lies inside [rs, re): s >= rs and e2 <= re, and s < e2 because size > 0.
    take(index, *s, *e2);
    // `end` excludes the extra and granule padding, which only `reserved_end` covers. For example,
    // start kBase + 16 with size 10, extra 6 and granule 8 gives end kBase + 26 and reserved end
    // kBase + 32.
    allocations_.push_back(MemoryAllocation{request.name, *s, static_cast<std::uint32_t>(e0), *s, *e2});
    return allocations_.back();
  }
  // Reached only when no free range could hold the request; nothing was taken.
  return std::unexpected(MemoryLayoutError::NoRange{.name = request.name, .bytes = request.size});
}

std::vector<TileMemoryMap::Range> TileMemoryMap::free_ranges(std::uint32_t window_start,
                                                             std::uint32_t window_end) const {
  std::vector<Range> clipped;
  for (const auto& [start, end] : free_) {
    const std::uint32_t s = std::max(start, window_start);
    const std::uint32_t e = std::min(end, window_end);
    // A free range outside the window clips to an empty piece and is dropped.
    if (s < e) clipped.emplace_back(s, e);
  }
  return clipped;
}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(std::uint32_t lower,
                                                                         std::uint32_t window_start,
                                                                         std::uint32_t window_end,
                                                                         std::uint32_t alignment,
                                                                         std::string_view name) const {
  if (!is_power_of_two(alignment)) return std::unexpected(MemoryLayoutError::InvalidRequest{std::string(name)});
  for (const auto& [s, e] : free_ranges(window_start, window_end)) {
    // The candidate is `lower` or the range start, whichever is higher, rounded up. A rounding
    // overflow or a candidate at or past the range end moves on to the next range.
    const std::optional<std::uint32_t> c = round_up(std::max(s, lower), alignment);
    if (c && *c < e) return *c;
  }
  // A single address was asked for, so the error reports one byte.
  return std::unexpected(MemoryLayoutError::NoRange{.name = std::string(name), .bytes = 1});
}

}  // namespace txu_codegen::memory
