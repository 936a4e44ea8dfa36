// The state of one package build: what is given once (settings, topology, worker pool), then the
// products of the phases, grouped by the phase that fills each; a product read before its phase
// ran is an assertion failure (PhaseSlot).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/host/plan.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_codegen/package/package_layout.hpp"
#include "txu_codegen/package/phase_slot.hpp"
#include "txu_codegen/package/placement/improve_exchange_placement.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/tile/tile_program_lowering.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_elf/linker.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_package/application.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::mid::planner {
class PlanningPool;
}

namespace txu_codegen::package {

// Every package uses tiles in groups of this many.
inline constexpr std::uint16_t package_tile_group = 64;

// The tile count must be a nonzero multiple of 64 and at most the T1472 tile count.
std::expected<void, PackageBuildError> check_package_tile_count(std::uint16_t tile_count);

// The pipeline a package build runs with: checkpoints exactly for a diagnostic package, which is
// never profiled.
mid::PipelineConfig package_pipeline(const mid::PipelineConfig& pipeline, bool diagnostic);

// One tile lowered (and, in a profiled package, instrumented).
struct PreparedTile {
  TileProgram program;
  std::optional<txu_package::TileProfilePlan> profile;
};

// What the host reads of a compiled package's tensors.
struct PackageDescription {
  std::vector<DiagnosticTensor> inputs;
  std::vector<DiagnosticTensor> outputs;          // bound as "output.{}"; none in a diagnostic package
  std::vector<DiagnosticCheckpoint> checkpoints;  // only in a diagnostic package
  std::map<graph::ValueId, mid::layout::Precision> precisions;
};

struct PackageBuild {
  // The build of `graph` (which must outlive it): its tile count checked, then the package's copy
  // of the pipeline (checkpoints for a diagnostic package, never profiled then) and the topology of
  // its tiles. "lower_mid" plans on `planning`; every other phase runs its parallel work on `pool`.
  static std::expected<PackageBuild, PackageBuildError> of_graph(const graph::ComputeGraph& graph,
                                                                 const PackageConfig& config, bool diagnostic,
                                                                 zelvor::WorkerPool& pool,
                                                                 mid::planner::PlanningPool& planning);

  // The build of a planned program, for the phases after "select_finalist": `program` is filled.
  static std::expected<PackageBuild, PackageBuildError> of_program(low::LowProgram program, const PackageConfig& config,
                                                                   zelvor::WorkerPool& pool);

  // Given.
  PackageConfig config;
  bool diagnostic = false;
  zelvor::WorkerPool* pool = nullptr;              // never null
  mid::planner::PlanningPool* planning = nullptr;  // never null in the build of a graph
  const graph::ComputeGraph* graph = nullptr;      // none when a planned program is assembled
  txu_exchange::Topology topology;                 // program tile l runs on T1472 physical tile topology[l]
  std::vector<std::uint16_t> logical_tiles;        // the T1472 logical tile of every physical tile
  std::uint16_t package_tiles = 0;                 // every package has an image per T1472 tile

  // "lower_mid": the planned finalists, best first.
  PhaseSlot<std::vector<mid::MidProgram>> finalists;
  // "select_finalist": the program and the schedules found while choosing it, which every later
  // exchange lowering reuses and adds to.
  PhaseSlot<low::LowProgram> program;
  PhaseSlot<exchange::reuse::ExchangeScheduleCache> cache;
  // "compile_runtime", "plan_kernels", "compile_kernels".
  PhaseSlot<txu_elf::KernelArtifact> runtime;
  PhaseSlot<kernel::build::KernelBuildPlan> kernels;
  PhaseSlot<std::vector<std::vector<std::uint8_t>>> objects;  // the runtime's first, then the kernels' in plan order

  // "link_runtime": the runtime and kernels linked for tile 0 with the symbols the program needs.
  PhaseSlot<std::vector<std::string>> runtime_roots;
  PhaseSlot<txu_elf::LinkedImage> linked;
  // "reserve_runtime_memory": the tile-memory layout that starts from them; "reserve_exchange_tables",
  // "size_host_programs" and "size_tile_code" add their regions to it.
  PhaseSlot<PackageLayout> layout;

  // The provisional pass sizes the support regions with tensors over the whole data window.
  // "plan_exchange_storage":
  PhaseSlot<place::Placement> storage;
  // "lower_exchanges_provisional":
  PhaseSlot<std::vector<exchange::PhysicalExchangePhase>> provisional_phases;
  // "reserve_exchange_tables": where a profiled package's samples lie; none when not profiled.
  PhaseSlot<std::optional<ProfileStorage>> profile;
  // "size_host_programs": the host plan the tile code is sized with.
  PhaseSlot<host::HostPackagePlan> sizing_host_plan;
  // "size_tile_code": what is left of the data window for tensors.
  PhaseSlot<std::vector<AddressRange>> standard_ranges;

  // The final pass places tensors in what the support regions left.
  // "place_storage", then "optimize_exchange_placement" replaces it with the chosen placement:
  PhaseSlot<place::Placement> placement;
  // "lower_exchanges", then "optimize_exchange_placement" replaces them with the chosen exchanges:
  PhaseSlot<exchange::LoweredExchanges> exchanges;
  // "lower_exchanges" runs the placement search beside them (it needs only the placement), and
  // "optimize_exchange_placement" takes it with its events.
  PhaseSlot<placement::RecordedCandidate> placement_search;
  // "plan_host_transfers":
  PhaseSlot<PackageBindings> bindings;
  PhaseSlot<host::HostPackagePlan> host_plan;
  // "lay_out_exchange_rows":
  PhaseSlot<tile::TileProgramLowering> lowering;
  // "prepare_tile_code", "emit_tile_code", "build_tile_images" (per physical tile):
  PhaseSlot<std::vector<PreparedTile>> prepared;
  PhaseSlot<std::vector<GeneratedProgram>> generated;
  PhaseSlot<std::vector<txu_package::TileImage>> images;
  // "assemble_application": the validated application.
  PhaseSlot<txu_package::Application> application;

  // "describe_package":
  PhaseSlot<PackageDescription> description;

 private:
  PackageBuild(PackageConfig settings, zelvor::WorkerPool& workers, txu_exchange::Topology tiles,
               std::vector<std::uint16_t> tile_order);
  // A build on `tile_count` program tiles.
  static std::expected<PackageBuild, PackageBuildError> start(PackageConfig config, zelvor::WorkerPool& pool,
                                                              std::uint16_t tile_count);
};

}  // namespace txu_codegen::package
