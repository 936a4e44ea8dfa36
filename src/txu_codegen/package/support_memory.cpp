// Shared tile-memory layout steps of package builds.
#include "txu_codegen/package/support_memory.hpp"

#include <algorithm>
#include <string>

#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

// Copies the name into the std::string the map takes; a failed reservation is returned from here
// as a PackageBuildError.
std::expected<void, PackageBuildError> reserve(memory::TileMemoryMap& map, std::string_view name, std::uint32_t start,
                                               std::uint32_t end) {
  ZELVOR_TRY(map.reserve(std::string(name), start, end));
  return {};
}

}  // namespace

std::expected<void, PackageBuildError> reserve_runtime_regions(memory::TileMemoryMap& map) {
  // Reserved in address order, so a failure here leaves the runtime state unreserved; the two
  // half-open ranges meet at 0x58000 without overlapping.
  ZELVOR_TRY(reserve(map, "host exchange aperture", host_aperture_start, runtime_state_start));
  return reserve(map, "runtime state", runtime_state_start, runtime_state_end);
}

std::expected<void, PackageBuildError> reserve_merged(memory::TileMemoryMap& map, std::vector<AddressRange> ranges,
                                                      std::string_view name) {
  // Sorting lets one pass merge: (0x60100, 0x60200), (0x60000, 0x60100) and (0x61000, 0x61010)
  // sort by start, the first two touch and merge into (0x60000, 0x60200), and the third stays
  // apart, giving two reservations.
  std::ranges::sort(ranges);
  std::vector<AddressRange> merged;
  for (const AddressRange& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      // max keeps a nested range from shrinking the merged one: (0x100, 0x400) then (0x200, 0x300)
      // stays (0x100, 0x400).
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  // Ranges reserved before a failure stay in the map.
  for (const auto& [start, end] : merged) {
    ZELVOR_TRY(reserve(map, name, start, end));
  }
  return {};
}

std::expected<memory::MemoryAllocation, PackageBuildError> allocate(memory::TileMemoryMap& map,
                                                                    const memory::AllocationRequest& request) {
  return map.allocate(request);
}

std::expected<std::uint32_t, PackageBuildError> next_free_executable(const memory::TileMemoryMap& map,
                                                                     std::uint32_t lower, std::uint32_t alignment,
                                                                     std::string_view name) {
  return map.next_free(lower, memory::TileMemoryMap::kWindowStart, executable_end, alignment, name);
}

std::expected<SizedRegion, PackageBuildError> size_support_region(memory::TileMemoryMap& map, RegionCandidate candidate,
                                                                  memory::AllocationRequest request,
                                                                  const MeasureRegion& measure) {
  SizedRegion region;
  // The map is only read here, so nothing holds the candidate while its content is measured.
  ZELVOR_TRY_ASSIGN(region.candidate, next_free_executable(map, candidate.lower, candidate.alignment, request.name));
  ZELVOR_TRY_ASSIGN(region.bytes, measure(region.candidate));
  region.start = region.candidate;
  if (region.bytes == 0) return region;
  request.size = region.bytes;
  // The first-fit allocation may land away from the candidate; start records where, while
  // candidate keeps where the bytes were measured.
  ZELVOR_TRY_ASSIGN(memory::MemoryAllocation const reserved, allocate(map, request));
  region.start = reserved.start;
  return region;
}

std::expected<std::uint32_t, PackageBuildError> host_program_bytes(std::uint32_t base, std::uint32_t end) {
  // An end below the base fails instead of wrapping to a huge unsigned size; equal bounds give 0.
  if (end < base) return std::unexpected(invalid("host program size underflow"));
  return end - base;
}

std::vector<AddressRange> free_ranges(const memory::TileMemoryMap& map, std::uint32_t start, std::uint32_t end) {
  return map.free_ranges(start, end);
}

}  // namespace txu_codegen::package
