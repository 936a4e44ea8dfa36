// The steps of the beam search over one region (`lower_operation_candidates`): the region's facts,
// expanding a beam by one operation's plans, the memory step that keeps the branches fitting tile
// SRAM, the error when nothing fits, and the ranking at the region's end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/candidates/consumer_layouts.hpp"
#include "txu_codegen/mid/candidates/plans.hpp"
#include "txu_codegen/mid/candidates/retain.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/apply_plan.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/planner/lowering_state.hpp"
#include "txu_codegen/mid/planner/memory_peak.hpp"
#include "txu_codegen/mid/planner/pareto.hpp"
#include "txu_codegen/mid/planner/plan_cache_key.hpp"
#include "txu_codegen/mid/planner/region_constraints.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::planner::internal {

// The data of one region derived once per search call.
struct RegionFacts {
  std::vector<MidValueId> region_inputs;  // mapped values read in the region, by ValueId
  std::map<graph::ValueId, std::size_t> use_counts;
  std::size_t width = 1;              // W
  std::uint64_t double_width = 2;     // 2W, saturating
  std::uint64_t quadruple_width = 4;  // 4W, saturating
  std::uint64_t memory_limit = 0;     // L
  std::uint64_t reservation = 0;      // R
};

RegionFacts region_facts(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                         const std::map<graph::ValueId, MidValueId>& value_map, const graph::ComputeGraph& graph,
                         const PipelineConfig& config, const RegionPlanningConstraints& constraints);

// One region under search: its operations and outputs with what every step reads of them.
struct Region {
  std::span<const graph::Operation> operations;
  std::span<const graph::ValueId> outputs;
  const std::map<graph::ValueId, graph::TensorShape>& shapes;
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  const RegionPlanningConstraints& constraints;
  RegionFacts facts;
};

// The graph values still needed after operation `from` - 1: read by operations from `from` on, the
// outputs, both values of every carried pair and the iterated arguments.
std::set<graph::ValueId> values_read_from(std::span<const graph::Operation> operations, std::size_t from,
                                          std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                          const RegionPlanningConstraints& constraints);

bool result_grid_switch(std::span<const graph::Operation> operations, std::size_t index,
                        std::span<const graph::ValueId> outputs, const RegionFacts& facts,
                        const PipelineConfig& config);

// One operation of the region with what its expansion and memory step share.
struct OperationStep {
  std::size_t index = 0;
  const graph::Operation& operation;
  bool result_grids = false;               // the result may take the grid layouts
  std::set<graph::ValueId> live_after;     // the values still needed after the operation
  std::set<std::size_t> layout_positions;  // the operand positions whose formats select plans
};

OperationStep operation_step(const Region& region, std::size_t index);

// Whether the plan's element orders can be met by the branch's operands.
bool admissible(const operators::OperatorPlan& plan, std::span<const MidValueId> operands, const BeamBranch& branch);

// The plans of `plans` admissible for the branch's operands, in order.
std::vector<operators::OperatorPlan> admissible_plans(std::span<const operators::OperatorPlan> plans,
                                                      std::span<const MidValueId> operands, const BeamBranch& branch);

// The plan variants of the configured conversion mode.
std::vector<operators::OperatorPlan> conversion_mode_variants(std::vector<operators::OperatorPlan> plans,
                                                              ConversionMode mode);

// The tile-memory keep rule of a branch's peaks.
bool fits_tile_memory(const estimate::memory::MemoryPeaks& peaks, const RegionFacts& facts);

// Whether the branch holds an operation pinned by a GEMM plan constraint (exempt from the keep rule).
bool constraint_exempt(const BeamBranch& branch, const PipelineConfig& config);

// Applies the keep rule with the exemption (warning when the exemption keeps an oversized branch);
// false when the branch must be dropped.
bool keep_branch(const BeamBranch& branch, const RegionFacts& facts, const PipelineConfig& config,
                 graph::OperationId operation);

LoweringError insufficient_memory(graph::OperationId operation, std::span<const estimate::memory::MemoryPeaks> rejected,
                                  const RegionFacts& facts);

void log_retained_beam(graph::OperationId operation, const ParetoBeam& beam, std::size_t expanded,
                       const std::set<graph::ValueId>& live_after, std::uint64_t generated_plan_sets,
                       std::uint64_t plan_cache_hits);

// The branch's mapped operands of an operation, their types and parameter flags, and the shape of
// its result; fails on an unmapped operand, a batched GEMM weight or a result without a shape.
struct BranchOperands {
  std::vector<MidValueId> mids;
  std::vector<layout::TensorType> types;
  std::vector<bool> parameters;
  const graph::TensorShape* result_shape = nullptr;
};

std::expected<BranchOperands, LoweringError> branch_operands(const Region& region, const graph::Operation& operation,
                                                             const BeamBranch& branch);

// The error type of pool maps that cannot fail.
struct Unfailing {};

// The plan sets one operation generated, shared by the branches whose operands give equal keys.
struct PlanSets {
  std::map<PlanCacheKey, candidates::OperationPlans> cache;
  std::uint64_t generated = 0;
  std::uint64_t hits = 0;
};

// One branch's plans that the memory fit removed, with the branch's operands and the result shape.
struct BeyondMemory {
  const BeamBranch* branch = nullptr;
  std::vector<MidValueId> operands;
  const std::vector<operators::OperatorPlan>* plans = nullptr;
  const graph::TensorShape* result_shape = nullptr;
};

// One admissible plan removed for memory, applied to its branch when no branch got any plan.
struct MemoryTrial {
  const BeyondMemory* source;
  operators::OperatorPlan plan;
};

// Every admissible plan of `beyond_memory` in the configured conversion mode's variants.
std::vector<MemoryTrial> memory_trials(std::span<const BeyondMemory> beyond_memory, const PipelineConfig& config);

// The branches of an operation's expansion, with the plan-set counts it logs.
struct Expansion {
  std::vector<BeamBranch> branches;
  std::uint64_t generated_plan_sets = 0;
  std::uint64_t plan_cache_hits = 0;
};

// The measured branches split by the keep rule: those kept and the peaks of those dropped.
struct KeptBranches {
  std::vector<BeamBranch> kept;
  std::vector<estimate::memory::MemoryPeaks> rejected;
};

KeptBranches keep_fitting(std::vector<BeamBranch> measured, const Region& region, graph::OperationId operation);

// The branches at the region's end with unclaimed deferred costs restored and their peaks measured
// again, those that still fit.
std::vector<BeamBranch> finished_branches(std::vector<BeamBranch> beam, const Region& region);

// `branches` ordered by ascending score (`scores[k]` for `branches[k]`), ties in order.
std::vector<BeamBranch> ranked_by_score(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores);

// Fills the implementations of the branch's operators that have none yet.
template <estimate::cycles::CostModel Model>
void fill_implementations(BeamBranch& branch, const Model& model) {
  for (MidOperation& operation : branch.operations) {
    auto* op = operation.kind.get_if<MidOperationKind::Operator>();
    if (op == nullptr || op->implementation) continue;
    std::vector<layout::TensorType> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId input : operation.inputs) inputs.push_back(branch.state.value(input).tensor_type);
    op->implementation =
        model.implementation(op->plan, inputs, branch.state.value(operation.outputs.at(0)).tensor_type);
  }
}

// The error of an operation for which no branch got a plan: `InsufficientMemory` with the smallest
// region peak among the admissible plans that were removed only because tile memory cannot hold
// their operands, or `NoCandidate` when there are none.
template <estimate::cycles::CostModel Model>
LoweringError unplanned_operation_error(const Region& region, const OperationStep& step,
                                        std::span<const BeyondMemory> beyond_memory, const Model& model,
                                        zelvor::WorkerPool& pool) {
  const std::vector<MemoryTrial> trials = memory_trials(beyond_memory, region.config);
  if (trials.empty()) return LoweringError::NoCandidate{step.operation.id};
  auto peaks = pool.ordered_map<estimate::memory::MemoryPeaks, Unfailing>(
      trials.size(), [&](std::size_t k) -> std::expected<estimate::memory::MemoryPeaks, Unfailing> {
        const MemoryTrial& trial = trials[k];
        BeamBranch branch = apply_selected_plan(*trial.source->branch, step.operation, *trial.source->result_shape,
                                                region.facts.use_counts, model, trial.plan);
        fill_implementations(branch, model);
        return beam_memory_peak(branch, region.facts.region_inputs, region.operations, step.index, region.outputs,
                                region.graph, region.constraints.iteration_counts);
      });
  return insufficient_memory(step.operation.id, *peaks, region.facts);
}

// The operation's plans for operands of these types and parameter flags: generated once per plan
// cache key, then shared.
template <estimate::cycles::CostModel Model>
const candidates::OperationPlans& plans_for(PlanSets& sets, const Region& region, const OperationStep& step,
                                            const BranchOperands& operands, const Model& model,
                                            zelvor::WorkerPool& pool) {
  PlanCacheKey key = PlanCacheKey::build(operands.types, operands.parameters, step.layout_positions);
  auto cached = sets.cache.find(key);
  if (cached != sets.cache.end()) {
    ++sets.hits;
    return cached->second;
  }
  ++sets.generated;
  const graph::Operation& operation = step.operation;
  const graph::TensorShape& shape = *operands.result_shape;
  const std::optional<candidates::ColumnGrouping> grouping =
      candidates::grouped_output_layout(region.operations, step.index, operation, shape, region.facts.use_counts);
  const std::vector<layout::Layout> consumer_layouts =
      candidates::direct_consumer_layouts(region.operations, step.index, operation.results.at(0), shape, region.config);
  const std::vector<std::uint8_t> flags(operands.parameters.begin(), operands.parameters.end());
  return sets.cache
      .emplace(std::move(key), candidates::plans(operation, operands.types, flags, shape, region.config, model,
                                                 step.result_grids, grouping, consumer_layouts, pool))
      .first->second;
}

// The plans one branch is extended by: the admissible ones of `plans`, the GEMM candidates retained,
// in the conversion mode's variants.
template <estimate::cycles::CostModel Model>
std::vector<operators::OperatorPlan> branch_plans(const candidates::OperationPlans& plans, const Region& region,
                                                  const OperationStep& step, const BranchOperands& operands,
                                                  const BeamBranch& branch, const Model& model,
                                                  zelvor::WorkerPool& pool) {
  std::vector<operators::OperatorPlan> admitted = admissible_plans(plans.fitting, operands.mids, branch);
  if (std::holds_alternative<graph::Gemm>(step.operation.kind)) {
    admitted = candidates::retain_operator_candidates(std::move(admitted), operands.types, *operands.result_shape,
                                                      model, region.facts.width, pool);
  }
  return conversion_mode_variants(std::move(admitted), region.config.conversion_mode);
}

// Extends every branch of the beam by every admissible plan of a (non-repeat) operation, pruning the
// expansion to 2W whenever it passes 4W; fails when no branch got any plan.
template <estimate::cycles::CostModel Model>
std::expected<Expansion, LoweringError> expand_by_plans(const Region& region, const OperationStep& step,
                                                        const std::vector<BeamBranch>& beam, const Model& model,
                                                        zelvor::WorkerPool& pool) {
  PlanSets sets;
  Expansion expansion;
  bool any_plan = false;
  // Per branch, the plans the memory fit removed, kept in case no branch has any plan at all.
  std::vector<BeyondMemory> beyond_memory;
  for (const BeamBranch& branch : beam) {
    auto operands = branch_operands(region, step.operation, branch);
    if (!operands) return std::unexpected(std::move(operands).error());
    const candidates::OperationPlans& plans = plans_for(sets, region, step, *operands, model, pool);
    std::vector<operators::OperatorPlan> extensions = branch_plans(plans, region, step, *operands, branch, model, pool);
    if (!any_plan && !plans.beyond_memory.empty()) {
      beyond_memory.push_back({&branch, operands->mids, &plans.beyond_memory, operands->result_shape});
    }
    if (!extensions.empty()) any_plan = true;
    auto applied = pool.ordered_map<BeamBranch, Unfailing>(
        extensions.size(), [&](std::size_t k) -> std::expected<BeamBranch, Unfailing> {
          return apply_selected_plan(branch, step.operation, *operands->result_shape, region.facts.use_counts, model,
                                     extensions[k]);
        });
    for (BeamBranch& next : *applied) expansion.branches.push_back(std::move(next));
    if (region.facts.double_width < (std::uint64_t{1} << 63) &&
        expansion.branches.size() > region.facts.quadruple_width) {
      expansion.branches = retain_pareto_beam(std::move(expansion.branches), step.live_after, region.constraints, model,
                                              static_cast<std::size_t>(region.facts.double_width))
                               .branches;
    }
  }
  // Nothing fits: say whether the operation had plans that tile memory could not hold.
  if (!any_plan) return std::unexpected(unplanned_operation_error(region, step, beyond_memory, model, pool));
  expansion.generated_plan_sets = sets.generated;
  expansion.plan_cache_hits = sets.hits;
  return expansion;
}

// The memory step of one operation: the expansion pruned to 2W, implementations filled and region
// peaks measured, the branches that fit tile SRAM pruned to the beam width W.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<BeamBranch>, LoweringError> next_beam(const Region& region, const OperationStep& step,
                                                                Expansion expansion, const Model& model,
                                                                zelvor::WorkerPool& pool) {
  std::vector<BeamBranch> expanded =
      retain_pareto_beam(std::move(expansion.branches), step.live_after, region.constraints, model,
                         static_cast<std::size_t>(std::min<std::uint64_t>(region.facts.double_width, SIZE_MAX)))
          .branches;
  auto measured = pool.ordered_map<BeamBranch, Unfailing>(
      expanded.size(), [&](std::size_t k) -> std::expected<BeamBranch, Unfailing> {
        BeamBranch branch = std::move(expanded[k]);
        fill_implementations(branch, model);
        branch.peaks = beam_memory_peak(branch, region.facts.region_inputs, region.operations, step.index,
                                        region.outputs, region.graph, region.constraints.iteration_counts);
        return branch;
      });
  KeptBranches fitting = keep_fitting(std::move(*measured), region, step.operation.id);
  if (fitting.kept.empty()) {
    if (!fitting.rejected.empty())
      return std::unexpected(insufficient_memory(step.operation.id, fitting.rejected, region.facts));
    return std::unexpected(LoweringError::NoCandidate{step.operation.id});
  }
  const std::size_t kept_count = fitting.kept.size();
  ParetoBeam retained =
      retain_pareto_beam(std::move(fitting.kept), step.live_after, region.constraints, model, region.facts.width);
  log_retained_beam(step.operation.id, retained, kept_count, step.live_after, expansion.generated_plan_sets,
                    expansion.plan_cache_hits);
  return std::move(retained.branches);
}

// The end of the region: unclaimed deferred costs restored, memory checked again, the survivors
// ranked best first.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<BeamBranch>, LoweringError> ranked_survivors(const Region& region,
                                                                       std::vector<BeamBranch> beam,
                                                                       const Model& model) {
  std::vector<BeamBranch> finished = finished_branches(std::move(beam), region);
  if (finished.empty()) return std::unexpected(LoweringError::NoCandidate{region.operations.front().id});
  std::vector<std::uint64_t> scores;
  scores.reserve(finished.size());
  for (const BeamBranch& branch : finished) scores.push_back(future_aware_score(branch, {}, region.constraints, model));
  return ranked_by_score(std::move(finished), scores);
}

// The mid values of one sequence's entries, all moved into the first entry's storage group.
struct SequenceEntries {
  std::vector<MidValueId> mids;
  bool all_parameters = false;
  bool all_automatic = false;
};

std::expected<SequenceEntries, LoweringError> sequence_entries(BeamBranch& branch, const graph::ComputeGraph& graph,
                                                               graph::ValueSequenceId id);

// A repeat's operands in the branch and the entries of its sequences, with the types of the body
// arguments they stand for (operands first, then one per sequence).
struct RepeatOperands {
  std::vector<MidValueId> mids;
  std::vector<SequenceEntries> sequences;
  std::vector<layout::TensorType> argument_types;
};

std::expected<RepeatOperands, LoweringError> repeat_operands(BeamBranch& branch, const graph::Operation& operation,
                                                             const graph::Repeat& repeat,
                                                             const graph::ComputeGraph& graph);

// A repeat body's arguments as new mid values of the branch, their value map and the body's
// planning constraints.
struct RepeatBody {
  std::vector<MidValueId> arguments;
  std::map<graph::ValueId, MidValueId> value_map;
  RegionPlanningConstraints constraints;
};

RepeatBody repeat_body_arguments(BeamBranch& branch, const graph::Repeat& repeat,
                                 std::span<const MidValueId> operand_mids,
                                 std::span<const layout::TensorType> argument_types,
                                 std::span<const SequenceEntries> sequences);

// Every operand whose layout was still open takes the layout chosen for its body argument; the
// invariant operands too, or the repeat would bind an input in one layout to an argument planned
// for another.
void adopt_argument_layouts(LoweringState& state, std::span<const MidValueId> operand_mids,
                            std::span<const MidValueId> arguments);

// Every sequence's entries converted ahead of the repeat to the format planned for their body argument.
template <estimate::cycles::CostModel Model>
std::vector<std::vector<MidValueId>> converted_sequences(BeamBranch& branch, graph::OperationId operation,
                                                         const RepeatOperands& operands,
                                                         std::span<const MidValueId> arguments, const Model& model) {
  const std::size_t n = operands.mids.size();
  std::vector<std::vector<MidValueId>> converted;
  for (std::size_t j = 0; j < operands.sequences.size() && n + j < arguments.size(); ++j) {
    const layout::TensorFormat format = branch.state.value(arguments[n + j]).tensor_type.format;
    std::vector<MidValueId> entries;
    for (const MidValueId entry : operands.sequences[j].mids) {
      entries.push_back(ensure_format(entry, format, false, operation, model, branch.state, branch.operations));
    }
    converted.push_back(std::move(entries));
  }
  return converted;
}

// The body's yields, each carried one converted back at the body's end to its operand's format.
template <estimate::cycles::CostModel Model>
std::expected<std::vector<MidValueId>, LoweringError> converted_yields(LoweringState& state, BeamBranch& body,
                                                                       const graph::Repeat& repeat,
                                                                       graph::OperationId operation,
                                                                       std::span<const MidValueId> operand_mids,
                                                                       const Model& model) {
  std::vector<MidValueId> yields;
  for (std::size_t k = 0; k < repeat.region.yields.size(); ++k) {
    const graph::ValueId yield = repeat.region.yields[k];
    const auto found = body.value_map.find(yield);
    if (found == body.value_map.end()) return std::unexpected(LoweringError::UnknownValue{yield});
    if (k >= operand_mids.size()) {
      yields.push_back(found->second);
      continue;
    }
    const layout::TensorFormat format = state.value(operand_mids[k]).tensor_type.format;
    yields.push_back(ensure_format(found->second, format, false, operation, model, state, body.operations));
  }
  return yields;
}

// Appends the repeat operation with its body costs and peaks and maps its results.
void append_repeat(BeamBranch& branch, const graph::Operation& operation, const graph::Repeat& repeat,
                   std::span<const MidValueId> operand_mids, std::vector<std::vector<MidValueId>> sequences,
                   std::vector<MidValueId> arguments, std::vector<MidOperation> body_operations,
                   std::vector<MidValueId> yields);

}  // namespace txu_codegen::mid::planner::internal
