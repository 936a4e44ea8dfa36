// Package assembly, the phases of a package build from "link_runtime" to "assemble_application":
// links the runtime and kernels, lays out tile memory in two passes (sizing the support regions
// provisionally, then placing tensors in what remains), lowers exchanges and tile programs, emits
// every tile's code and builds the validated application.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/package/cycle_profile.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

struct PackageBuild;

struct BuiltApplication {
  txu_package::Application application;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::uint32_t row_table_base = 0;  // 0x586E0 without row tables
};

// What profiles read of the lowered phases: each phase's scheduled cycles and every tile's
// activities.
std::vector<ExchangePhaseProfile> exchange_phase_profiles(std::span<const exchange::PhysicalExchangePhase> phases);

// Assembles the package of `program` from `objects` (the runtime's first, then one per
// compilation of `kernels`); `cache` carries exchange schedules between lowerings.
std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache);

// The application, final placement and exchanges of an assembled build, moved out of it.
BuiltApplication built_application(PackageBuild& build);

}  // namespace txu_codegen::package
