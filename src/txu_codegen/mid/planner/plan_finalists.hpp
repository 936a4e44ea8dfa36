// The planner's entry: on the planning pool, checks the tile count, widens the default catalogue
// for the graph's shapes, builds the first lowering state from the graph inputs, runs the beam
// search over the graph with a fresh memoizing cost model and builds the best branches into
// finalist mid-level programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/beam_search.hpp"
#include "txu_codegen/mid/planner/finalists.hpp"
#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_codegen/mid/program.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::planner {

// The configuration planning uses: with shape-aware candidates on and the default catalogue
// configured, the catalogue widened by the graph's shape-derived tile counts; else the caller's.
PipelineConfig effective_configuration(const graph::ComputeGraph& graph, const PipelineConfig& config);

// The layout of an input with an automatic precision: rows (the second-to-last axis) over all tiles.
layout::Layout automatic_input_layout(std::uint16_t tile_count);

// The first lowering state of a graph: one value per input, typed from the configuration.
struct PlanningStart {
  LoweringState state;
  std::map<graph::ValueId, MidValueId> value_map;
  std::vector<MidInput> inputs;
  std::vector<MidValueId> input_values;
};

std::expected<PlanningStart, LoweringError> first_lowering_state(const graph::ComputeGraph& graph,
                                                                 const PipelineConfig& config);

// Plans on `pool`, which must be the pool the caller runs on.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidProgram>, LoweringError> plan_in_pool(const graph::ComputeGraph& graph,
                                                                   const PipelineConfig& config, const Model& model,
                                                                   std::size_t finalists, zelvor::WorkerPool& pool) {
  if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
  const PipelineConfig effective = effective_configuration(graph, config);
  const estimate::cycles::MemoizedCostModel<Model> memo(model, effective.tile_count);
  ZELVOR_TRY_ASSIGN(PlanningStart start, first_lowering_state(graph, effective));
  ZELVOR_TRY_ASSIGN(auto branches,
                    lower_operation_candidates(graph.operations(), graph.outputs(), start.value_map, graph.shapes(),
                                               graph, effective, memo, start.state, RegionPlanningConstraints{}, pool));
  const FinalistContext context{graph, start.input_values, effective, start.inputs};
  const std::size_t count = std::min(std::max<std::size_t>(finalists, 1), branches.size());
  std::vector<MidProgram> programs;
  programs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ZELVOR_TRY_ASSIGN(auto program, build_finalist(i, std::move(branches[i]), context));
    programs.push_back(std::move(program));
  }
  return programs;
}

// Plans on the given planning pool while the caller waits.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidProgram>, LoweringError> plan_finalists_on(PlanningPool& pools,
                                                                        const graph::ComputeGraph& graph,
                                                                        const PipelineConfig& config,
                                                                        const Model& model, std::size_t finalists) {
  const std::expected<zelvor::WorkerPool*, std::string> pool = pools.get();
  if (!pool) return std::unexpected(LoweringError::PlanningThreads{pool.error()});
  std::optional<std::expected<std::vector<MidProgram>, LoweringError>> result;
  (*pool)->run([&] { result.emplace(plan_in_pool(graph, config, model, finalists, **pool)); });
  return std::move(*result);
}

// The best max(finalists, 1) planned programs (fewer when fewer branches survive), best first.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidProgram>, LoweringError> plan_finalists(const graph::ComputeGraph& graph,
                                                                     const PipelineConfig& config, const Model& model,
                                                                     std::size_t finalists) {
  return plan_finalists_on(PlanningPool::process(), graph, config, model, finalists);
}

}  // namespace txu_codegen::mid::planner
