// The state of one package build: its settings, the execution topology and the worker pool, given
// once, and what each phase of the build leaves for the phases after it, in phase order.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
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
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/package/application_assembly.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_codegen/package/package_layout.hpp"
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

namespace txu_codegen::package {

// One tile lowered (and, in a profiled package, instrumented).
struct PreparedTile {
  TileProgram program;
  std::optional<txu_package::TileProfilePlan> profile;
};

struct PackageBuild {
  // The build of `graph` (which must outlive it): its tile count checked, then the package's copy
  // of the pipeline (checkpoints for a diagnostic package, never profiled then) and the topology of
  // its tiles. Every phase runs its parallel work on `pool`.
  static std::expected<PackageBuild, PackageBuildError> of_graph(const graph::ComputeGraph& graph,
                                                                 const PackageConfig& config, bool diagnostic,
                                                                 zelvor::WorkerPool& pool);

  // The build of a planned program, from the phases after "select_finalist" on.
  static std::expected<PackageBuild, PackageBuildError> of_program(low::LowProgram program, const PackageConfig& config,
                                                                   zelvor::WorkerPool& pool);

  // Given.
  PackageConfig config;
  bool diagnostic = false;
  zelvor::WorkerPool* pool = nullptr;          // never null
  const graph::ComputeGraph* graph = nullptr;  // none when a planned program is assembled
  txu_exchange::Topology topology;             // program tile l runs on T1472 physical tile topology[l]
  std::vector<std::uint16_t> logical_tiles;    // the T1472 logical tile of every physical tile
  std::uint16_t package_tiles = 0;             // every package has an image per T1472 tile

  // "lower_mid": the planned finalists, best first.
  std::vector<mid::MidProgram> finalists;
  // "select_finalist": the program and the schedules found while choosing it.
  low::LowProgram program;
  exchange::reuse::ExchangeScheduleCache cache;
  // "compile_runtime", "plan_kernels", "compile_kernels".
  txu_elf::KernelArtifact runtime;
  kernel::build::KernelBuildPlan kernels;
  std::vector<std::vector<std::uint8_t>> objects;  // the runtime's first, then the kernels' in plan order

  // "link_runtime" and "reserve_runtime_memory": the runtime and kernels linked for tile 0 with
  // the symbols the program needs, and the tile-memory layout that starts from them.
  std::vector<std::string> runtime_roots;
  std::optional<txu_elf::LinkedImage> linked;
  PackageLayout layout;

  // The provisional pass sizes the support regions with tensors over the whole data window:
  // "plan_exchange_storage", "lower_exchanges_provisional", "reserve_exchange_tables",
  // "size_host_programs" (the host plan the tile code is sized with), "size_tile_code" and
  // "reserve_tile_code" (what is left of the data window for tensors).
  place::Placement storage;
  std::vector<exchange::PhysicalExchangePhase> provisional_phases;
  std::optional<ProfileStorage> profile;
  std::optional<host::HostPackagePlan> sizing_host_plan;
  std::vector<AddressRange> standard_ranges;

  // The final pass places tensors in what the support regions left: "place_storage",
  // "lower_exchanges" (while the placement search chooses its candidate), then
  // "optimize_exchange_placement" gives the final placement and exchanges.
  place::Placement placement;
  exchange::LoweredExchanges exchanges;
  // Declared after what the choice reads, so that a build that ends early waits for it first.
  std::future<placement::RecordedCandidate> placement_candidate;
  // "plan_host_transfers", "lay_out_exchange_rows", "prepare_tile_code", "emit_tile_code",
  // "build_tile_images" and "assemble_application" give the validated application.
  PackageBindings bindings;
  std::optional<host::HostPackagePlan> host_plan;
  std::optional<tile::TileProgramLowering> lowering;
  std::vector<PreparedTile> prepared;
  std::vector<GeneratedProgram> generated;
  std::vector<txu_package::TileImage> images;
  txu_package::Application application;

  // "describe_package": what the host reads of the package's tensors.
  std::vector<DiagnosticTensor> inputs;
  std::vector<DiagnosticTensor> outputs;          // bound as "output.{}"; none in a diagnostic package
  std::vector<DiagnosticCheckpoint> checkpoints;  // only in a diagnostic package
  std::map<graph::ValueId, mid::layout::Precision> precisions;

 private:
  PackageBuild(PackageConfig settings, zelvor::WorkerPool& workers, txu_exchange::Topology tiles,
               std::vector<std::uint16_t> tile_order);
  // A build on `tile_count` program tiles.
  static std::expected<PackageBuild, PackageBuildError> start(PackageConfig config, zelvor::WorkerPool& pool,
                                                              std::uint16_t tile_count);
};

}  // namespace txu_codegen::package
