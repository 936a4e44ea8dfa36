// The start of a package build: its tile count checked, its settings, topology and tile order.
#include "txu_codegen/package/build_state.hpp"

#include <fmt/core.h>

#include <utility>

#include "txu_codegen/package/tile_numbering.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

std::expected<void, PackageBuildError> check_package_tile_count(std::uint16_t tile_count) {
  // The upper bound is the T1472 topology's tile count, so the check follows that topology.
  // Example: 128 passes; 100 fails because 100 % 64 = 36. The message is built from the same
  // constants, so it always states the bounds actually checked.
  std::size_t const most = txu_exchange::Topology::t1472().tile_count();
  if (tile_count == 0 || tile_count % package_tile_group != 0 || tile_count > most) {
    return std::unexpected(
        invalid(fmt::format("tile count must be a nonzero multiple of {} and at most {}", package_tile_group, most)));
  }
  return {};
}

mid::PipelineConfig package_pipeline(const mid::PipelineConfig& pipeline, bool diagnostic) {
  // Works on a copy. Profiling is only ever forced off, never on, so a plain package keeps
  // whatever profiling the caller asked for.
  mid::PipelineConfig adjusted = pipeline;
  adjusted.diagnostic_checkpoints = diagnostic;
  if (diagnostic) adjusted.profiling = false;
  return adjusted;
}

// package_tiles is read from the member logical_tiles, not from the moved-from tile_order. This is
// correct because logical_tiles is declared, and so initialized, first.
PackageBuild::PackageBuild(PackageConfig settings, zelvor::WorkerPool& workers, txu_exchange::Topology tiles,
                           std::vector<std::uint16_t> tile_order)
    : config(std::move(settings)),
      pool(&workers),
      topology(std::move(tiles)),
      logical_tiles(std::move(tile_order)),
      // t1472_logical_tiles checked that the count fits.
      package_tiles(static_cast<std::uint16_t>(this->logical_tiles.size())) {}

std::expected<PackageBuild, PackageBuildError> PackageBuild::start(PackageConfig config, zelvor::WorkerPool& pool,
                                                                   std::uint16_t tile_count) {
  // The topology depends on tile_count, but the logical tile order always covers the whole T1472.
  // As a result, package_tiles does not depend on the program's tile count.
  ZELVOR_TRY_ASSIGN(auto topology, execution_topology(tile_count));
  ZELVOR_TRY_ASSIGN(auto logical_tiles, t1472_logical_tiles());
  return PackageBuild(std::move(config), pool, std::move(topology), std::move(logical_tiles));
}

std::expected<PackageBuild, PackageBuildError> PackageBuild::of_graph(const graph::ComputeGraph& graph,
                                                                      const PackageConfig& config, bool diagnostic,
                                                                      zelvor::WorkerPool& pool,
                                                                      mid::planner::PlanningPool& planning) {
  // The count is checked before anything is built. It is read from the caller's config, which
  // package_pipeline does not change.
  ZELVOR_TRY(check_package_tile_count(config.pipeline.tile_count));
  PackageConfig package_config = config;
  package_config.pipeline = package_pipeline(config.pipeline, diagnostic);
  // The build stores the adjusted pipeline, so later phases see diagnostic checkpoints and
  // profiling as decided here.
  ZELVOR_TRY_ASSIGN(PackageBuild build, start(std::move(package_config), pool, config.pipeline.tile_count));
  build.diagnostic = diagnostic;
  build.graph = &graph;
  build.planning = &planning;
  return build;
}

std::expected<PackageBuild, PackageBuildError> PackageBuild::of_program(low::LowProgram program,
                                                                        const PackageConfig& config,
                                                                        zelvor::WorkerPool& pool) {
  // Here the tile count is taken from the program's graph, which must not be null. This path sets
  // no graph or planning pool, and diagnostic stays false.
  ZELVOR_TRY_ASSIGN(PackageBuild build, start(config, pool, program.graph->tile_count));
  build.program = std::move(program);
  return build;
}

}  // namespace txu_codegen::package
