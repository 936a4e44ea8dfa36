// Best-fit allocation of host data in a tile's free ranges.
#include "txu_codegen/host/data_arena.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace txu_codegen::host {

// Scans every range, rounds its start up to a multiple of 4 and keeps the candidate that leaves
// the fewest bytes after the block, with ties going to the lower aligned address; on failure the
// ranges are left untouched.
std::expected<std::uint32_t, package::PackageBuildError> DataArena::allocate(std::uint32_t size) {
  std::optional<std::size_t> best;
  std::uint64_t best_aligned = 0;
  std::uint64_t best_leftover = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    auto const [start, end] = ranges_[i];
    if (start > 0xFFFFFFFCu) continue;  // rounding up would overflow
    std::uint64_t const aligned = (std::uint64_t{start} + 3) & ~std::uint64_t{3};
    std::uint64_t const limit = aligned + size;
    if (limit > 0xFFFFFFFFu || limit > end) continue;
    std::uint64_t const leftover = end - limit;
    if (!best || leftover < best_leftover || (leftover == best_leftover && aligned < best_aligned)) {
      best = i;
      best_aligned = aligned;
      best_leftover = leftover;
    }
  }
  if (!best)
    return std::unexpected(package::invalid(fmt::format("insufficient tile SRAM for {} host-data bytes", size)));
  auto const [start, end] = ranges_[*best];
  auto const aligned = static_cast<std::uint32_t>(best_aligned);
  std::uint32_t const limit = aligned + size;
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(*best));
  // The alignment gap before the block and the tail after it stay free, and the sort keeps the
  // list ascending; e.g. [a+2, a+16) with 12 bytes leaves only [a+2, a+4).
  if (start < aligned) ranges_.emplace_back(start, aligned);
  if (limit < end) ranges_.emplace_back(limit, end);
  std::ranges::sort(ranges_);
  return aligned;
}

}  // namespace txu_codegen::host
