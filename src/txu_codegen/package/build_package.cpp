// The package build pipeline and its compiled and diagnostic entries.
#include "txu_codegen/package/build_package.hpp"

#include <fmt/core.h>

#include <utility>

#include "txu_codegen/package/build_pipeline.hpp"
#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/tile_numbering.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::package {

namespace {

// The inputs, the topology and the precisions a compiled or diagnostic package describes.
struct Descriptions {
  txu_exchange::Topology topology;
  std::vector<DiagnosticTensor> inputs;
  std::map<graph::ValueId, mid::layout::Precision> precisions;
};

std::expected<Descriptions, PackageBuildError> describe(const PackageArtifacts& artifacts) {
  const low::graph::TileGraph& graph = *artifacts.program.graph;
  auto topology = execution_topology(graph.tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));
  auto inputs = package_inputs(graph.inputs, artifacts.program, artifacts.built.placement.addresses, *topology);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return Descriptions{std::move(*topology), std::move(*inputs), package_precisions(graph.mid_values)};
}

}  // namespace

std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                          const PackageConfig& config,
                                                                          bool diagnostic) {
  if (auto checked = check_package_tile_count(config.pipeline.tile_count); !checked) {
    return std::unexpected(checked.error());
  }
  PackageConfig package_config = config;
  package_config.pipeline = package_pipeline(config.pipeline, diagnostic);
  auto finalists = lower_mid(graph, package_config.pipeline);
  if (!finalists) return std::unexpected(std::move(finalists.error()));
  auto selected = select_scheduled_finalist(*finalists, package_config.pipeline.tile_count, diagnostic);
  if (!selected) return std::unexpected(std::move(selected.error()));
  finalists->clear();
  report_lowered_graph(selected->program);
  auto compiled = compile_package_objects(package_config, selected->program);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto built = build_package_from_objects(selected->program, package_config, compiled->objects, compiled->plan,
                                          selected->cache);
  if (!built) return std::unexpected(std::move(built.error()));
  return PackageArtifacts{std::move(*built), std::move(selected->program)};
}

std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config) {
  zelvor::log::Span const span("txu_codegen.package.build",
                               {{"tile_count", config.pipeline.tile_count}, {"operations", graph.operations().size()}});
  auto artifacts = build_package_artifacts(graph, config, false);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto described = describe(*artifacts);
  if (!described) return std::unexpected(std::move(described.error()));
  const low::graph::TileGraph& tile_graph = *artifacts->program.graph;
  std::vector<DiagnosticTensor> outputs;
  outputs.reserve(tile_graph.outputs.size());
  for (std::size_t p = 0; p < tile_graph.outputs.size(); ++p) {
    auto output = diagnostic_tensor(artifacts->program, artifacts->built.placement.addresses, described->topology,
                                    tile_graph.outputs[p].value, fmt::format("output.{}", p));
    if (!output) return std::unexpected(std::move(output.error()));
    outputs.push_back(std::move(*output));
  }
  BuiltApplication& built = artifacts->built;
  return CompiledPackage{std::move(built.application), std::move(described->inputs), std::move(outputs),
                         std::move(built.phases),      std::move(built.snapshot),     std::move(described->precisions),
                         built.row_table_base};
}

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config) {
  auto artifacts = build_package_artifacts(graph, config, true);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto described = describe(*artifacts);
  if (!described) return std::unexpected(std::move(described.error()));
  auto checkpoints = diagnostic_checkpoints(artifacts->program, artifacts->built.placement.addresses, described->topology);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
  BuiltApplication& built = artifacts->built;
  return DiagnosticPackage{std::move(built.application), std::move(described->inputs), std::move(*checkpoints),
                           std::move(built.phases),      std::move(built.snapshot),     std::move(described->precisions),
                           built.row_table_base};
}

}  // namespace txu_codegen::package
