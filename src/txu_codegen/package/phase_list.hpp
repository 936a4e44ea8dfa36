// The package build as one ordered list of named phases, each a function over the build's state
// that fills the products grouped under its name in build_state.hpp, and the runner that times
// every phase of a stretch of the list in turn.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/package_build_error.hpp"

namespace txu_codegen::package {

// Every phase of a package build, in the order of the list.
enum class PhaseId : std::uint8_t {
  LowerMid,
  SelectFinalist,
  CompileRuntime,
  PlanKernels,
  CompileKernels,
  LinkRuntime,
  ReserveRuntimeMemory,
  PlanExchangeStorage,
  LowerExchangesProvisional,
  ReserveExchangeTables,
  SizeHostPrograms,
  SizeTileCode,
  PlaceStorage,
  LowerExchanges,
  OptimizeExchangePlacement,
  PlanHostTransfers,
  LayOutExchangeRows,
  PrepareTileCode,
  EmitTileCode,
  BuildTileImages,
  AssembleApplication,
  DescribePackage,
};

struct PackagePhase {
  PhaseId id;
  std::string_view name;
  std::expected<void, PackageBuildError> (*run)(PackageBuild& build);
  // Reports on the phase's result after it succeeded, outside the phase's span; may be null.
  void (*report)(const PackageBuild& build) = nullptr;
};

// Every phase of a package build, in order, from "lower_mid" to "describe_package".
std::span<const PackagePhase> package_phases();

// Runs the phases of the list from `first` through `last` (not before `first`) over `build`, each
// inside the timed phase runner; the first error ends the run and is returned.
std::expected<void, PackageBuildError> run_package_phases(PackageBuild& build, PhaseId first, PhaseId last);

}  // namespace txu_codegen::package
