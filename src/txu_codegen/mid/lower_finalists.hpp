// The entry from the package build into the compiler front: plans the graph and resolves each
// finalist, replacing every operator by the operations of its implementation program.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/plan_finalists.hpp"
#include "txu_codegen/mid/program.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::mid {

// Each planned finalist resolved, in order; `InvalidImplementation` at the first that cannot be.
std::expected<std::vector<MidProgram>, LoweringError> resolve_finalists(std::vector<MidProgram> planned);

// The resolved finalists of the graph, best first, planned on the given planning pool.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidProgram>, LoweringError> lower_finalists_on(planner::PlanningPool& pool,
                                                                         const graph::ComputeGraph& graph,
                                                                         const PipelineConfig& config,
                                                                         const Model& model, std::size_t finalists) {
  ZELVOR_TRY_ASSIGN(auto planned, planner::plan_finalists_on(pool, graph, config, model, finalists));
  return resolve_finalists(std::move(planned));
}

// The resolved finalists of the graph, best first, planned on the process's planning pool.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidProgram>, LoweringError> lower_finalists(const graph::ComputeGraph& graph,
                                                                      const PipelineConfig& config, const Model& model,
                                                                      std::size_t finalists) {
  return lower_finalists_on(planner::PlanningPool::process(), graph, config, model, finalists);
}

}  // namespace txu_codegen::mid
