// The support-memory layout of packages and its final checks.
#include "txu_codegen/package/package_layout.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "txu_codegen/package/cycle_profile.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

// The tests enable logging by this target name ("txu_codegen::package=info,off"), so renaming it
// silences their captures.
constexpr std::string_view log_target = "txu_codegen::package";
// 16 KiB: both the alignment and the granule of the profile samples and the row tables, and the
// granule of the generated code region.
constexpr std::uint32_t table_granule = 0x4000;
// Bytes held back at the end of the row-table reservation; the capacity end excludes them, so
// final rows that fill the whole reservation still fail the check.
constexpr std::uint32_t row_table_reserve = 64;

}  // namespace

// The steps run in order and the first failure is returned: the linked end is recorded, then the
// image segments are reserved under `image_name`, then the runtime regions. With the test's two
// segments the linked end is 0x5C200 and the map holds two image allocations, "host exchange
// aperture" and "runtime state".
std::expected<PackageLayout, PackageBuildError> reserve_linked_layout(
    std::span<const txu_elf::LinkedSegment> linked_segments, std::string_view image_name, SupportPlacement support) {
  PackageLayout layout;
  layout.support = support;
  ZELVOR_TRY_ASSIGN(auto const end, linked_end(linked_segments));
  layout.linked_end = end;
  ZELVOR_TRY(reserve_linked_image(layout.map, linked_segments, image_name));
  ZELVOR_TRY(reserve_runtime_regions(layout.map));
  return layout;
}

std::expected<PackageLayout, PackageBuildError> reserve_package_runtime(
    std::span<const txu_elf::LinkedSegment> linked_segments) {
  return reserve_linked_layout(linked_segments, "linked runtime and kernels", compiled_support_placement);
}

// For example, 3 exchange phases and work lists with 2 and 5 profile steps give max(3, 5) + 1 = 6
// slots.
std::uint64_t profile_slot_count(const low::LowProgram& program) {
  std::uint64_t steps = program.graph->exchange_phases.size();
  for (const low::TileWorkList& list : program.tiles) steps = std::max(steps, profile_step_count(program, list));
  return steps + 1;
}

// More than 2^32 - 1 slots fails checked_u32 and becomes IntegerConversionError. The 0x3FFFFFFF
// bound keeps count * 4 inside 32 bits, since 0x40000000 * 4 would wrap to 0. Five slots give 20
// bytes, placed at 0x60000 in the test.
std::expected<void, PackageBuildError> reserve_profile_storage(PackageLayout& layout, std::uint64_t slots) {
  auto const count = zelvor::checked_u32(slots);
  if (!count) return std::unexpected(IntegerConversionError{});
  if (*count > 0x3FFFFFFF) return std::unexpected(invalid("profile storage size overflow"));
  ZELVOR_TRY_ASSIGN(auto const samples,
                    allocate(layout.map, {"cycle profile samples", data_window_start, executable_end, *count * 4,
                                          table_granule, table_granule, 0}));
  layout.profiled = true;
  layout.profile_base = samples.start;
  layout.profile_bytes = samples.end - samples.start;
  return {};
}

// Zero bytes reserve nothing, so row_tables stays false and row_table_capacity() returns 0. For
// example, 100 bytes placed at 0x64000 reserve up to 0x68000, giving a capacity end of 0x67FC0 and
// a capacity of 16320 bytes.
std::expected<void, PackageBuildError> reserve_row_tables(PackageLayout& layout, std::uint32_t bytes) {
  if (bytes == 0) return {};
  ZELVOR_TRY_ASSIGN(auto const tables, allocate(layout.map, {"exchange row tables", data_window_start, executable_end,
                                                             bytes, table_granule, table_granule, row_table_reserve}));
  layout.row_tables = true;
  layout.row_table_base = tables.start;
  layout.planned_row_bytes = tables.end - tables.start;
  layout.row_capacity_end = tables.reserved_end - row_table_reserve;
  return {};
}

// The candidate is the linked end at the layout's candidate alignment; the region may lie anywhere
// in [linked_end, executable_end) at 8-byte alignment. `measure` receives the base to size the
// content for, which in the test is 0x5C200 for 0x30 bytes.
std::expected<SizedRegion, PackageBuildError> reserve_host_programs(PackageLayout& layout,
                                                                    const MeasureRegion& measure) {
  ZELVOR_TRY_ASSIGN(SizedRegion const programs,
                    size_support_region(layout.map, {layout.linked_end, layout.support.candidate_alignment},
                                        {"host programs", layout.linked_end, executable_end, 0, 8, 8, 0}, measure));
  layout.host_base = programs.start;
  layout.host_program_bytes = programs.bytes;
  return programs;
}

// The measure lambda keeps the plan it made, so when the region lands on the candidate the same
// plan is returned without planning again. A moved base, or HostReplan::Always, plans again at the
// reserved start, because the plan depends on its base. The assert expects the measure to have run
// whenever the start equals the candidate.
std::expected<host::HostPackagePlan, PackageBuildError> plan_reserved_host_programs(PackageLayout& layout,
                                                                                    const PlanHostPrograms& plan,
                                                                                    HostReplan replan) {
  std::optional<host::HostPackagePlan> measured;
  ZELVOR_TRY_ASSIGN(
      SizedRegion const programs,
      reserve_host_programs(layout, [&](std::uint32_t base) -> std::expected<std::uint32_t, PackageBuildError> {
        // A planning failure returns from the lambda, and reserve_host_programs passes that error
        // on as its own result.
        ZELVOR_TRY_ASSIGN(measured, plan(base));
        return host_program_bytes(base, measured->host_program_end);
      }));
  if (replan == HostReplan::Always || programs.start != programs.candidate) return plan(programs.start);
  assert(measured.has_value());
  return std::move(*measured);
}

std::expected<SizedRegion, PackageBuildError> reserve_generated_code(PackageLayout& layout,
                                                                     const MeasureRegion& measure) {
  // The code is measured just past the host programs; an overflowing sum becomes
  // IntegerConversionError.
  auto const lower = zelvor::checked_add(layout.host_base, layout.host_program_bytes);
  if (!lower) return std::unexpected(IntegerConversionError{});
  // The candidate is always the end of the host programs, but the lowest allowed start is that end
  // only when code_above_host_programs is set; otherwise it is the linked end. Host programs at
  // 0x5C200 of 0x30 bytes give a candidate of 0x5C230.
  ZELVOR_TRY_ASSIGN(SizedRegion const code,
                    size_support_region(layout.map, {*lower, layout.support.candidate_alignment},
                                        {"generated tile programs",
                                         layout.support.code_above_host_programs ? *lower : layout.linked_end,
                                         executable_end, 0, 4, table_granule, 0},
                                        measure));
  layout.code_address = code.start;
  layout.code_bytes = code.bytes;
  return code;
}

// Whatever every reservation so far has left free; in the test's layout only [0x68000, 0x80000)
// remains.
std::vector<AddressRange> standard_ranges(const PackageLayout& layout) {
  return free_ranges(layout.map, data_window_start, executable_end);
}

void report_package_layout(const PackageLayout& layout, std::span<const AddressRange> standard) {
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "allocated package support memory",
               {"linked_end", layout.linked_end}, {"profile_bytes", layout.profile_bytes},
               {"exchange_table_bytes", layout.planned_row_bytes}, {"host_code_bytes", layout.host_program_bytes},
               {"generated_code_bytes", layout.code_bytes}, {"code_address", layout.code_address},
               {"standard_ranges", zelvor::debug_string(std::vector<AddressRange>(standard.begin(), standard.end()))});
}

// Every physical tile starts with `defaults`, and program tile l overwrites physical tile
// physical_tiles[l]. A program tile without a mapping reports ExchangeError::Tile with l cut to 16
// bits, and a mapped index at or past `package_tiles` is Invalid. With mapping {0, 2} over 4
// tiles, tiles 1 and 3 keep the defaults.
std::expected<std::vector<std::vector<AddressRange>>, PackageBuildError> package_data_ranges(
    const place::Placement& placement, std::span<const std::uint16_t> physical_tiles, std::uint16_t package_tiles,
    const std::vector<AddressRange>& defaults) {
  std::vector<std::vector<AddressRange>> ranges(package_tiles, defaults);
  for (std::size_t l = 0; l < placement.free_ranges.size(); ++l) {
    if (l >= physical_tiles.size()) {
      return std::unexpected(PackageBuildError(
          txu_exchange::ExchangeError(txu_exchange::ExchangeError::Tile{static_cast<std::uint16_t>(l)})));
    }
    std::uint16_t const p = physical_tiles[l];
    if (p >= package_tiles) return std::unexpected(invalid("execution topology does not cover every physical tile"));
    ranges[p] = placement.free_ranges[l];
  }
  return ranges;
}

std::expected<void, PackageBuildError> check_final_host_programs(const PackageLayout& layout, std::uint32_t plan_end) {
  // Rejecting an end below the base first keeps the subtraction below from wrapping.
  if (plan_end < layout.host_base) return std::unexpected(invalid("host program end precedes its base"));
  std::uint32_t const bytes = plan_end - layout.host_base;
  // With base 0x5C200 and 0x30 bytes reserved, an end of 0x5C230 passes, while 0x5C231 needs 49
  // bytes, more than the 48 reserved.
  if (bytes > layout.host_program_bytes) {
    return std::unexpected(invalid(fmt::format(
        "host program grew after tensor placement: reserved {}, requires {} bytes", layout.host_program_bytes, bytes)));
  }
  return {};
}

std::expected<void, PackageBuildError> check_final_row_tables(const PackageLayout& layout, std::uint32_t table_end) {
  if (!layout.row_tables) return {};
  // Clamped to 0 below the base and used only in the log and the error text; the check itself
  // compares `table_end` against the capacity end.
  std::uint64_t const final_bytes = table_end >= layout.row_table_base ? table_end - layout.row_table_base : 0;
  std::uint32_t const capacity = layout.row_capacity_end - layout.row_table_base;
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "checked final exchange table capacity",
               {"planned_bytes", layout.planned_row_bytes}, {"final_bytes", final_bytes}, {"capacity_bytes", capacity});
  // With base 0x64000 and capacity end 0x67FC0, an end of 0x67FC1 reports 16321 bytes against a
  // capacity of 16320.
  if (table_end > layout.row_capacity_end) {
    return std::unexpected(invalid(fmt::format("final exchange rows require {} bytes; planned {}, reserved capacity {}",
                                               final_bytes, layout.planned_row_bytes, capacity)));
  }
  return {};
}

std::expected<void, PackageBuildError> check_final_code(const PackageLayout& layout,
                                                        std::span<const GeneratedProgram> generated) {
  // Only the longest program is compared, since code_bytes was sized for the largest; an empty
  // span gives 0 and passes.
  std::size_t largest = 0;
  for (const auto& program : generated) largest = std::max(largest, program.code.size());
  auto const bytes = zelvor::checked_u32(largest);
  if (!bytes) return std::unexpected(IntegerConversionError{});
  if (*bytes > layout.code_bytes)
    return std::unexpected(invalid("generated tile code exceeded its planned allocation"));
  return {};
}

}  // namespace txu_codegen::package
