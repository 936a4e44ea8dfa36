// The entries of the package build: the compiled and diagnostic packages over the whole phase list,
// and the assembly of a planned program from its compiled objects over the assembly phases.
#include "txu_codegen/package/build_package.hpp"

#include <utility>

#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/phase_list.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {

namespace {

// The build of `graph` with its phases from "lower_mid" through `last` run.
std::expected<PackageBuild, PackageBuildError> run_build(const graph::ComputeGraph& graph, const PackageConfig& config,
                                                         bool diagnostic, PhaseId last, zelvor::WorkerPool& pool,
                                                         mid::planner::PlanningPool& planning) {
  // PackageBuild::of_graph sets up the build state from the graph; if it fails, ZELVOR_TRY_ASSIGN
  // returns its PackageBuildError at once and no phase runs.
  ZELVOR_TRY_ASSIGN(PackageBuild build, PackageBuild::of_graph(graph, config, diagnostic, pool, planning));
  // The phases run in list order from LowerMid through `last`, inclusive of both ends. If a phase
  // fails, the run stops and its error is returned instead of the build.
  ZELVOR_TRY(run_package_phases(build, PhaseId::LowerMid, last));
  return build;
}

// The application, final placement and exchanges of an assembled build, moved out of it.
BuiltApplication built_application(PackageBuild& build) {
  // The exchanges are taken into a local first so that their phases and snapshot can be moved into
  // two separate fields of the result.
  exchange::LoweredExchanges exchanges = build.exchanges.take();
  // build.layout is dereferenced, not taken, so this is called only after a run that reached
  // AssembleApplication.
  return BuiltApplication{build.application.take(), build.placement.take(), std::move(exchanges.phases),
                          std::move(exchanges.snapshot), build.layout->row_table_base};
}

}  // namespace

// Stops at AssembleApplication, so describe_package does not run and no description is made; the
// work program chosen by the build is handed out with the application instead.
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config, bool diagnostic,
                                                                           zelvor::WorkerPool& pool,
                                                                           mid::planner::PlanningPool& planning) {
  // Any failure before or during the phases comes back unchanged as the PackageBuildError.
  ZELVOR_TRY_ASSIGN(PackageBuild build,
                    run_build(graph, config, diagnostic, PhaseId::AssembleApplication, pool, planning));
  BuiltApplication built = built_application(build);
  // The program is taken after the application; the two slots do not depend on each other.
  return PackageArtifacts{std::move(built), build.program.take()};
}

// Passes the shared default worker pool and the process's planning pool, so every caller of this
// form shares both.
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic) {
  return build_package_artifacts(graph, config, diagnostic, zelvor::WorkerPool::shared_default(),
                                 mid::planner::PlanningPool::process());
}

std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config, zelvor::WorkerPool& pool,
                                                                mid::planner::PlanningPool& planning) {
  // The span stays open until the function returns, so every event the phases log falls under it;
  // build_diagnostic_package opens no such span.
  zelvor::log::Span const span("txu_codegen.package.build",
                               {{"tile_count", config.pipeline.tile_count}, {"operations", graph.operations().size()}});
  // The diagnostic flag is false and the run goes one phase past build_package_artifacts, through
  // DescribePackage.
  ZELVOR_TRY_ASSIGN(PackageBuild build, run_build(graph, config, false, PhaseId::DescribePackage, pool, planning));
  BuiltApplication built = built_application(build);
  PackageDescription description = build.description.take();
  // The inputs, outputs and precisions come from the description phase; the application, exchanges
  // and row table base come from assembly. The placement in `built` is dropped here.
  return CompiledPackage{std::move(built.application), std::move(description.inputs), std::move(description.outputs),
                         std::move(built.phases),      std::move(built.snapshot),     std::move(description.precisions),
                         built.row_table_base};
}

std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config) {
  return build_package(graph, config, zelvor::WorkerPool::shared_default(), mid::planner::PlanningPool::process());
}

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config,
                                                                             zelvor::WorkerPool& pool,
                                                                             mid::planner::PlanningPool& planning) {
  // Takes the same path as build_package, but with the diagnostic flag set and no log span.
  ZELVOR_TRY_ASSIGN(PackageBuild build, run_build(graph, config, true, PhaseId::DescribePackage, pool, planning));
  BuiltApplication built = built_application(build);
  PackageDescription description = build.description.take();
  // The description's checkpoints take the place of the outputs that build_package reports.
  return DiagnosticPackage{
      std::move(built.application), std::move(description.inputs), std::move(description.checkpoints),
      std::move(built.phases),      std::move(built.snapshot),     std::move(description.precisions),
      built.row_table_base};
}

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config) {
  return build_diagnostic_package(graph, config, zelvor::WorkerPool::shared_default(),
                                  mid::planner::PlanningPool::process());
}

std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache,
    zelvor::WorkerPool& pool) {
  // of_program starts from a program that is already planned, so only the assembly phases run
  // afterwards.
  ZELVOR_TRY_ASSIGN(PackageBuild build, PackageBuild::of_program(program, config, pool));
  // The bytes are copied out of the borrowed span into vectors the build owns.
  build.objects = std::vector<std::vector<std::uint8_t>>(objects.begin(), objects.end());
  build.kernels = kernels;
  // The caller's cache is moved into the build for the lowering phases to use and extend.
  build.cache = std::move(cache);
  // The result is kept rather than checked at once, so the cache can be handed back first.
  auto const assembled = run_package_phases(build, PhaseId::LinkRuntime, PhaseId::AssembleApplication);
  // The cache goes back to the caller even when a phase failed, so schedules already gathered are
  // not lost.
  cache = build.cache.take();
  // The error is returned only after the cache has been restored.
  ZELVOR_TRY(assembled);
  return built_application(build);
}

std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache) {
  // Uses the shared default worker pool, since this build does no planning.
  return build_package_from_objects(program, config, objects, kernels, cache, zelvor::WorkerPool::shared_default());
}

}  // namespace txu_codegen::package
