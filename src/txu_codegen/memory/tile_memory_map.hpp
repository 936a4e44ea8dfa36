// The allocator of one tile's SRAM window: named fixed reservations and first-fit aligned
// allocations, never released. Every failed request leaves the map as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_codegen/memory/memory_layout_error.hpp"

namespace txu_codegen::memory {

// One reservation or allocation: [start, end) is the range asked for, [reserved_start,
// reserved_end) the range taken from the free list (wider for an allocation with extra bytes or a
// granule).
struct MemoryAllocation {
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t reserved_start = 0;
  std::uint32_t reserved_end = 0;

  friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

void debug_format(std::string& out, const MemoryAllocation& allocation);

// A first-fit request: `size` bytes starting at a multiple of `alignment` inside [lower, upper),
// followed by `extra` reserved bytes, the reserved end rounded up to a multiple of `granule`.
struct AllocationRequest {
  std::string name;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;
  std::uint32_t granule = 1;
  std::uint32_t extra = 0;
};

class TileMemoryMap {
 public:
  static constexpr std::uint32_t kWindowStart = 0x4C000;
  static constexpr std::uint32_t kWindowEnd = 0xE8000;

  using Range = std::pair<std::uint32_t, std::uint32_t>;

  // The whole SRAM window free, nothing allocated.
  TileMemoryMap();

  // Takes exactly [start, end), which must lie inside one free range.
  std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string name, std::uint32_t start, std::uint32_t end);

  // Takes the lowest-addressed place that holds the request inside a single free range.
  std::expected<MemoryAllocation, MemoryLayoutError> allocate(const AllocationRequest& request);

  // The lowest free address at or above `lower`, aligned, inside [window_start, window_end).
  std::expected<std::uint32_t, MemoryLayoutError> next_free(std::uint32_t lower, std::uint32_t window_start,
                                                            std::uint32_t window_end, std::uint32_t alignment,
                                                            std::string_view name) const;

  // The free ranges clipped to [window_start, window_end), empty pieces dropped, by address.
  std::vector<Range> free_ranges(std::uint32_t window_start, std::uint32_t window_end) const;

  const std::vector<Range>& free_list() const { return free_; }
  const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

 private:
  // Splits the free range at `index` around [start, end); the caller has checked containment.
  void take(std::size_t index, std::uint32_t start, std::uint32_t end);

  std::vector<Range> free_;  // disjoint, sorted by start
  std::vector<MemoryAllocation> allocations_;
};

}  // namespace txu_codegen::memory
