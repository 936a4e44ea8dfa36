// The tile-memory layout of a package, made in order: the linked image, the host exchange aperture
// and runtime state, then as needed the cycle-profile samples, the exchange-row tables, the host
// programs and the generated tile programs, each sized where its content would go; and the checks
// that the final content stays inside what was reserved. Compiled and tile-program packages share
// these steps.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "txu_codegen/host/plan.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/memory/tile_memory_map.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/support_memory.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_elf/linker.hpp"

namespace txu_codegen::package {

// Where a layout measures its host programs and code before reserving them, and how low the code
// may go. Compiled packages measure at word addresses and keep the code above the host programs;
// tile-program packages measure at 8-byte addresses and let the code take the first free space
// above the linked image.
struct SupportPlacement {
  std::uint32_t candidate_alignment = 4;
  bool code_above_host_programs = true;
};

inline constexpr SupportPlacement compiled_support_placement{4, true};
inline constexpr SupportPlacement tile_program_support_placement{8, false};

struct PackageLayout {
  memory::TileMemoryMap map;
  SupportPlacement support = compiled_support_placement;
  std::uint32_t linked_end = 0;
  bool profiled = false;
  std::uint32_t profile_base = 0;  // "cycle profile samples", when profiled
  std::uint32_t profile_bytes = 0;
  bool row_tables = false;  // "exchange row tables" was reserved
  std::uint32_t row_table_base = data_window_start;
  std::uint32_t planned_row_bytes = 0;  // the provisional row-table bytes
  std::uint32_t row_capacity_end = 0;   // reserved end minus 64
  std::uint32_t host_base = 0;
  std::uint32_t host_program_bytes = 0;
  std::uint32_t code_address = 0;
  std::uint32_t code_bytes = 0;  // the largest sized tile code

  // The row-table capacity handed to the placement improvement: 0 without row tables.
  std::uint32_t row_table_capacity() const { return row_tables ? row_capacity_end - row_table_base : 0; }
};

// The map with the linked segments (under `image_name`), the host exchange aperture and the
// runtime state reserved; the linked end recorded.
std::expected<PackageLayout, PackageBuildError> reserve_linked_layout(
    std::span<const txu_elf::LinkedSegment> linked_segments, std::string_view image_name, SupportPlacement support);

// The compiled package's layout: the linked runtime and kernels under "linked runtime and kernels".
std::expected<PackageLayout, PackageBuildError> reserve_package_runtime(
    std::span<const txu_elf::LinkedSegment> linked_segments);

// 1 + the larger of the tile graph's exchange phases and the largest profile step count.
std::uint64_t profile_slot_count(const low::LowProgram& program);

// "cycle profile samples": 4 bytes per slot, 16 KiB aligned and granular, inside [0x586E0, 0x80000).
std::expected<void, PackageBuildError> reserve_profile_storage(PackageLayout& layout, std::uint64_t slots);

// "exchange row tables" of `bytes` (nothing when 0), 16 KiB aligned and granular, with 64 bytes
// kept behind the rows.
std::expected<void, PackageBuildError> reserve_row_tables(PackageLayout& layout, std::uint32_t bytes);

// Reserves "host programs" at the size `measure` gives for host programs planned from the first
// free candidate address at or above the linked end; without host programs the base stays there.
std::expected<SizedRegion, PackageBuildError> reserve_host_programs(PackageLayout& layout,
                                                                    const MeasureRegion& measure);

// The host plan of a package with its host programs at `base`.
using PlanHostPrograms = std::function<std::expected<host::HostPackagePlan, PackageBuildError>(std::uint32_t base)>;

// When the host plan is made again at the reserved base: only when the reservation moved the base
// (the plan's free data ranges do not come from the layout's map), or always (they do, and the
// reservation took some of them).
enum class HostReplan { WhenMoved, Always };

// Reserves "host programs" (reserve_host_programs) at the size of the plan made at the candidate
// base, and returns the plan at the reserved base.
std::expected<host::HostPackagePlan, PackageBuildError> plan_reserved_host_programs(PackageLayout& layout,
                                                                                    const PlanHostPrograms& plan,
                                                                                    HostReplan replan);

// Reserves "generated tile programs" at the largest code size `measure` gives for code emitted at
// the first free candidate address after the host programs; without code the address stays there.
std::expected<SizedRegion, PackageBuildError> reserve_generated_code(PackageLayout& layout,
                                                                     const MeasureRegion& measure);

// What remains of [0x586E0, 0x80000) for tensors.
std::vector<AddressRange> standard_ranges(const PackageLayout& layout);

// INFO "allocated package support memory".
void report_package_layout(const PackageLayout& layout, std::span<const AddressRange> standard);

// The free data ranges of every physical tile: `defaults`, replaced for each program tile by its
// placement's free ranges. `physical_tiles` maps program tiles to physical tiles.
std::expected<std::vector<std::vector<AddressRange>>, PackageBuildError> package_data_ranges(
    const place::Placement& placement, std::span<const std::uint16_t> physical_tiles, std::uint16_t package_tiles,
    const std::vector<AddressRange>& defaults);

// The final host plan must start at the host base and fit the reserved host programs.
std::expected<void, PackageBuildError> check_final_host_programs(const PackageLayout& layout, std::uint32_t plan_end);

// The final row tables, ending at `table_end`, must end by the capacity end (DEBUG "checked final
// exchange table capacity"); nothing to check without row tables.
std::expected<void, PackageBuildError> check_final_row_tables(const PackageLayout& layout, std::uint32_t table_end);

// No final tile code may be longer than the sized code.
std::expected<void, PackageBuildError> check_final_code(const PackageLayout& layout,
                                                        std::span<const GeneratedProgram> generated);

}  // namespace txu_codegen::package
