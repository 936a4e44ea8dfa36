// Cycle-profile instrumentation: cuts each tile's work list into profile steps, gives every step a
// cycle-sample slot, writes the slot addresses into the finalized steps and describes the steps;
// what the profile reads of the lowered exchange phases; and the output bindings that expose the
// counters to the host.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/support_memory.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

// Where each tile samples its cycle counter at the start and end of a profiled run.
inline constexpr std::uint32_t profile_start_cycle_address = run_start_word_address;
inline constexpr std::uint32_t profile_end_cycle_address = run_finish_word_address;
// Profile regions of exchange steps are this plus the phase id.
inline constexpr std::uint32_t exchange_profile_region = 0x80000000;

// What a profile reads of one scheduled exchange phase: its scheduled cycle count and every
// logical tile's activities in it.
struct ExchangePhaseProfile {
  std::uint32_t scheduled_cycles = 0;
  std::vector<std::vector<txu_package::ProfileExchangeActivity>> activities;  // per logical tile

  friend bool operator==(const ExchangePhaseProfile&, const ExchangePhaseProfile&) = default;
};

// What profiles read of the lowered phases: each phase's scheduled cycles and every tile's
// activities.
std::vector<ExchangePhaseProfile> exchange_phase_profiles(std::span<const exchange::PhysicalExchangePhase> phases);

// Whether `later` belongs to the step of `earlier`, the item directly before it: local copies of
// equal size and pattern, or kernel runs of equal kernel spec and provenance.
bool profile_work_can_merge(const low::TileWorkRef& earlier, const low::TileWorkRef& later);

// The number of profile steps that `list` is cut into.
std::uint64_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& list);

// What a tile outside the tile graph follows: logical tile 0's exchange phases and repeat runs.
std::vector<low::TileWork> inactive_profile_work(const low::LowProgram& program);

// A step with its reason (and value) metadata and its operation label; `provenance` may be null.
std::expected<txu_package::ProfileStep, PackageBuildError> profile_description(
    std::uint64_t index, std::uint32_t region, const low::graph::WorkProvenance* provenance,
    txu_package::ProfileStepKind kind, std::string kind_name);

// Sets the sample addresses of `steps` (logical tile `logical_tile`'s finalized steps) from sample
// base `sample_base` and returns the tile's plan, named after `physical_tile`.
std::expected<txu_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const ExchangePhaseProfile> phases, std::uint16_t logical_tile,
    std::uint32_t physical_tile, std::vector<TileStep>& steps, std::uint32_t sample_base);

// One u32 per logical tile 0..tile_count-1, read at `address` of its physical tile.
txu_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t tile_count,
                                   std::span<const std::uint16_t> physical_tiles);

// "profile.cycles": the sample slots of every physical tile with at least one step, in physical
// order; `logical_tiles` holds the logical tile of every physical tile.
std::expected<txu_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                       std::span<const std::uint16_t> logical_tiles,
                                                                       std::uint32_t sample_base);

}  // namespace txu_codegen::package
