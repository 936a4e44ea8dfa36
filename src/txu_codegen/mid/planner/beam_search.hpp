// The beam search over one region's operations (the whole graph or a repeat body): every branch is
// extended by every admissible candidate plan, the expanded beam is Pareto-pruned, branches that do
// not fit tile SRAM are dropped, and at most the beam width survive each operation. Returns the
// surviving branches of the region, best first.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/planner/internal/beam_search_steps.hpp"
#include "txu_codegen/mid/planner/lowering_state.hpp"
#include "txu_codegen/mid/planner/region_constraints.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::planner {

template <estimate::cycles::CostModel Model>
std::expected<BeamBranch, LoweringError> lower_repeat(const BeamBranch& branch, const graph::Operation& operation,
                                                      const graph::ComputeGraph& graph, const PipelineConfig& config,
                                                      const Model& model, zelvor::WorkerPool& pool);

template <estimate::cycles::CostModel Model>
std::expected<std::vector<BeamBranch>, LoweringError> lower_operation_candidates(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
    const std::map<graph::ValueId, MidValueId>& value_map, const std::map<graph::ValueId, graph::TensorShape>& shapes,
    const graph::ComputeGraph& graph, const PipelineConfig& config, const Model& model, const LoweringState& state,
    const RegionPlanningConstraints& constraints, zelvor::WorkerPool& pool) {
  if (operations.empty()) return std::vector<BeamBranch>{BeamBranch::initial(value_map, state)};
  const internal::Region region{operations,
                                outputs,
                                shapes,
                                graph,
                                config,
                                constraints,
                                internal::region_facts(operations, outputs, value_map, graph, config, constraints)};
  std::vector<BeamBranch> beam{BeamBranch::initial(value_map, state)};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const internal::OperationStep step = internal::operation_step(region, i);
    internal::Expansion expansion;
    if (std::holds_alternative<graph::Repeat>(step.operation.kind)) {
      // A repeat has one plan per branch: its body planned as a region of its own.
      for (const BeamBranch& branch : beam) {
        ZELVOR_TRY_ASSIGN(BeamBranch repeated, lower_repeat(branch, step.operation, graph, config, model, pool));
        expansion.branches.push_back(std::move(repeated));
      }
    } else {
      ZELVOR_TRY_ASSIGN(expansion, internal::expand_by_plans(region, step, beam, model, pool));
    }
    beam.clear();
    ZELVOR_TRY_ASSIGN(beam, internal::next_beam(region, step, std::move(expansion), model, pool));
  }
  return internal::ranked_survivors(region, std::move(beam), model);
}

// Plans a repeat for one branch: the body as a region of its own (recursively), the best body plan
// adopted, every operand given the layout its body argument got when its layout was still open,
// sequence entries converted ahead of the repeat and yields converted back to the carried formats
// at the body's end; appends one repeat operation costing the body's cycles times the count.
template <estimate::cycles::CostModel Model>
std::expected<BeamBranch, LoweringError> lower_repeat(const BeamBranch& branch, const graph::Operation& operation,
                                                      const graph::ComputeGraph& graph, const PipelineConfig& config,
                                                      const Model& model, zelvor::WorkerPool& pool) {
  const auto& repeat = std::get<graph::Repeat>(operation.kind);
  BeamBranch c = branch;
  c.estimate.reset();
  ZELVOR_TRY_ASSIGN(const internal::RepeatOperands operands, internal::repeat_operands(c, operation, repeat, graph));
  const internal::RepeatBody body_start =
      internal::repeat_body_arguments(c, repeat, operands.mids, operands.argument_types, operands.sequences);
  ZELVOR_TRY_ASSIGN(auto bodies, lower_operation_candidates(repeat.region.operations, repeat.region.yields,
                                                            body_start.value_map, repeat.region.shapes, graph, config,
                                                            model, c.state, body_start.constraints, pool));
  BeamBranch body = std::move(bodies.front());
  c.state = std::move(body.state);
  internal::adopt_argument_layouts(c.state, operands.mids, body_start.arguments);
  std::vector<std::vector<MidValueId>> sequences =
      internal::converted_sequences(c, operation.id, operands, body_start.arguments, model);
  ZELVOR_TRY_ASSIGN(std::vector<MidValueId> yields,
                    internal::converted_yields(c.state, body, repeat, operation.id, operands.mids, model));
  internal::append_repeat(c, operation, repeat, operands.mids, std::move(sequences), body_start.arguments,
                          std::move(body.operations), std::move(yields));
  return c;
}

}  // namespace txu_codegen::mid::planner
