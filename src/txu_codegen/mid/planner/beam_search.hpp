// The beam search over one region's operations (the whole graph or a repeat body): every branch is
// extended by every admissible candidate plan, the expanded beam is Pareto-pruned, branches that do
// not fit tile SRAM are dropped, and at most the beam width survive each operation. Returns the
// surviving branches of the region, best first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/candidates/consumer_layouts.hpp"
#include "txu_codegen/mid/candidates/operation_match.hpp"
#include "txu_codegen/mid/candidates/plans.hpp"
#include "txu_codegen/mid/candidates/retain.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/apply_plan.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/planner/finalists.hpp"
#include "txu_codegen/mid/planner/memory_peak.hpp"
#include "txu_codegen/mid/planner/pareto.hpp"
#include "txu_codegen/mid/planner/plan_cache_key.hpp"
#include "txu_codegen/mid/planner/region_constraints.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::planner {

namespace search {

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

// The graph values still needed after operation `from` - 1: read by operations from `from` on, the
// outputs, both values of every carried pair and the iterated arguments.
std::set<graph::ValueId> values_read_from(std::span<const graph::Operation> operations, std::size_t from,
                                          std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                          const RegionPlanningConstraints& constraints);

bool result_grid_switch(std::span<const graph::Operation> operations, std::size_t index,
                        std::span<const graph::ValueId> outputs, const RegionFacts& facts,
                        const PipelineConfig& config);

// Whether the plan's element orders can be met by the branch's operands.
bool admissible(const operators::OperatorPlan& plan, std::span<const MidValueId> operands, const BeamBranch& branch);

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

void log_retained_beam(graph::OperationId operation, const ParetoBeam& beam, std::size_t expanded,
                       const std::set<graph::ValueId>& live_after, std::uint64_t generated_plan_sets,
                       std::uint64_t plan_cache_hits);

struct Unfailing {};

// One branch's plans that the memory fit removed, with the branch's operands and the result shape.
struct BeyondMemory {
  const BeamBranch* branch = nullptr;
  std::vector<MidValueId> operands;
  const std::vector<operators::OperatorPlan>* plans = nullptr;
  const graph::TensorShape* result_shape = nullptr;
};

// The error of an operation for which no branch got a plan: `InsufficientMemory` with the smallest
// region peak among the admissible plans that were removed only because tile memory cannot hold
// their operands, or `NoCandidate` when there are none.
template <estimate::cycles::CostModel Model>
LoweringError unplanned_operation_error(const graph::Operation& operation, std::span<const BeyondMemory> beyond_memory,
                                        std::span<const graph::Operation> operations, std::size_t index,
                                        std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                        const RegionPlanningConstraints& constraints, const RegionFacts& facts,
                                        const PipelineConfig& config, const Model& model, zelvor::WorkerPool& pool) {
  struct Trial {
    const BeyondMemory* source;
    operators::OperatorPlan plan;
  };
  std::vector<Trial> trials;
  for (const BeyondMemory& entry : beyond_memory) {
    std::vector<operators::OperatorPlan> admitted;
    for (const operators::OperatorPlan& plan : *entry.plans) {
      if (admissible(plan, entry.operands, *entry.branch)) admitted.push_back(plan);
    }
    for (operators::OperatorPlan& plan : conversion_mode_variants(std::move(admitted), config.conversion_mode)) {
      trials.push_back({&entry, std::move(plan)});
    }
  }
  if (trials.empty()) return LoweringError::NoCandidate{operation.id};
  auto peaks = pool.ordered_map<estimate::memory::MemoryPeaks, Unfailing>(
      trials.size(), [&](std::size_t k) -> std::expected<estimate::memory::MemoryPeaks, Unfailing> {
        const Trial& trial = trials[k];
        BeamBranch branch = apply_selected_plan(*trial.source->branch, operation, *trial.source->result_shape,
                                                facts.use_counts, model, trial.plan);
        fill_implementations(branch, model);
        return beam_memory_peak(branch, facts.region_inputs, operations, index, outputs, graph,
                                constraints.iteration_counts);
      });
  return insufficient_memory(operation.id, *peaks, facts);
}

// The mid values of one sequence's entries, all moved into the first entry's storage group.
struct SequenceEntries {
  std::vector<MidValueId> mids;
  bool all_parameters = false;
  bool all_automatic = false;
};

std::expected<SequenceEntries, LoweringError> sequence_entries(BeamBranch& branch, const graph::ComputeGraph& graph,
                                                               graph::ValueSequenceId id);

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

// Appends the repeat operation with its body costs and peaks and maps its results.
void append_repeat(BeamBranch& branch, const graph::Operation& operation, const graph::Repeat& repeat,
                   std::span<const MidValueId> operand_mids, std::vector<std::vector<MidValueId>> sequences,
                   std::vector<MidValueId> arguments, std::vector<MidOperation> body_operations,
                   std::vector<MidValueId> yields);

}  // namespace search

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
  const search::RegionFacts facts = search::region_facts(operations, outputs, value_map, graph, config, constraints);
  std::vector<BeamBranch> beam{BeamBranch::initial(value_map, state)};

  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& o = operations[i];
    const bool result_grids = search::result_grid_switch(operations, i, outputs, facts, config);
    const std::set<graph::ValueId> live_after =
        search::values_read_from(operations, i + 1, outputs, graph, constraints);
    const std::set<std::size_t> positions = candidates::plan_position_set(o.kind, o.inputs.size(), config.candidates);
    std::map<PlanCacheKey, candidates::OperationPlans> cache;
    std::uint64_t generated_plan_sets = 0;
    std::uint64_t plan_cache_hits = 0;
    std::vector<BeamBranch> expanded;
    bool any_plan = false;
    std::vector<estimate::memory::MemoryPeaks> rejected;
    // Per branch, the plans the memory fit removed, kept in case no branch has any plan at all.
    std::vector<search::BeyondMemory> beyond_memory;

    for (BeamBranch& branch : beam) {
      if (std::holds_alternative<graph::Repeat>(o.kind)) {
        ZELVOR_TRY_ASSIGN(BeamBranch repeated, lower_repeat(branch, o, graph, config, model, pool));
        expanded.push_back(std::move(repeated));
        any_plan = true;
        continue;
      }
      std::vector<MidValueId> operands;
      std::vector<layout::TensorType> operand_types;
      std::vector<bool> parameter_flags;
      for (const graph::ValueId input : o.inputs) {
        const auto found = branch.value_map.find(input);
        if (found == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{input});
        operands.push_back(found->second);
        operand_types.push_back(branch.state.value(found->second).tensor_type);
        parameter_flags.push_back(branch.state.parameters.contains(found->second));
      }
      if (std::holds_alternative<graph::Gemm>(o.kind) && operand_types.size() >= 2) {
        const graph::TensorShape& weights = operand_types[1].shape;
        for (std::size_t d = 0; d + 2 < weights.rank(); ++d) {
          if (weights[d] != 1) return std::unexpected(LoweringError::UnsupportedGemmBatching{o.id});
        }
      }
      const graph::ValueId result = o.results.at(0);
      const auto shape = shapes.find(result);
      if (shape == shapes.end()) return std::unexpected(LoweringError::MissingShape{result});
      const std::optional<candidates::ColumnGrouping> grouping =
          candidates::grouped_output_layout(operations, i, o, shape->second, facts.use_counts);
      const std::vector<layout::Layout> consumer_layouts =
          candidates::direct_consumer_layouts(operations, i, result, shape->second, config);

      PlanCacheKey key = PlanCacheKey::build(operand_types, parameter_flags, positions);
      auto cached = cache.find(key);
      if (cached == cache.end()) {
        ++generated_plan_sets;
        const std::vector<std::uint8_t> flags(parameter_flags.begin(), parameter_flags.end());
        cached = cache
                     .emplace(std::move(key), candidates::plans(o, operand_types, flags, shape->second, config, model,
                                                                result_grids, grouping, consumer_layouts, pool))
                     .first;
      } else {
        ++plan_cache_hits;
      }
      std::vector<operators::OperatorPlan> plans;
      for (const operators::OperatorPlan& plan : cached->second.fitting) {
        if (search::admissible(plan, operands, branch)) plans.push_back(plan);
      }
      if (!any_plan && !cached->second.beyond_memory.empty()) {
        beyond_memory.push_back({&branch, std::move(operands), &cached->second.beyond_memory, &shape->second});
      }
      if (std::holds_alternative<graph::Gemm>(o.kind)) {
        plans = candidates::retain_operator_candidates(std::move(plans), operand_types, shape->second, model,
                                                       facts.width, pool);
      }
      plans = search::conversion_mode_variants(std::move(plans), config.conversion_mode);
      if (!plans.empty()) any_plan = true;
      auto applied = pool.ordered_map<BeamBranch, search::Unfailing>(
          plans.size(), [&](std::size_t k) -> std::expected<BeamBranch, search::Unfailing> {
            return apply_selected_plan(branch, o, shape->second, facts.use_counts, model, plans[k]);
          });
      for (BeamBranch& next : *applied) expanded.push_back(std::move(next));
      if (facts.double_width < (std::uint64_t{1} << 63) && expanded.size() > facts.quadruple_width) {
        expanded = retain_pareto_beam(std::move(expanded), live_after, constraints, model,
                                      static_cast<std::size_t>(facts.double_width))
                       .branches;
      }
    }
    if (!any_plan) {
      // Nothing fits: say whether the operation had plans that tile memory could not hold.
      return std::unexpected(search::unplanned_operation_error(o, beyond_memory, operations, i, outputs, graph,
                                                               constraints, facts, config, model, pool));
    }
    beam.clear();
    expanded = retain_pareto_beam(std::move(expanded), live_after, constraints, model,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(facts.double_width, SIZE_MAX)))
                   .branches;

    // Memory step: implementations, then the region peaks of every branch.
    auto measured = pool.ordered_map<BeamBranch, search::Unfailing>(
        expanded.size(), [&](std::size_t k) -> std::expected<BeamBranch, search::Unfailing> {
          BeamBranch branch = std::move(expanded[k]);
          search::fill_implementations(branch, model);
          branch.peaks = beam_memory_peak(branch, facts.region_inputs, operations, i, outputs, graph,
                                          constraints.iteration_counts);
          return branch;
        });
    std::vector<BeamBranch> kept;
    for (BeamBranch& branch : *measured) {
      if (search::keep_branch(branch, facts, config, o.id)) {
        kept.push_back(std::move(branch));
      } else {
        rejected.push_back(branch.peaks);
      }
    }
    if (kept.empty()) {
      if (any_plan && !rejected.empty()) return std::unexpected(search::insufficient_memory(o.id, rejected, facts));
      return std::unexpected(LoweringError::NoCandidate{o.id});
    }
    const std::size_t kept_count = kept.size();
    ParetoBeam retained = retain_pareto_beam(std::move(kept), live_after, constraints, model, facts.width);
    search::log_retained_beam(o.id, retained, kept_count, live_after, generated_plan_sets, plan_cache_hits);
    beam = std::move(retained.branches);
  }

  // End of the region: restore unclaimed deferred costs, check memory again, rank.
  std::vector<BeamBranch> finished;
  for (BeamBranch& branch : beam) {
    if (restore_unclaimed_deferred_costs(branch.operations)) branch.estimate.reset();
    branch.peaks = beam_memory_peak(branch, facts.region_inputs, operations, operations.size() - 1, outputs, graph,
                                    constraints.iteration_counts);
    if (search::keep_branch(branch, facts, config, operations.back().id)) finished.push_back(std::move(branch));
  }
  if (finished.empty()) return std::unexpected(LoweringError::NoCandidate{operations.front().id});
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  for (std::size_t k = 0; k < finished.size(); ++k) {
    keys.emplace_back(future_aware_score(finished[k], {}, constraints, model), k);
  }
  std::ranges::sort(keys);
  std::vector<BeamBranch> ranked;
  ranked.reserve(finished.size());
  for (const auto& [score, k] : keys) ranked.push_back(std::move(finished[k]));
  return ranked;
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

  std::vector<MidValueId> operand_mids;
  std::vector<layout::TensorType> argument_types;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = c.value_map.find(input);
    if (found == c.value_map.end()) return std::unexpected(LoweringError::UnknownValue{input});
    operand_mids.push_back(found->second);
    argument_types.push_back(c.state.value(found->second).tensor_type);
  }
  const std::size_t n = operand_mids.size();

  std::vector<search::SequenceEntries> sequences;
  for (const graph::ValueSequenceId id : repeat.sequences) {
    ZELVOR_TRY_ASSIGN(search::SequenceEntries entries, search::sequence_entries(c, graph, id));
    argument_types.push_back(c.state.value(entries.mids.front()).tensor_type);
    sequences.push_back(std::move(entries));
  }

  const search::RepeatBody body_start =
      search::repeat_body_arguments(c, repeat, operand_mids, argument_types, sequences);
  ZELVOR_TRY_ASSIGN(auto bodies, lower_operation_candidates(repeat.region.operations, repeat.region.yields,
                                                            body_start.value_map, repeat.region.shapes, graph, config,
                                                            model, c.state, body_start.constraints, pool));
  BeamBranch body = std::move(bodies.front());
  c.state = std::move(body.state);

  // Every operand whose layout was still open takes the layout chosen for its body argument; the
  // invariant operands too, or the repeat would bind an input in one layout to an argument planned
  // for another.
  for (std::size_t k = 0; k < std::min(n, body_start.arguments.size()); ++k) {
    c.state.retarget_automatic_input(operand_mids[k], c.state.value(body_start.arguments[k]).tensor_type.format.layout);
  }

  std::vector<std::vector<MidValueId>> converted_sequences;
  for (std::size_t j = 0; j < sequences.size() && n + j < body_start.arguments.size(); ++j) {
    const layout::TensorFormat format = c.state.value(body_start.arguments[n + j]).tensor_type.format;
    std::vector<MidValueId> entries;
    for (const MidValueId entry : sequences[j].mids) {
      entries.push_back(ensure_format(entry, format, false, operation.id, model, c.state, c.operations));
    }
    converted_sequences.push_back(std::move(entries));
  }

  std::vector<MidValueId> yields;
  for (std::size_t k = 0; k < repeat.region.yields.size(); ++k) {
    const graph::ValueId yield = repeat.region.yields[k];
    const auto found = body.value_map.find(yield);
    if (found == body.value_map.end()) return std::unexpected(LoweringError::UnknownValue{yield});
    if (k >= n) {
      yields.push_back(found->second);
      continue;
    }
    const layout::TensorFormat format = c.state.value(operand_mids[k]).tensor_type.format;
    yields.push_back(ensure_format(found->second, format, false, operation.id, model, c.state, body.operations));
  }

  search::append_repeat(c, operation, repeat, operand_mids, std::move(converted_sequences), body_start.arguments,
                        std::move(body.operations), std::move(yields));
  return c;
}

}  // namespace txu_codegen::mid::planner
