// The phases of a package build, each a function over the build's state, in the order of the phase
// list at the end of this file.
#include "txu_codegen/package/phase_list.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/package/application_parts.hpp"
#include "txu_codegen/package/cycle_profile.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/finalist_selection.hpp"
#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/kernel_objects.hpp"
#include "txu_codegen/package/required_runtime_symbols.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_codegen/package/tile_image.hpp"
#include "txu_codegen/package/timed_phase.hpp"
#include "txu_codegen/tile/exchange_row_layout.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {

namespace {

using PhaseResult = std::expected<void, PackageBuildError>;

// `work(p)` for every physical tile p below `count`, on the build's pool; results in tile order.
template <class T, class Work>
std::expected<std::vector<T>, PackageBuildError> map_tiles(const PackageBuild& build, std::size_t count, Work&& work) {
  return build.pool->ordered_map<T, PackageBuildError>(count, std::forward<Work>(work));
}

std::expected<host::HostPackagePlan, PackageBuildError> plan_host(const PackageBuild& build,
                                                                  const PackageBindings& bindings, std::uint32_t base,
                                                                  std::span<const std::vector<AddressRange>> ranges) {
  return host::plan(bindings.weights, bindings.inputs, bindings.outputs, build.package_tiles, base, ranges);
}

// Physical tile p's program lowered (and, in a profiled package, instrumented).
std::expected<PreparedTile, PackageBuildError> prepare_tile(const PackageBuild& build,
                                                            const tile::TileProgramLowering& lowering,
                                                            std::span<const ExchangePhaseProfile> profiles,
                                                            std::size_t p) {
  std::uint16_t const logical = build.logical_tiles[p];
  ZELVOR_TRY_ASSIGN(TileProgram program, lowering.lower_tile(logical));
  PreparedTile prepared{std::move(program), std::nullopt};
  if (*build.profile) {
    ZELVOR_TRY_ASSIGN(prepared.profile,
                      instrument_profile(*build.program, profiles, logical, static_cast<std::uint32_t>(p),
                                         prepared.program.steps, build.layout->profile_base));
  }
  return prepared;
}

// What the profile of a profiled package reads of `phases`; nothing otherwise.
std::vector<ExchangePhaseProfile> phase_profiles(const PackageBuild& build,
                                                 std::span<const exchange::PhysicalExchangePhase> phases) {
  return *build.profile ? exchange_phase_profiles(phases) : std::vector<ExchangePhaseProfile>{};
}

EmitOptions emit_options(const PackageBuild& build, std::uint32_t code_address) {
  EmitOptions options;
  if (*build.profile) {
    options.start_sample = profile_start_cycle_address;
    options.end_sample = profile_end_cycle_address;
  }
  options.code_address = code_address;
  options.invocations = 1;
  return options;
}

// The planned program and its device code.

PhaseResult lower_mid(PackageBuild& build) {
  const mid::PipelineConfig& pipeline = build.config.pipeline;
  estimate::cycles::Txu21CostModel const model;
  ZELVOR_TRY_ASSIGN(build.finalists, mid::lower_finalists_on(*build.planning, *build.graph, pipeline, model,
                                                             pipeline.exchange_schedule_finalists));
  return {};
}

PhaseResult select_finalist(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(SelectedFinalist selected,
                    select_scheduled_finalist(build.finalists.take(), build.topology, build.diagnostic, *build.pool));
  build.program = std::move(selected.program);
  build.cache = std::move(selected.cache);
  // The planner plans for the pipeline's tile count, which the topology was made for.
  assert(build.program->graph->tile_count == build.topology.tile_count());
  return {};
}

void report_selected_finalist(const PackageBuild& build) { report_lowered_graph(*build.program); }

PhaseResult compile_runtime(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.runtime, build.config.toolchain.compile(build.config.runtime_source, "static_runtime", {}));
  return {};
}

PhaseResult plan_kernels(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.kernels, kernel::build::KernelBuildPlan::from_program(*build.program));
  return {};
}

PhaseResult compile_kernels(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.objects, compile_kernel_objects(build.config, *build.runtime, *build.kernels));
  return {};
}

// Package assembly: the runtime and kernels linked for tile 0 with the routines the program needs,
// and the tile memory they and the runtime's fixed regions take.

PhaseResult link_runtime(PackageBuild& build) {
  build.runtime_roots = required_runtime_symbols(*build.program, build.config.pipeline.profiling);
  ZELVOR_TRY_ASSIGN(RuntimeSymbols symbols, runtime_symbols(0, 0, 0));
  ZELVOR_TRY_ASSIGN(build.linked, package::link_runtime(*build.objects, std::move(symbols), build.kernels->compilations,
                                                        *build.runtime_roots));
  return {};
}

PhaseResult reserve_runtime_memory(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.layout, reserve_package_runtime(build.linked->segments));
  return {};
}

// The provisional pass: tensors placed over the whole data window and their exchanges lowered, to
// size the support regions.

PhaseResult plan_exchange_storage(PackageBuild& build) {
  std::vector<AddressRange> const whole_window = {{data_window_start, executable_end}};
  ZELVOR_TRY_ASSIGN(build.storage, place::place_with_offset(*build.program, whole_window, 0, *build.pool));
  return {};
}

PhaseResult lower_exchanges_provisional(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(exchange::LoweredExchanges lowered,
                    exchange::lower_exchanges_cached(*build.program, *build.storage, build.topology, false,
                                                     *build.cache, *build.pool));
  build.provisional_phases = std::move(lowered.phases);
  return {};
}

// The cycle-profile samples of a profiled package, then the exchange-row tables at the size of the
// provisional rows.
PhaseResult reserve_exchange_tables(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(std::uint32_t const row_bytes,
                    tile::compact_exchange_table_bytes(*build.provisional_phases, build.package_tiles,
                                                       build.program->graph->tile_count, *build.pool));
  build.profile = std::optional<ProfileStorage>();
  if (build.config.pipeline.profiling) {
    ZELVOR_TRY(reserve_profile_storage(*build.layout, profile_slot_count(*build.program)));
    build.profile = std::optional(ProfileStorage{build.layout->profile_base, build.logical_tiles});
  }
  return reserve_row_tables(*build.layout, row_bytes);
}

// "host programs" at the size of the provisional placement's host plan; the plan that sizes the
// tile code is the one at the reserved base.
PhaseResult size_host_programs(PackageBuild& build) {
  std::span<const std::uint16_t> const physical = build.topology.physical_ids();
  ZELVOR_TRY_ASSIGN(PackageBindings const bindings,
                    package_bindings(*build.program, build.storage->addresses, physical, *build.profile));
  ZELVOR_TRY_ASSIGN(auto const ranges, package_data_ranges(*build.storage, physical, build.package_tiles,
                                                           {{data_window_start, memory::TileMemoryMap::kWindowEnd}}));
  ZELVOR_TRY_ASSIGN(build.sizing_host_plan,
                    plan_reserved_host_programs(
                        *build.layout, [&](std::uint32_t base) { return plan_host(build, bindings, base, ranges); },
                        HostReplan::WhenMoved));
  return {};
}

// "generated tile programs" at the size of the largest tile code emitted from the provisional
// lowering; what is left of the data window then goes to tensors.
PhaseResult size_tile_code(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(
      tile::TileProgramLowering const lowering,
      tile::TileProgramLowering::create(*build.program, *build.storage, *build.provisional_phases, *build.kernels,
                                        build.layout->row_table_base, build.package_tiles, false, *build.pool));
  std::vector<ExchangePhaseProfile> const profiles = phase_profiles(build, *build.provisional_phases);
  const SymbolMap& symbols = build.linked->symbols;
  const host::HostPackagePlan& host_plan = *build.sizing_host_plan;
  auto const largest_code = [&](std::uint32_t code_address) -> std::expected<std::uint32_t, PackageBuildError> {
    if (build.logical_tiles.empty()) return std::unexpected(invalid("execution topology has no tiles"));
    EmitOptions const options = emit_options(build, code_address);
    ZELVOR_TRY_ASSIGN(
        auto const lengths,
        map_tiles<std::uint32_t>(
            build, build.logical_tiles.size(), [&](std::size_t p) -> std::expected<std::uint32_t, PackageBuildError> {
              ZELVOR_TRY_ASSIGN(PreparedTile const prepared, prepare_tile(build, lowering, profiles, p));
              ZELVOR_TRY_ASSIGN(GeneratedProgram const generated,
                                emit(prepared.program, symbols, host_plan.host_programs.at(p), options));
              auto const length = zelvor::checked_u32(generated.code.size());
              if (!length) return std::unexpected(IntegerConversionError{});
              return *length;
            }));
    return std::ranges::max(lengths);
  };
  ZELVOR_TRY(reserve_generated_code(*build.layout, largest_code));
  build.standard_ranges = standard_ranges(*build.layout);
  return {};
}

void report_support_memory(const PackageBuild& build) { report_package_layout(*build.layout, *build.standard_ranges); }

// The final pass: tensors placed in what the support regions left, everything lowered again and
// checked against its reservation.

PhaseResult place_storage(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.placement, place::place_with_offset(*build.program, *build.standard_ranges, 0, *build.pool));
  return {};
}

// The placement search chooses its candidate from the placement alone, so it runs beside the
// lowering of the placement's exchanges, both as calls of one loop on the build's pool: whoever
// waits for the search takes part in that loop, so the wait finishes on any pool, from any
// thread. The search's events are handed on by "optimize_exchange_placement", which takes it.
PhaseResult lower_exchanges(PackageBuild& build) {
  std::optional<std::expected<exchange::LoweredExchanges, exchange::ExchangeLoweringError>> lowered;
  std::optional<placement::RecordedCandidate> search;
  build.pool->parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      lowered.emplace(exchange::lower_exchanges_cached(*build.program, *build.placement, build.topology,
                                                       build.config.pipeline.exchange_diagnostics, *build.cache,
                                                       *build.pool));
    } else {
      search.emplace(placement::choose_placement_candidate_recorded(*build.program, *build.standard_ranges,
                                                                    *build.placement, *build.pool));
    }
  });
  ZELVOR_TRY_ASSIGN(build.exchanges, std::move(*lowered));
  build.placement_search = std::move(*search);
  return {};
}

PhaseResult optimize_exchange_placement(PackageBuild& build) {
  // The search ran beside "lower_exchanges"; its events belong to this phase.
  placement::RecordedCandidate search = build.placement_search.take();
  search.events.deliver();
  ZELVOR_TRY_ASSIGN(auto candidate, std::move(search.candidate));
  ZELVOR_TRY_ASSIGN(
      placement::PlacedExchanges chosen,
      placement::evaluate_placement_candidate(
          *build.program, build.topology, placement::PlacedExchanges{build.placement.take(), build.exchanges.take()},
          std::move(candidate), build.layout->row_table_capacity(), *build.cache, *build.pool));
  build.placement = std::move(chosen.placement);
  build.exchanges = std::move(chosen.exchanges);
  return {};
}

// The host transfers of the final placement, whose programs must fit those reserved.
PhaseResult plan_host_transfers(PackageBuild& build) {
  std::span<const std::uint16_t> const physical = build.topology.physical_ids();
  ZELVOR_TRY_ASSIGN(build.bindings,
                    package_bindings(*build.program, build.placement->addresses, physical, *build.profile));
  std::vector<AddressRange> defaults = *build.standard_ranges;
  defaults.emplace_back(executable_end, memory::TileMemoryMap::kWindowEnd);
  ZELVOR_TRY_ASSIGN(auto const ranges, package_data_ranges(*build.placement, physical, build.package_tiles, defaults));
  ZELVOR_TRY_ASSIGN(build.host_plan, plan_host(build, *build.bindings, build.layout->host_base, ranges));
  return check_final_host_programs(*build.layout, build.host_plan->host_program_end);
}

// The final tile-program lowering: its exchange rows, checked against the exchange data of their own
// phase, must fit the reserved row tables.
PhaseResult lay_out_exchange_rows(PackageBuild& build) {
  ZELVOR_TRY_ASSIGN(build.lowering, tile::TileProgramLowering::create(
                                        *build.program, *build.placement, build.exchanges->phases, *build.kernels,
                                        build.layout->row_table_base, build.package_tiles, true, *build.pool));
  return check_final_row_tables(*build.layout, build.lowering->row_end());
}

PhaseResult prepare_tile_code(PackageBuild& build) {
  std::vector<ExchangePhaseProfile> const profiles = phase_profiles(build, build.exchanges->phases);
  const tile::TileProgramLowering& lowering = *build.lowering;
  ZELVOR_TRY_ASSIGN(build.prepared, map_tiles<PreparedTile>(build, build.logical_tiles.size(), [&](std::size_t p) {
                      return prepare_tile(build, lowering, profiles, p);
                    }));
  return {};
}

// Every tile's code at the reserved address, none longer than the sized code.
PhaseResult emit_tile_code(PackageBuild& build) {
  EmitOptions const options = emit_options(build, build.layout->code_address);
  const std::vector<PreparedTile>& prepared = *build.prepared;
  const SymbolMap& symbols = build.linked->symbols;
  const host::HostPackagePlan& host_plan = *build.host_plan;
  ZELVOR_TRY_ASSIGN(
      build.generated,
      map_tiles<GeneratedProgram>(build, prepared.size(),
                                  [&](std::size_t p) -> std::expected<GeneratedProgram, PackageBuildError> {
                                    return emit(prepared[p].program, symbols, host_plan.host_programs.at(p), options);
                                  }));
  return check_final_code(*build.layout, *build.generated);
}

// The tiles in physical order, each with its host plan's segments as its data segments.
AssemblyTiles assembly_tiles(const PackageBuild& build) {
  AssemblyTiles tiles;
  tiles.order.reserve(build.logical_tiles.size());
  for (std::size_t p = 0; p < build.logical_tiles.size(); ++p) {
    tiles.order.push_back({static_cast<std::uint16_t>(p), build.logical_tiles[p]});
  }
  tiles.generated = *build.generated;
  tiles.data_segments = build.host_plan->segments;
  tiles.context = {*build.objects, build.kernels->compilations, *build.runtime_roots, build.layout->code_address,
                   build.host_plan->host_staging_address};
  return tiles;
}

PhaseResult build_tile_images(PackageBuild& build) {
  AssemblyTiles const tiles = assembly_tiles(build);
  ZELVOR_TRY_ASSIGN(build.images, map_tiles<txu_package::TileImage>(build, tiles.order.size(), [&](std::size_t k) {
                      return build_tile_image(tiles, k);
                    }));
  return {};
}

PhaseResult assemble_application(PackageBuild& build) {
  ApplicationParts parts;
  parts.tiles = assembly_tiles(build);
  parts.images = build.images.take();
  parts.linked = &*build.linked;
  parts.bindings = build.bindings.take();
  for (PreparedTile& tile : *build.prepared) {
    if (tile.profile && !tile.profile->steps.empty()) parts.profile_plans.push_back(std::move(*tile.profile));
  }
  parts.host_exchange = std::move(build.host_plan->host_exchange);
  ZELVOR_TRY_ASSIGN(build.application, package::assemble_application(std::move(parts)));
  return {};
}

// What the compiled package tells its host about its tensors: the inputs, the precisions and the
// outputs bound as "output.{}", or, for a diagnostic package, its checkpoints.
PhaseResult describe_package(PackageBuild& build) {
  const low::LowProgram& program = *build.program;
  const low::graph::TileGraph& graph = *program.graph;
  const auto& addresses = build.placement->addresses;
  PackageDescription description;
  ZELVOR_TRY_ASSIGN(description.inputs, package_inputs(graph.inputs, program, addresses, build.topology));
  description.precisions = package_precisions(graph.mid_values);
  if (build.diagnostic) {
    ZELVOR_TRY_ASSIGN(description.checkpoints, diagnostic_checkpoints(program, addresses, build.topology));
  } else {
    description.outputs.reserve(graph.outputs.size());
    for (std::size_t p = 0; p < graph.outputs.size(); ++p) {
      ZELVOR_TRY_ASSIGN(
          DiagnosticTensor output,
          diagnostic_tensor(program, addresses, build.topology, graph.outputs[p].value, fmt::format("output.{}", p)));
      description.outputs.push_back(std::move(output));
    }
  }
  build.description = std::move(description);
  return {};
}

// The package build, phase by phase; the comment above each phase names what it fills in the build.
constexpr PackagePhase phases[] = {
    // finalists
    {PhaseId::LowerMid, "lower_mid", lower_mid},
    // program, cache
    {PhaseId::SelectFinalist, "select_finalist", select_finalist, report_selected_finalist},
    // runtime
    {PhaseId::CompileRuntime, "compile_runtime", compile_runtime},
    // kernels
    {PhaseId::PlanKernels, "plan_kernels", plan_kernels},
    // objects
    {PhaseId::CompileKernels, "compile_kernels", compile_kernels},
    // runtime_roots, linked
    {PhaseId::LinkRuntime, "link_runtime", link_runtime},
    // layout
    {PhaseId::ReserveRuntimeMemory, "reserve_runtime_memory", reserve_runtime_memory},
    // The provisional pass. storage
    {PhaseId::PlanExchangeStorage, "plan_exchange_storage", plan_exchange_storage},
    // provisional_phases
    {PhaseId::LowerExchangesProvisional, "lower_exchanges_provisional", lower_exchanges_provisional},
    // profile; the profile samples and row tables in layout
    {PhaseId::ReserveExchangeTables, "reserve_exchange_tables", reserve_exchange_tables},
    // sizing_host_plan; the host programs in layout
    {PhaseId::SizeHostPrograms, "size_host_programs", size_host_programs},
    // standard_ranges; the generated code in layout
    {PhaseId::SizeTileCode, "size_tile_code", size_tile_code, report_support_memory},
    // The final pass. placement
    {PhaseId::PlaceStorage, "place_storage", place_storage},
    // exchanges, and beside them placement_search
    {PhaseId::LowerExchanges, "lower_exchanges", lower_exchanges},
    // placement and exchanges, replaced by the chosen ones; takes placement_search
    {PhaseId::OptimizeExchangePlacement, "optimize_exchange_placement", optimize_exchange_placement},
    // bindings, host_plan
    {PhaseId::PlanHostTransfers, "plan_host_transfers", plan_host_transfers},
    // lowering
    {PhaseId::LayOutExchangeRows, "lay_out_exchange_rows", lay_out_exchange_rows},
    // prepared
    {PhaseId::PrepareTileCode, "prepare_tile_code", prepare_tile_code},
    // generated
    {PhaseId::EmitTileCode, "emit_tile_code", emit_tile_code},
    // images
    {PhaseId::BuildTileImages, "build_tile_images", build_tile_images},
    // application
    {PhaseId::AssembleApplication, "assemble_application", assemble_application},
    // description
    {PhaseId::DescribePackage, "describe_package", describe_package},
};

constexpr std::size_t position(PhaseId id) { return static_cast<std::size_t>(id); }

// The list holds every phase once, at the position of its id.
consteval bool listed_in_id_order() {
  if (std::size(phases) != position(PhaseId::DescribePackage) + 1) return false;
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    if (position(phases[i].id) != i) return false;
  }
  return true;
}
static_assert(listed_in_id_order());

}  // namespace

std::span<const PackagePhase> package_phases() { return phases; }

std::expected<void, PackageBuildError> run_package_phases(PackageBuild& build, PhaseId first, PhaseId last) {
  assert(first <= last);
  for (const PackagePhase& phase : package_phases().subspan(position(first), position(last) - position(first) + 1)) {
    ZELVOR_TRY(build_phase(phase.name, [&] { return phase.run(build); }));
    if (phase.report != nullptr) phase.report(build);
  }
  return {};
}

}  // namespace txu_codegen::package
