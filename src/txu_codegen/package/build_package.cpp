// The compiled and diagnostic entries of the package build: every phase of the list, from
// "lower_mid" on, over one build.
#include "txu_codegen/package/build_package.hpp"

#include <utility>

#include "txu_codegen/package/package_build.hpp"
#include "txu_codegen/package/package_phases.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {

namespace {

// The build of `graph` with its phases from "lower_mid" through `last` run.
std::expected<PackageBuild, PackageBuildError> run_build(const graph::ComputeGraph& graph, const PackageConfig& config,
                                                         bool diagnostic, std::string_view last) {
  ZELVOR_TRY_ASSIGN(PackageBuild build,
                    PackageBuild::of_graph(graph, config, diagnostic, zelvor::WorkerPool::shared_default()));
  ZELVOR_TRY(run_package_phases(build, "lower_mid", last));
  return build;
}

}  // namespace

std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic) {
  ZELVOR_TRY_ASSIGN(PackageBuild build, run_build(graph, config, diagnostic, "assemble_application"));
  BuiltApplication built = built_application(build);
  return PackageArtifacts{std::move(built), std::move(build.program)};
}

std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config) {
  zelvor::log::Span const span("txu_codegen.package.build",
                               {{"tile_count", config.pipeline.tile_count}, {"operations", graph.operations().size()}});
  ZELVOR_TRY_ASSIGN(PackageBuild build, run_build(graph, config, false, "describe_package"));
  BuiltApplication built = built_application(build);
  return CompiledPackage{std::move(built.application), std::move(build.inputs),   std::move(build.outputs),
                         std::move(built.phases),      std::move(built.snapshot), std::move(build.precisions),
                         built.row_table_base};
}

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config) {
  ZELVOR_TRY_ASSIGN(PackageBuild build, run_build(graph, config, true, "describe_package"));
  BuiltApplication built = built_application(build);
  return DiagnosticPackage{std::move(built.application), std::move(build.inputs),   std::move(build.checkpoints),
                           std::move(built.phases),      std::move(built.snapshot), std::move(build.precisions),
                           built.row_table_base};
}

}  // namespace txu_codegen::package
