// The choice of the package build's program among the planner's finalists.
#include "txu_codegen/package/finalist_selection.hpp"

#include <algorithm>
#include <tuple>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/low/superstep/tile_graph_cycles.hpp"
#include "txu_codegen/package/support_memory.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

// Target of every event logged here; the tests capture by it.
constexpr std::string_view log_target = "txu_codegen::package";
// Fixed cost added to each scheduled exchange phase by refined_phase_cycles.
constexpr std::uint64_t phase_overhead_cycles = 600;

}  // namespace

// An expansion failure is returned as is; padding reuse runs on the projected program, after
// projection.
std::expected<low::LowProgram, PackageBuildError> project_finalist(const mid::MidProgram& finalist, bool diagnostic) {
  ZELVOR_TRY_ASSIGN(auto graph, low::expand::expand_tiles(finalist));
  low::LowProgram program = low::lower_to_tiles::project(std::move(graph), diagnostic);
  low::initialization::reuse_finite_padding(program);
  return program;
}

std::expected<low::LowProgram, PackageBuildError> select_analytical_finalist(const mid::MidProgram& finalist,
                                                                             bool diagnostic) {
  ZELVOR_TRY_ASSIGN(low::LowProgram program, project_finalist(finalist, diagnostic));
  const auto& estimate = program.graph->estimate;
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "selected analytical operator plan",
               {"estimated_cycles", estimate.total}, {"estimated_exchange_cycles", estimate.exchange});
  return program;
}

std::vector<std::uint64_t> refined_phase_cycles(std::size_t phase_count,
                                                std::span<const std::pair<std::uint32_t, std::uint32_t>> scheduled) {
  std::vector<std::uint64_t> cycles(phase_count, 0);
  for (const auto& [phase, scheduled_cycles] : scheduled) {
    // Ids at or past phase_count are ignored, and the cycles are widened before the addition. For
    // example, {2,100} and {0,7} with 4 phases give 607, 0, 700, 0.
    if (phase < phase_count) cycles[phase] = std::uint64_t{scheduled_cycles} + phase_overhead_cycles;
  }
  return cycles;
}

ScheduledFinalist choose_scheduled_finalist(std::vector<ScheduledFinalist> finalists) {
  // Sorts on (refined_cycles, index), so the fewest cycles win and the lower index breaks ties.
  // For example, 500/0, 400/1 and 400/2 pick index 1. front() needs a non-empty list.
  std::ranges::stable_sort(finalists, {}, [](const ScheduledFinalist& finalist) {
    return std::tuple(finalist.refined_cycles, finalist.index);
  });
  ScheduledFinalist chosen = std::move(finalists.front());
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "selected physically scheduled operator-plan finalist",
               {"selected", chosen.index});
  return chosen;
}

std::expected<SelectedFinalist, PackageBuildError> select_scheduled_finalist(std::span<const mid::MidProgram> finalists,
                                                                             const txu_exchange::Topology& topology,
                                                                             bool diagnostic,
                                                                             zelvor::WorkerPool& pool) {
  // Checked first, so that front() is never taken on an empty span.
  if (finalists.empty()) return std::unexpected(invalid("no operator-plan finalist to select"));
  // A lone finalist skips placement and scheduling, and its cache stays empty.
  if (finalists.size() == 1) {
    ZELVOR_TRY_ASSIGN(low::LowProgram program, select_analytical_finalist(finalists.front(), diagnostic));
    return SelectedFinalist{std::move(program), {}};
  }
  // Each finalist is placed in one range from data_window_start to executable_end, at offset 0.
  std::vector<place::AddressRange> const whole_window = {{data_window_start, executable_end}};
  std::vector<ScheduledFinalist> scheduled;
  scheduled.reserve(finalists.size());
  for (std::size_t i = 0; i < finalists.size(); ++i) {
    ZELVOR_TRY_ASSIGN(low::LowProgram program, project_finalist(finalists[i], diagnostic));
    ZELVOR_TRY_ASSIGN(place::Placement const placement, place::place_with_offset(program, whole_window, 0, pool));
    // Each finalist gets a fresh cache, so the chosen one carries only its own schedules into the
    // result.
    exchange::reuse::ExchangeScheduleCache cache;
    ZELVOR_TRY_ASSIGN(exchange::LoweredExchanges const lowered,
                      exchange::lower_exchanges_cached(program, placement, topology, false, cache, pool));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> phase_cycles;
    phase_cycles.reserve(lowered.phases.size());
    // Each phase's horizon serves as its scheduled cycles.
    for (const auto& phase : lowered.phases) phase_cycles.emplace_back(phase.phase.index, phase.horizon);
    const low::graph::TileGraph& graph = *program.graph;
    std::vector<std::uint64_t> const cycles = refined_phase_cycles(graph.exchange_phases.size(), phase_cycles);
    // Recomputes the total and exchange cycles, with these per-phase cycles in place of the
    // analytical ones.
    ZELVOR_TRY_ASSIGN(auto const refined,
                      low::superstep::program_cycles(graph, std::span<const std::uint64_t>(cycles)));
    ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "scheduled operator-plan finalist", {"finalist", i},
                 {"analytical_cycles", graph.estimate.total}, {"analytical_exchange_cycles", graph.estimate.exchange},
                 {"scheduled_exchange_cycles", refined.exchange}, {"refined_cycles", refined.total});
    // index records the finalist's position for the tie-break and the selection event.
    scheduled.push_back({refined.total, i, std::move(program), std::move(cache)});
  }
  // Any failing finalist has already returned, so choosing sees every finalist.
  ScheduledFinalist chosen = choose_scheduled_finalist(std::move(scheduled));
  return SelectedFinalist{std::move(chosen.program), std::move(chosen.cache)};
}

void report_lowered_graph(const low::LowProgram& program) {
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "lowered graph for package construction",
               {"logical_shards", program.graph->values.size()},
               {"exchange_phases", program.graph->exchange_phases.size()});
}

}  // namespace txu_codegen::package
