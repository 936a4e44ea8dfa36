// Arena: a free-range allocator over a list of byte ranges for one tile and memory class, serving
// lifetime-ordered requests; allocations whose last live position lies before a new request's
// first are released to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace txu_codegen::place {

// A byte range [first, second) of tile memory.
using AddressRange = std::pair<std::uint32_t, std::uint32_t>;

struct ArenaAllocation {
  std::uint32_t last = 0;  // last live position of the request
  std::uint32_t start = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const ArenaAllocation&, const ArenaAllocation&) = default;
};

void debug_format(std::string& out, const ArenaAllocation& allocation);

class Arena {
 public:
  // `ranges` sorted and disjoint, at least one; lowest address first, or best fit.
  Arena(std::vector<AddressRange> ranges, bool lowest_address);

  // Releases every allocation whose last live position is below `first`: its bytes return to the
  // free list, and free ranges that touch are merged.
  void release_before(std::uint32_t first);

  // Allocates `bytes` at an `alignment` (0 counts as 1; not a power of two never fits) for a
  // request live until `last`, returning (start, end).
  std::optional<AddressRange> allocate(std::uint32_t alignment, std::uint32_t bytes, std::uint32_t last);

  const std::vector<AddressRange>& ranges() const { return ranges_; }
  const std::vector<AddressRange>& free() const { return free_; }
  const std::vector<ArenaAllocation>& active() const { return active_; }
  const std::vector<AddressRange>& used() const { return used_; }
  std::uint32_t mark() const { return mark_; }

 private:
  std::vector<AddressRange> ranges_;
  std::vector<AddressRange> free_;  // sorted by (start, end)
  std::vector<ArenaAllocation> active_;
  std::vector<AddressRange> used_;  // every extent ever allocated, in allocation order
  std::uint32_t mark_ = 0;
  bool lowest_address_ = false;
};

}  // namespace txu_codegen::place
