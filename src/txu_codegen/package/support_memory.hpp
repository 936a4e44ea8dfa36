// Tile-memory layout steps shared by the package builders: the runtime's fixed regions, merged
// reservations of caller ranges, first-fit support regions sized where their content would go,
// free addresses and the data ranges left to tensors and host data.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_codegen/memory/tile_memory_map.hpp"
#include "txu_codegen/package/package_build_error.hpp"

namespace txu_codegen::package {

using AddressRange = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

inline constexpr std::uint32_t host_aperture_start = 0x50000;
inline constexpr std::uint32_t runtime_state_start = 0x58000;
inline constexpr std::uint32_t runtime_state_end = 0x5C000;
// The runtime-state words after the completion word that mark a run's start and finish for the
// host: a profiled package samples its start and end cycles there, a tile-program package binds
// its run gate and run finish there.
inline constexpr std::uint32_t run_start_word_address = runtime_state_start + 4;
inline constexpr std::uint32_t run_finish_word_address = runtime_state_start + 8;
// Data may start above the zeroed runtime state; executable memory ends at 0x80000.
inline constexpr std::uint32_t data_window_start = 0x586E0;
inline constexpr std::uint32_t executable_end = 0x80000;

// Reserves "host exchange aperture" [0x50000, 0x58000) and "runtime state" [0x58000, 0x5C000).
std::expected<void, PackageBuildError> reserve_runtime_regions(memory::TileMemoryMap& map);

// Sorts `ranges` by (start, end), merges each range that starts at or below the current merged
// end into it, and reserves every merged range under `name`.
std::expected<void, PackageBuildError> reserve_merged(memory::TileMemoryMap& map, std::vector<AddressRange> ranges,
                                                      std::string_view name);

std::expected<memory::MemoryAllocation, PackageBuildError> allocate(memory::TileMemoryMap& map,
                                                                    const memory::AllocationRequest& request);

// The first free multiple of `alignment` at or above `lower` inside [0x4C000, 0x80000).
std::expected<std::uint32_t, PackageBuildError> next_free_executable(const memory::TileMemoryMap& map,
                                                                     std::uint32_t lower, std::uint32_t alignment,
                                                                     std::string_view name);

// Where a support region's content is measured before the region is reserved: the first free
// multiple of `alignment` at or above `lower` inside [0x4C000, 0x80000).
struct RegionCandidate {
  std::uint32_t lower = 0;
  std::uint32_t alignment = 1;
};

// A support region sized by the provisional pass of a package build.
struct SizedRegion {
  std::uint32_t candidate = 0;  // where its content was measured
  std::uint32_t start = 0;      // where it was reserved; the candidate when it is empty
  std::uint32_t bytes = 0;
};

// The bytes a region's content takes when it starts at the given address.
using MeasureRegion = std::function<std::expected<std::uint32_t, PackageBuildError>(std::uint32_t address)>;

// Measures the region's content at its candidate address, then reserves `request` with its size
// set to the measured bytes, first fit; an empty region is not reserved.
std::expected<SizedRegion, PackageBuildError> size_support_region(memory::TileMemoryMap& map, RegionCandidate candidate,
                                                                  memory::AllocationRequest request,
                                                                  const MeasureRegion& measure);

// The bytes of host programs planned from `base` up to `end`.
std::expected<std::uint32_t, PackageBuildError> host_program_bytes(std::uint32_t base, std::uint32_t end);

// The map's free ranges clipped to [start, end), as pairs.
std::vector<AddressRange> free_ranges(const memory::TileMemoryMap& map, std::uint32_t start, std::uint32_t end);

}  // namespace txu_codegen::package
