// The entries of the package build: a compute graph and package settings in, a compiled (or
// diagnostic) package out, built as the phase list (phase_list.hpp); and the assembly of a planned
// program whose device code is compiled. Each entry runs its parallel work on the pool it is given;
// the forms without a pool use the process's shared pool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_package/application.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::mid::planner {
class PlanningPool;
}

namespace txu_codegen::package {

struct CompiledPackage {
  txu_package::Application application;   // validated
  std::vector<DiagnosticTensor> inputs;   // one per program input, named after it
  std::vector<DiagnosticTensor> outputs;  // one per graph output, bound as "output.{}"
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  std::uint32_t row_table_base = 0;
};

struct DiagnosticPackage {
  txu_package::Application application;
  std::vector<DiagnosticTensor> inputs;
  std::vector<DiagnosticCheckpoint> checkpoints;  // one per stop, in program order
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  std::uint32_t row_table_base = 0;
};

// The assembled application with its final placement and exchanges.
struct BuiltApplication {
  txu_package::Application application;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::uint32_t row_table_base = 0;  // 0x586E0 without row tables
};

// The assembled application with the selected finalist's work program.
struct PackageArtifacts {
  BuiltApplication built;
  low::LowProgram program;
};

// The common pipeline: the tile-count check, then the phases from "lower_mid" to
// "assemble_application". `diagnostic` projects checkpoints and turns profiling off. A build of a
// graph plans on `planning` and runs every other parallel step on `pool`; without them, on the
// process's planning pool and the shared default pool.
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config, bool diagnostic,
                                                                           zelvor::WorkerPool& pool,
                                                                           mid::planner::PlanningPool& planning);
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic);

// Builds the compiled package inside the span "txu_codegen.package.build": every phase, up to
// "describe_package".
std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config, zelvor::WorkerPool& pool,
                                                                mid::planner::PlanningPool& planning);
std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config);

// Builds the package whose tiles stop after every semantic operator, with the checkpoints that
// describe each stop.
std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config,
                                                                             zelvor::WorkerPool& pool,
                                                                             mid::planner::PlanningPool& planning);
std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config);

// Assembles the package of `program` from `objects` (the runtime's first, then one per
// compilation of `kernels`) with the phases from "link_runtime" to "assemble_application";
// `cache` carries exchange schedules between lowerings.
std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache,
    zelvor::WorkerPool& pool);
std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache);

}  // namespace txu_codegen::package
