// The region facts, filters and events of the beam search.
#include "txu_codegen/mid/planner/beam_search.hpp"

#include <algorithm>
#include <variant>

#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "txu_codegen/mid/planner/operation_graph_inputs.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner::search {

namespace {

// Log target shared by the warning in keep_branch and the debug beam event; tests filter on it
// with "txu_codegen::mid::planner=debug".
constexpr char kTarget[] = "txu_codegen::mid::planner";

using zelvor::saturating_add;
using zelvor::saturating_sub;

// Rounds the interleaved peak up to the reservation unit (the tests show 424,880 becoming 425,984
// and 100,000 becoming 131,072); if the round-up overflows, u64_max is used, so any sum built on
// it saturates and fails the limit check.
std::uint64_t rounded_interleaved(std::uint64_t peak_interleaved) {
  return zelvor::checked_round_up(peak_interleaved, estimate::memory::interleaved_reservation_unit)
      .value_or(zelvor::u64_max);
}

// The bound of the largest standard allocation: max(424,880 - I, 162,080 - (rows + R)), floored.
std::uint64_t standard_allocation_bound(const estimate::memory::MemoryPeaks& peaks, std::uint64_t reservation) {
  // Takes the larger room of the two windows; saturating subtraction turns an oversubscribed
  // window into 0 instead of wrapping. Example: I = 100,000 rounds to 131,072, so the result is
  // max(293,808, 162,080 - 49,152 = 112,928) = 293,808.
  return std::max(saturating_sub(estimate::memory::interleaved_window_bytes, rounded_interleaved(peaks.peak_interleaved_bytes)),
                  saturating_sub(estimate::memory::standard_window_bytes,
                                 saturating_add(peaks.exchange_row_bytes, reservation)));
}

// Whether a catalogue candidate with a format-following layout source matches the operation.
bool follows_formats(const graph::Operation& operation, const PipelineConfig& config) {
  // True when some candidate whose layout source is not Fixed has an operator matching this
  // operation's kind; result_grid_switch uses this to ask whether the consumer can follow the
  // producer's format.
  return std::ranges::any_of(config.candidates, [&](const catalogue::OperatorCandidate& candidate) {
    return candidate.layout_source.kind != catalogue::CandidateLayoutSource::Kind::Fixed &&
           candidates::operator_matches_operation(candidate.plan.op, operation.kind);
  });
}

}  // namespace

// Collects every graph value still read from position from to the end: the region outputs, the
// inputs of operations[from..] (repeat sequence entries included), both sides of each carried pair
// and each iteration-count value. The std::set removes duplicates and orders the values by
// ValueId.
std::set<graph::ValueId> values_read_from(std::span<const graph::Operation> operations, std::size_t from,
                                          std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                                          const RegionPlanningConstraints& constraints) {
  std::set<graph::ValueId> values(outputs.begin(), outputs.end());
  for (std::size_t i = from; i < operations.size(); ++i) {
    for (const graph::ValueId value : operation_graph_inputs(operations[i], graph)) values.insert(value);
  }
  for (const auto& [yield, argument] : constraints.carried_pairs) {
    values.insert(yield);
    values.insert(argument);
  }
  for (const auto& [value, count] : constraints.iteration_counts) values.insert(value);
  return values;
}

// Computes per-region constants once before the beam loop: the mapped inputs, use counts, beam
// widths, memory limit and reservation.
RegionFacts region_facts(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                         const std::map<graph::ValueId, MidValueId>& value_map, const graph::ComputeGraph& graph,
                         const PipelineConfig& config, const RegionPlanningConstraints& constraints) {
  RegionFacts facts;
  for (const graph::ValueId value : values_read_from(operations, 0, outputs, graph, constraints)) {
    // Values with no entry in value_map are skipped, so region_inputs holds only mapped values, in
    // ValueId order.
    if (const auto found = value_map.find(value); found != value_map.end()) facts.region_inputs.push_back(found->second);
  }
  for (const graph::Operation& operation : operations) {
    for (const graph::ValueId value : operation_graph_inputs(operation, graph)) ++facts.use_counts[value];
  }
  for (const graph::ValueId value : outputs) ++facts.use_counts[value];
  // Beam width 0 is treated as 1. The doubled and quadrupled widths saturate instead of
  // overflowing.
  const std::uint64_t width = std::max<std::uint64_t>(config.beam_width, 1);
  facts.width = static_cast<std::size_t>(width);
  facts.double_width = zelvor::saturating_mul(width, 2);
  facts.quadruple_width = zelvor::saturating_mul(facts.double_width, 2);
  // The configured budget can only lower the limit: anything above kDefaultTileMemoryBudget is
  // clamped to it.
  facts.memory_limit = std::min(config.tile_memory_budget, PipelineConfig::kDefaultTileMemoryBudget);
  facts.reservation = config.package_support_reservation;
  return facts;
}

// Only the first result is checked. It returns true when that result is a region output, or when
// it is read exactly once and the first later operation reading it has a format-following
// candidate; an operation with no results gives false.
bool result_grid_switch(std::span<const graph::Operation> operations, std::size_t index,
                        std::span<const graph::ValueId> outputs, const RegionFacts& facts,
                        const PipelineConfig& config) {
  const graph::Operation& operation = operations[index];
  if (operation.results.empty()) return false;
  const graph::ValueId result = operation.results.front();
  if (std::ranges::find(outputs, result) != outputs.end()) return true;
  const auto uses = facts.use_counts.find(result);
  // A result that is never counted, or is read more than once, gives false.
  if (uses == facts.use_counts.end() || uses->second != 1) return false;
  for (std::size_t i = index + 1; i < operations.size(); ++i) {
    if (std::ranges::find(operations[i].inputs, result) == operations[i].inputs.end()) continue;
    // Only the first later reader decides; if no later operation reads the result (for example,
    // its single reader comes earlier), the loop ends and false is returned.
    return follows_formats(operations[i], config);
  }
  return false;
}

// Rejects a plan when an operand whose layout is already fixed conflicts with a transposed
// requirement. Only the first min(requirement count, operand count) pairs are compared.
bool admissible(const operators::OperatorPlan& plan, std::span<const MidValueId> operands, const BeamBranch& branch) {
  const std::size_t count = std::min(plan.requirements.inputs.size(), operands.size());
  for (std::size_t j = 0; j < count; ++j) {
    // Automatic inputs are skipped because their layout can still be retargeted to meet the
    // requirement.
    if (branch.state.automatic_inputs.contains(operands[j])) continue;
    const layout::ElementOrder& current = branch.state.value(operands[j]).tensor_type.format.layout.order;
    const layout::ElementOrder& required = plan.requirements.inputs[j].format.layout.order;
    // A TransposedMatrix block-major requirement accepts only an exactly equal current order.
    if (const auto block = required.as_block_major();
        block && block->kind == layout::BlockMajorOrder::Kind::TransposedMatrix && current != required) {
      return false;
    }
    // A TransposedRight amp requirement rejects any block-major order and any other amp order;
    // orders that are neither pass.
    if (required.as_amp() == layout::AmpOrder::TransposedRight &&
        (current.as_block_major() || (current.as_amp() && current.as_amp() != layout::AmpOrder::TransposedRight))) {
      return false;
    }
  }
  return true;
}

// Stream returns the plans unchanged. Otherwise each plan becomes a copy with all inputs and the
// output set to Complete. In Default mode the original follows its Complete copy unless the two
// are equal; any other mode keeps only the Complete copy.
std::vector<operators::OperatorPlan> conversion_mode_variants(std::vector<operators::OperatorPlan> plans,
                                                              ConversionMode mode) {
  if (mode == ConversionMode::Stream) return plans;
  std::vector<operators::OperatorPlan> variants;
  variants.reserve(plans.size() * 2);
  for (operators::OperatorPlan& plan : plans) {
    operators::OperatorPlan complete = plan;
    for (auto& input : complete.requirements.inputs) input.materialization = operators::OperandMaterialization::Complete;
    complete.requirements.output.materialization = operators::OperandMaterialization::Complete;
    // The comparison is made before the moves so that a plan already fully Complete is not listed
    // twice.
    const bool same = complete == plan;
    variants.push_back(std::move(complete));
    if (mode == ConversionMode::Default && !same) variants.push_back(std::move(plan));
  }
  return variants;
}

// All three limits must hold: the raw interleaved peak within its window, rounded interleaved +
// standard + reservation within the memory limit, and the largest standard allocation within
// standard_allocation_bound. Example from the tests: limit 586,960, reservation 49,152 and
// interleaved 424,880 (rounded to 425,984) leave 111,824 bytes for standard.
bool fits_tile_memory(const estimate::memory::MemoryPeaks& peaks, const RegionFacts& facts) {
  const std::uint64_t interleaved = rounded_interleaved(peaks.peak_interleaved_bytes);
  return peaks.peak_interleaved_bytes <= estimate::memory::interleaved_window_bytes &&
         saturating_add(saturating_add(interleaved, peaks.peak_standard_bytes), facts.reservation) <=
             facts.memory_limit &&
         peaks.maximum_standard_allocation_bytes <= standard_allocation_bound(peaks, facts.reservation);
}

// True when any operation in the branch was produced from a graph operation whose index is the
// source_operation of some GEMM plan constraint; operations without a source never match.
bool constraint_exempt(const BeamBranch& branch, const PipelineConfig& config) {
  return std::ranges::any_of(branch.operations, [&](const MidOperation& operation) {
    return operation.source && std::ranges::any_of(config.gemm_plan_constraints, [&](const GemmPlanConstraint& c) {
             return c.source_operation == operation.source->index;
           });
  });
}

// Branches that fit are kept silently. Those that do not fit are dropped unless constraint_exempt
// holds, in which case they are kept and a warning is logged. The operation argument only labels
// the event.
bool keep_branch(const BeamBranch& branch, const RegionFacts& facts, const PipelineConfig& config,
                 graph::OperationId operation) {
  if (fits_tile_memory(branch.peaks, facts)) return true;
  if (!constraint_exempt(branch, config)) return false;
  // A pinned GEMM plan keeps its branch even beyond tile memory; say so.
  ZELVOR_EVENT(zelvor::log::Level::Warn, kTarget, "GEMM plan constraint keeps a branch beyond tile memory",
               {"operation", zelvor::debug_string(operation)},
               {"peak_standard_bytes", branch.peaks.peak_standard_bytes},
               {"peak_interleaved_bytes", branch.peaks.peak_interleaved_bytes},
               {"maximum_standard_allocation_bytes", branch.peaks.maximum_standard_allocation_bytes},
               {"memory_limit", facts.memory_limit});
  return true;
}

// Picks the rejected peak that is smallest by (total, interleaved, standard) compared in that
// order. The result of min_element is dereferenced, so rejected must not be empty.
LoweringError insufficient_memory(graph::OperationId operation, std::span<const estimate::memory::MemoryPeaks> rejected,
                                  const RegionFacts& facts) {
  const auto smallest = std::ranges::min_element(rejected, [](const auto& a, const auto& b) {
    return std::tuple(a.peak_total_bytes, a.peak_interleaved_bytes, a.peak_standard_bytes) <
           std::tuple(b.peak_total_bytes, b.peak_interleaved_bytes, b.peak_standard_bytes);
  });
  LoweringError::MemoryShortfall shortfall;
  shortfall.standard = smallest->peak_standard_bytes;
  shortfall.standard_reservation = facts.reservation;
  shortfall.interleaved = smallest->peak_interleaved_bytes;
  shortfall.total = smallest->peak_total_bytes;
  // How far the largest standard allocation exceeds its bound, or 0 when it fits. Example from the
  // tests: 300,000 - 293,808 = 6,192.
  shortfall.standard_contiguous_overflow =
      saturating_sub(smallest->maximum_standard_allocation_bytes, standard_allocation_bound(*smallest, facts.reservation));
  return LoweringError::insufficient_memory(operation, shortfall);
}

void log_retained_beam(graph::OperationId operation, const ParetoBeam& beam, std::size_t expanded,
                       const std::set<graph::ValueId>& live_after, std::uint64_t generated_plan_sets,
                       std::uint64_t plan_cache_hits) {
  // Returns early so the branch score is not computed when debug logging is off for this target.
  if (!zelvor::log::enabled(zelvor::log::Level::Debug, kTarget)) return;
  // Reports the score of the front branch, 0 for an empty beam.
  const std::uint64_t best = beam.branches.empty() ? 0 : deferred_aware_branch_score(beam.branches.front(), live_after);
  zelvor::log::event(zelvor::log::Level::Debug, kTarget, "retained planning beam",
                     {{"operation", zelvor::debug_string(operation)},
                      {"retained", static_cast<std::uint64_t>(beam.branches.size())},
                      {"expanded", static_cast<std::uint64_t>(expanded)},
                      {"pareto_dominated", beam.pareto_dominated},
                      {"equivalent", beam.equivalent},
                      {"diversity_representatives", beam.diversity_representatives},
                      {"best_cycles", best},
                      {"generated_plan_sets", generated_plan_sets},
                      {"plan_cache_hits", plan_cache_hits}});
}

}  // namespace txu_codegen::mid::planner::search
