// Offline packing of one tile's allocation requests by descending alignment and size.
#include "txu_codegen/place/pack_requests.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

namespace txu_codegen::place {
namespace {

// Inclusive spans meet when they overlap, and touching at one position counts. So [0, 1] and [1,
// 2] meet and may not share bytes.
bool lifetimes_meet(const Lifetime& a, const Lifetime& b) { return a.first <= b.last && b.first <= a.last; }

// Rounds up to a multiple of alignment; for example, 0x80010 with 0x8000 gives 0x88000. Callers
// clamp alignment to at least 1.
std::uint64_t align_up(std::uint64_t address, std::uint64_t alignment) {
  return (address + alignment - 1) / alignment * alignment;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> pack_requests(std::span<const AllocationRequest> requests,
                                                        AddressRange window) {
  std::vector<std::size_t> order(requests.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    const AllocationRequest& x = requests[a];
    const AllocationRequest& y = requests[b];
    // An alignment of 0 counts as 1. stable_sort keeps request order among equal pairs.
    return std::pair{std::max(x.alignment, 1u), x.bytes} > std::pair{std::max(y.alignment, 1u), y.bytes};
  });

  std::vector<std::uint32_t> starts(requests.size(), 0);
  std::vector<std::size_t> placed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocking;
  for (std::size_t const index : order) {
    const AllocationRequest& request = requests[index];
    std::uint64_t const alignment = std::max(request.alignment, 1u);
    // A single bad alignment fails the whole packing.
    if (!std::has_single_bit(alignment)) return std::nullopt;

    blocking.clear();
    for (std::size_t const other : placed) {
      if (!lifetimes_meet(request.lifetime, requests[other].lifetime)) continue;
      // Collects the half-open extents of placed requests that are live at the same time as this
      // one.
      blocking.emplace_back(starts[other], std::uint64_t{starts[other]} + requests[other].bytes);
    }
    std::ranges::sort(blocking);

    // Sweep the blocking extents by start: the candidate only moves up, past each extent it meets.
    std::uint64_t start = align_up(window.first, alignment);
    // Example: start 0x1000, 0x100 bytes, extents [0x1000, 0x1080) and [0x1200, 0x1300). The first
    // extent moves start to 0x1080. The second begins at 0x1200 ≥ 0x1180 and stops the sweep, as
    // would any later extent.
    for (const auto& [first, end] : blocking) {
      if (first >= start + request.bytes) break;
      if (end > start) start = align_up(end, alignment);
    }
    // window.second is exclusive, and the sum is 64-bit, so it cannot wrap past this check.
    if (start + request.bytes > window.second) return std::nullopt;
    starts[index] = static_cast<std::uint32_t>(start);
    placed.push_back(index);
  }
  return starts;
}

}  // namespace txu_codegen::place
