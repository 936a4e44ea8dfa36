// Compiled-package assembly in its phases.
#include "txu_codegen/package/package_assembly.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/host/plan.hpp"
#include "txu_codegen/package/application_assembly.hpp"
#include "txu_codegen/package/build_phase.hpp"
#include "txu_codegen/package/package_layout.hpp"
#include "txu_codegen/package/placement/improve_exchange_placement.hpp"
#include "txu_codegen/package/required_runtime_symbols.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_codegen/package/tile_image.hpp"
#include "txu_codegen/package/tile_numbering.hpp"
#include "txu_codegen/tile/exchange_row_layout.hpp"
#include "txu_codegen/tile/tile_program_lowering.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {

namespace {

using Ranges = std::vector<AddressRange>;

txu_package::ProfileActivityKind profile_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send:
      return txu_package::ProfileActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive:
      return txu_package::ProfileActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy:
      return txu_package::ProfileActivityKind::PartnerBusy;
  }
  return txu_package::ProfileActivityKind::Send;
}

std::expected<host::HostPackagePlan, PackageBuildError> plan_host(const PackageBindings& bindings,
                                                                  std::uint16_t package_tiles, std::uint32_t base,
                                                                  std::span<const Ranges> ranges) {
  return host::plan(bindings.weights, bindings.inputs, bindings.outputs, package_tiles, base, ranges);
}

// One tile lowered (and, in a profiled package, instrumented).
struct PreparedTile {
  TileProgram program;
  std::optional<txu_package::TileProfilePlan> profile;
};

std::expected<PreparedTile, PackageBuildError> prepare_tile(const low::LowProgram& program,
                                                            const tile::TileProgramLowering& lowering,
                                                            std::span<const ExchangePhaseProfile> profiles,
                                                            const PackageLayout& layout, std::uint16_t logical,
                                                            std::uint32_t physical) {
  auto lowered = lowering.lower_tile(logical);
  if (!lowered) return std::unexpected(PackageBuildError(std::move(lowered.error())));
  PreparedTile prepared{std::move(*lowered), std::nullopt};
  if (layout.profiled) {
    auto plan = instrument_profile(program, profiles, logical, physical, prepared.program.steps, layout.profile_base);
    if (!plan) return std::unexpected(std::move(plan.error()));
    prepared.profile = std::move(*plan);
  }
  return prepared;
}

EmitOptions emit_options(const PackageLayout& layout, std::uint32_t code_address) {
  EmitOptions options;
  if (layout.profiled) {
    options.start_sample = profile_start_cycle_address;
    options.end_sample = profile_end_cycle_address;
  }
  options.code_address = code_address;
  options.invocations = 1;
  return options;
}

}  // namespace

std::vector<ExchangePhaseProfile> exchange_phase_profiles(std::span<const exchange::PhysicalExchangePhase> phases) {
  std::vector<ExchangePhaseProfile> profiles;
  profiles.reserve(phases.size());
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    ExchangePhaseProfile profile;
    profile.scheduled_cycles = phase.horizon;
    profile.activities.reserve(phase.activities.size());
    for (const auto& tile_activities : phase.activities) {
      auto& converted = profile.activities.emplace_back();
      converted.reserve(tile_activities.size());
      for (const exchange::ExchangeActivity& activity : tile_activities) {
        converted.push_back({profile_kind(activity.kind), activity.start, activity.end, activity.destinations, false});
      }
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache) {
  const low::graph::TileGraph& graph = *program.graph;
  std::uint16_t const graph_tiles = graph.tile_count;
  bool const profiling = config.pipeline.profiling;

  auto const topology = execution_topology(graph_tiles);
  if (!topology) return std::unexpected(topology.error());
  std::span<const std::uint16_t> const physical = topology->physical_ids();
  std::vector<std::string> const roots = required_runtime_symbols(program, profiling);

  auto const linked = build_phase("link_runtime", [&]() -> std::expected<txu_elf::LinkedImage, PackageBuildError> {
    auto symbols = runtime_symbols(0, 0, 0);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    return link_runtime(objects, std::move(*symbols), kernels.compilations, roots);
  });
  if (!linked) return std::unexpected(linked.error());
  auto layout = reserve_package_runtime(linked->segments);
  if (!layout) return std::unexpected(layout.error());

  // Provisional pass: tensors over the whole data window, to measure the support regions.
  Ranges const whole_window = {{data_window_start, executable_end}};
  auto const storage = build_phase("plan_exchange_storage", [&]() -> std::expected<place::Placement, PackageBuildError> {
    auto placed = place::place_with_offset(program, whole_window, 0);
    if (!placed) return std::unexpected(PackageBuildError(placed.error()));
    return std::move(*placed);
  });
  if (!storage) return std::unexpected(storage.error());
  auto const provisional = build_phase("lower_exchanges_provisional",
                                       [&]() -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
    auto lowered = exchange::lower_exchanges_cached(program, *storage, *topology, false, cache);
    if (!lowered) return std::unexpected(PackageBuildError(lowered.error()));
    return std::move(lowered->phases);
  });
  if (!provisional) return std::unexpected(provisional.error());

  auto const package_tiles = zelvor::checked_u16(txu_exchange::Topology::t1472().tile_count());
  if (!package_tiles) return std::unexpected(PackageBuildError::integer());
  auto const row_bytes = tile::compact_exchange_table_bytes(*provisional, *package_tiles, graph_tiles);
  if (!row_bytes) return std::unexpected(PackageBuildError(row_bytes.error()));
  if (profiling) {
    if (auto r = reserve_profile_storage(*layout, profile_slot_count(program)); !r) return std::unexpected(r.error());
  }
  if (auto r = reserve_row_tables(*layout, *row_bytes); !r) return std::unexpected(r.error());
  auto const logical_tiles = t1472_logical_tiles();
  if (!logical_tiles) return std::unexpected(logical_tiles.error());
  std::optional<ProfileStorage> const profile =
      profiling ? std::optional(ProfileStorage{layout->profile_base, *logical_tiles}) : std::nullopt;

  auto const sizing_bindings = package_bindings(program, storage->addresses, physical, profile);
  if (!sizing_bindings) return std::unexpected(sizing_bindings.error());
  auto const provisional_base = provisional_host_base(*layout);
  if (!provisional_base) return std::unexpected(provisional_base.error());
  auto const sizing_ranges = package_data_ranges(*storage, physical, *package_tiles, {{data_window_start, memory::TileMemoryMap::kWindowEnd}});
  if (!sizing_ranges) return std::unexpected(sizing_ranges.error());
  auto const first_plan = plan_host(*sizing_bindings, *package_tiles, *provisional_base, *sizing_ranges);
  if (!first_plan) return std::unexpected(first_plan.error());
  if (auto r = reserve_host_programs(*layout, *provisional_base, first_plan->host_program_end); !r) {
    return std::unexpected(r.error());
  }
  auto const sizing_plan = plan_host(*sizing_bindings, *package_tiles, layout->host_base, *sizing_ranges);
  if (!sizing_plan) return std::unexpected(sizing_plan.error());

  SymbolMap const& symbols = linked->symbols;
  std::vector<ExchangePhaseProfile> const provisional_profiles =
      profiling ? exchange_phase_profiles(*provisional) : std::vector<ExchangePhaseProfile>{};
  auto const sizing_lowering = tile::TileProgramLowering::create(program, *storage, *provisional, kernels,
                                                                 layout->row_table_base, *package_tiles);
  if (!sizing_lowering) return std::unexpected(PackageBuildError(sizing_lowering.error()));
  auto const code_candidate = provisional_code_address(*layout);
  if (!code_candidate) return std::unexpected(code_candidate.error());

  auto const largest_code = build_phase("size_tile_code", [&]() -> std::expected<std::uint32_t, PackageBuildError> {
    if (logical_tiles->empty()) return std::unexpected(invalid("execution topology has no tiles"));
    EmitOptions const options = emit_options(*layout, *code_candidate);
    auto lengths = zelvor::WorkerPool::shared_default().ordered_map<std::uint32_t, PackageBuildError>(
        logical_tiles->size(), [&](std::size_t p) -> std::expected<std::uint32_t, PackageBuildError> {
          auto prepared = prepare_tile(program, *sizing_lowering, provisional_profiles, *layout, (*logical_tiles)[p],
                                       static_cast<std::uint32_t>(p));
          if (!prepared) return std::unexpected(std::move(prepared.error()));
          auto generated = emit(prepared->program, symbols, sizing_plan->host_programs.at(p), options);
          if (!generated) return std::unexpected(PackageBuildError(std::move(generated.error())));
          auto const length = zelvor::checked_u32(generated->code.size());
          if (!length) return std::unexpected(PackageBuildError::integer());
          return *length;
        });
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    return *std::ranges::max_element(*lengths);
  });
  if (!largest_code) return std::unexpected(largest_code.error());
  if (auto r = reserve_generated_code(*layout, *code_candidate, *largest_code); !r) return std::unexpected(r.error());
  Ranges const standard = standard_ranges(*layout);
  report_package_layout(*layout, standard);

  // Final pass: tensors in what the support regions left.
  auto const baseline = build_phase("place_storage", [&]() -> std::expected<place::Placement, PackageBuildError> {
    auto placed = place::place_with_offset(program, standard, 0);
    if (!placed) return std::unexpected(PackageBuildError(placed.error()));
    return std::move(*placed);
  });
  if (!baseline) return std::unexpected(baseline.error());
  // The placement search's candidate needs no exchange lowering: it is chosen meanwhile.
  auto candidate = std::async(std::launch::async,
                              [&] { return placement::choose_placement_candidate(program, standard, *baseline); });
  auto lowered = build_phase("lower_exchanges", [&]() -> std::expected<exchange::LoweredExchanges, PackageBuildError> {
    auto result = exchange::lower_exchanges_cached(program, *baseline, *topology, config.pipeline.exchange_diagnostics, cache);
    if (!result) return std::unexpected(PackageBuildError(result.error()));
    return std::move(*result);
  });
  auto chosen_candidate = candidate.get();
  if (!lowered) return std::unexpected(lowered.error());
  auto chosen = build_phase("optimize_exchange_placement", [&]() -> std::expected<placement::PlacedExchanges, PackageBuildError> {
    if (!chosen_candidate) return std::unexpected(std::move(chosen_candidate.error()));
    return placement::evaluate_placement_candidate(
        program, *topology, placement::PlacedExchanges{std::move(*baseline), std::move(*lowered)},
        std::move(*chosen_candidate), layout->row_table_capacity(), cache);
  });
  if (!chosen) return std::unexpected(chosen.error());
  place::Placement& placement = chosen->placement;
  exchange::LoweredExchanges& exchanges = chosen->exchanges;

  auto const bindings = package_bindings(program, placement.addresses, physical, profile);
  if (!bindings) return std::unexpected(bindings.error());
  Ranges final_defaults = standard;
  final_defaults.emplace_back(executable_end, memory::TileMemoryMap::kWindowEnd);
  auto const final_ranges = package_data_ranges(placement, physical, *package_tiles, final_defaults);
  if (!final_ranges) return std::unexpected(final_ranges.error());
  auto host_plan = plan_host(*bindings, *package_tiles, layout->host_base, *final_ranges);
  if (!host_plan) return std::unexpected(host_plan.error());
  if (auto r = check_final_host_programs(*layout, host_plan->host_program_end); !r) return std::unexpected(r.error());

  // Final rows are checked against the exchange data of their own phase.
  auto const lowering = tile::TileProgramLowering::create(program, placement, exchanges.phases, kernels,
                                                          layout->row_table_base, *package_tiles, true);
  if (!lowering) return std::unexpected(PackageBuildError(lowering.error()));
  if (auto r = check_final_row_tables(*layout, lowering->row_end()); !r) return std::unexpected(r.error());
  std::vector<ExchangePhaseProfile> const profiles =
      profiling ? exchange_phase_profiles(exchanges.phases) : std::vector<ExchangePhaseProfile>{};

  auto prepared = build_phase("prepare_tile_code", [&]() {
    return zelvor::WorkerPool::shared_default().ordered_map<PreparedTile, PackageBuildError>(
        logical_tiles->size(), [&](std::size_t p) {
          return prepare_tile(program, *lowering, profiles, *layout, (*logical_tiles)[p], static_cast<std::uint32_t>(p));
        });
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto generated = build_phase("emit_tile_code", [&]() -> std::expected<std::vector<GeneratedProgram>, PackageBuildError> {
    EmitOptions const options = emit_options(*layout, layout->code_address);
    return zelvor::WorkerPool::shared_default().ordered_map<GeneratedProgram, PackageBuildError>(
        prepared->size(), [&](std::size_t p) -> std::expected<GeneratedProgram, PackageBuildError> {
          auto emitted = emit((*prepared)[p].program, symbols, host_plan->host_programs.at(p), options);
          if (!emitted) return std::unexpected(PackageBuildError(std::move(emitted.error())));
          return std::move(*emitted);
        });
  });
  if (!generated) return std::unexpected(std::move(generated.error()));
  if (auto r = check_final_code(*layout, *generated); !r) return std::unexpected(r.error());
  std::vector<txu_package::TileProfilePlan> plans;
  for (PreparedTile& tile : *prepared) {
    if (tile.profile && !tile.profile->steps.empty()) plans.push_back(std::move(*tile.profile));
  }

  auto images = build_phase("build_tile_images", [&]() -> std::expected<std::vector<txu_package::TileImage>, PackageBuildError> {
    TileBuildContext const context{objects, kernels.compilations, roots, layout->code_address,
                                   host_plan->host_staging_address};
    return zelvor::WorkerPool::shared_default().ordered_map<txu_package::TileImage, PackageBuildError>(
        generated->size(), [&](std::size_t p) {
          return build_tile(static_cast<std::uint32_t>(p), (*logical_tiles)[p], (*generated)[p],
                            host_plan->segments.at(p), context);
        });
  });
  if (!images) return std::unexpected(std::move(images.error()));

  ApplicationParts parts;
  parts.images = std::move(*images);
  parts.linked = &*linked;
  parts.generated = *generated;
  parts.code_address = layout->code_address;
  parts.host_segments = host_plan->segments;
  parts.bindings = std::move(*bindings);
  parts.profile_plans = std::move(plans);
  parts.host_exchange = std::move(host_plan->host_exchange);
  auto application = assemble_application(std::move(parts));
  if (!application) return std::unexpected(std::move(application.error()));
  return BuiltApplication{std::move(*application), std::move(placement), std::move(exchanges.phases),
                          std::move(exchanges.snapshot), layout->row_table_base};
}

}  // namespace txu_codegen::package
