// The steps of the beam search that do not depend on the cost model.
#include "txu_codegen/mid/planner/internal/beam_search_steps.hpp"

#include <algorithm>
#include <cassert>
#include <variant>

#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "txu_codegen/estimate/memory/region_estimate.hpp"
#include "txu_codegen/mid/candidates/operation_match.hpp"
#include "txu_codegen/mid/planner/finalists.hpp"
#include "txu_codegen/mid/planner/operation_graph_inputs.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner::internal {

namespace {

// Log target shared with the finalist events.
constexpr char kTarget[] = "txu_codegen::mid::planner";

using zelvor::saturating_add;
using zelvor::saturating_sub;

// Rounds up to a multiple of interleaved_reservation_unit; an overflowing round-up gives u64_max,
// which fails the tile-memory test and floors the interleaved term of the allocation bound at 0.
std::uint64_t rounded_interleaved(std::uint64_t peak_interleaved) {
  return zelvor::checked_round_up(peak_interleaved, estimate::memory::interleaved_reservation_unit)
      .value_or(zelvor::u64_max);
}

// The bound of the largest standard allocation: max(424,880 - I, 162,080 - (rows + R)), floored.
std::uint64_t standard_allocation_bound(const estimate::memory::MemoryPeaks& peaks, std::uint64_t reservation) {
  // Both leftovers are floored at 0 by saturating subtraction; when the rounded interleaved peak
  // exceeds its window the bound rests on the standard window alone, and it is 0 when both are
  // overdrawn.
  return std::max(
      saturating_sub(estimate::memory::interleaved_window_bytes, rounded_interleaved(peaks.peak_interleaved_bytes)),
      saturating_sub(estimate::memory::standard_window_bytes, saturating_add(peaks.exchange_row_bytes, reservation)));
}

// Whether a catalogue candidate with a format-following layout source matches the operation.
bool follows_formats(const graph::Operation& operation, const PipelineConfig& config) {
  // Fixed candidates never count; any other candidate whose operator matches the operation's kind
  // is enough.
  return std::ranges::any_of(config.candidates, [&](const catalogue::OperatorCandidate& candidate) {
    return candidate.layout_source.kind != catalogue::CandidateLayoutSource::Kind::Fixed &&
           candidates::operator_matches_operation(candidate.plan.op, operation.kind);
  });
}

}  // namespace

// Collects every value still needed from operation from onward: region outputs, graph inputs of
// later operations, both halves of each carried pair and every value with an iteration count. With
// index + 1 this is the live set after an operation; with 0, everything the region reads.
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

// region_inputs lists, in ValueId order, the mids of read values that value_map already knows.
// use_counts adds one per operation graph input and one per appearance among the outputs. A
// beam_width of 0 is lifted to 1, giving widths 1, 2 and 4; 8 gives 8, 16 and 32.
RegionFacts region_facts(std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                         const std::map<graph::ValueId, MidValueId>& value_map, const graph::ComputeGraph& graph,
                         const PipelineConfig& config, const RegionPlanningConstraints& constraints) {
  RegionFacts facts;
  for (const graph::ValueId value : values_read_from(operations, 0, outputs, graph, constraints)) {
    if (const auto found = value_map.find(value); found != value_map.end())
      facts.region_inputs.push_back(found->second);
  }
  for (const graph::Operation& operation : operations) {
    for (const graph::ValueId value : operation_graph_inputs(operation, graph)) ++facts.use_counts[value];
  }
  for (const graph::ValueId value : outputs) ++facts.use_counts[value];
  const std::uint64_t width = std::max<std::uint64_t>(config.beam_width, 1);
  facts.width = static_cast<std::size_t>(width);
  facts.double_width = zelvor::saturating_mul(width, 2);
  facts.quadruple_width = zelvor::saturating_mul(facts.double_width, 2);
  // The configured budget can only lower the limit below kDefaultTileMemoryBudget, never raise it.
  facts.memory_limit = std::min(config.tile_memory_budget, PipelineConfig::kDefaultTileMemoryBudget);
  facts.reservation = config.package_support_reservation;
  return facts;
}

// True when the first result is a region output, or when it has exactly one use and the first
// later operation reading it has a format-following candidate; a result used more than once, or
// read by nothing later, gives false.
bool result_grid_switch(std::span<const graph::Operation> operations, std::size_t index,
                        std::span<const graph::ValueId> outputs, const RegionFacts& facts,
                        const PipelineConfig& config) {
  const graph::Operation& operation = operations[index];
  if (operation.results.empty()) return false;
  const graph::ValueId result = operation.results.front();
  if (std::ranges::find(outputs, result) != outputs.end()) return true;
  const auto uses = facts.use_counts.find(result);
  if (uses == facts.use_counts.end() || uses->second != 1) return false;
  for (std::size_t i = index + 1; i < operations.size(); ++i) {
    if (std::ranges::find(operations[i].inputs, result) == operations[i].inputs.end()) continue;
    return follows_formats(operations[i], config);
  }
  return false;
}

// live_after starts at index + 1, so a value read only by this operation is not live after it.
OperationStep operation_step(const Region& region, std::size_t index) {
  const graph::Operation& operation = region.operations[index];
  return OperationStep{
      .index = index,
      .operation = operation,
      .result_grids = result_grid_switch(region.operations, index, region.outputs, region.facts, region.config),
      .live_after = values_read_from(region.operations, index + 1, region.outputs, region.graph, region.constraints),
      .layout_positions =
          candidates::plan_position_set(operation.kind, operation.inputs.size(), region.config.candidates)};
}

// Collects each input's mid, tensor type and parameter flag in input order, failing with
// UnknownValue on the first unmapped input; result_shape points into region.shapes, which must
// outlive the operands.
std::expected<BranchOperands, LoweringError> branch_operands(const Region& region, const graph::Operation& operation,
                                                             const BeamBranch& branch) {
  BranchOperands operands;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = branch.value_map.find(input);
    if (found == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{input});
    operands.mids.push_back(found->second);
    operands.types.push_back(branch.state.value(found->second).tensor_type);
    operands.parameters.push_back(branch.state.parameters.contains(found->second));
  }
  // A GEMM's weights are one matrix: every leading axis must be 1.
  if (std::holds_alternative<graph::Gemm>(operation.kind) && operands.types.size() >= 2) {
    const graph::TensorShape& weights = operands.types[1].shape;
    // d + 2 < rank leaves the last two axes unchecked and keeps rank 0 or 1 from wrapping; [1, 1,
    // 64, 128] passes, [2, 64, 128] fails.
    for (std::size_t d = 0; d + 2 < weights.rank(); ++d) {
      if (weights[d] != 1) return std::unexpected(LoweringError::UnsupportedGemmBatching{operation.id});
    }
  }
  // at(0) requires the operation to have at least one result.
  const graph::ValueId result = operation.results.at(0);
  const auto shape = region.shapes.find(result);
  if (shape == region.shapes.end()) return std::unexpected(LoweringError::MissingShape{result});
  operands.result_shape = &shape->second;
  return operands;
}

// Pairs operands with input requirements up to the shorter list and exempts automatic inputs. A
// required transposed-matrix block-major order must match exactly. A required TransposedRight
// order rejects a current block-major order or any other AMP order, while a current order that is
// neither passes.
bool admissible(const operators::OperatorPlan& plan, std::span<const MidValueId> operands, const BeamBranch& branch) {
  const std::size_t count = std::min(plan.requirements.inputs.size(), operands.size());
  for (std::size_t j = 0; j < count; ++j) {
    if (branch.state.automatic_inputs.contains(operands[j])) continue;
    const layout::ElementOrder& current = branch.state.value(operands[j]).tensor_type.format.layout.order;
    const layout::ElementOrder& required = plan.requirements.inputs[j].format.layout.order;
    if (const auto block = required.as_block_major();
        block && block->kind == layout::BlockMajorOrder::Kind::TransposedMatrix && current != required) {
      return false;
    }
    if (required.as_amp() == layout::AmpOrder::TransposedRight &&
        (current.as_block_major() || (current.as_amp() && current.as_amp() != layout::AmpOrder::TransposedRight))) {
      return false;
    }
  }
  return true;
}

std::vector<operators::OperatorPlan> admissible_plans(std::span<const operators::OperatorPlan> plans,
                                                      std::span<const MidValueId> operands, const BeamBranch& branch) {
  std::vector<operators::OperatorPlan> admitted;
  // Admissible plans keep their original order.
  for (const operators::OperatorPlan& plan : plans) {
    if (admissible(plan, operands, branch)) admitted.push_back(plan);
  }
  return admitted;
}

std::vector<operators::OperatorPlan> conversion_mode_variants(std::vector<operators::OperatorPlan> plans,
                                                              ConversionMode mode) {
  // Stream returns the plans untouched. Otherwise each plan is first copied with every input and
  // its output set to Complete materialization. Default also appends the original when it differs;
  // other modes keep only the copy. Example: a dispatch-slice plan gives two entries under
  // Default, an already complete plan one.
  if (mode == ConversionMode::Stream) return plans;
  std::vector<operators::OperatorPlan> variants;
  variants.reserve(plans.size() * 2);
  for (operators::OperatorPlan& plan : plans) {
    operators::OperatorPlan complete = plan;
    for (auto& input : complete.requirements.inputs)
      input.materialization = operators::OperandMaterialization::Complete;
    complete.requirements.output.materialization = operators::OperandMaterialization::Complete;
    const bool same = complete == plan;
    variants.push_back(std::move(complete));
    if (mode == ConversionMode::Default && !same) variants.push_back(std::move(plan));
  }
  return variants;
}

bool fits_tile_memory(const estimate::memory::MemoryPeaks& peaks, const RegionFacts& facts) {
  // All three must hold: the raw interleaved peak within its window; rounded interleaved plus
  // standard peak plus reservation within memory_limit, where saturation makes overflow fail; and
  // the largest standard allocation within standard_allocation_bound.
  const std::uint64_t interleaved = rounded_interleaved(peaks.peak_interleaved_bytes);
  return peaks.peak_interleaved_bytes <= estimate::memory::interleaved_window_bytes &&
         saturating_add(saturating_add(interleaved, peaks.peak_standard_bytes), facts.reservation) <=
             facts.memory_limit &&
         peaks.maximum_standard_allocation_bytes <= standard_allocation_bound(peaks, facts.reservation);
}

bool constraint_exempt(const BeamBranch& branch, const PipelineConfig& config) {
  // True when any operation of the branch comes from a graph operation named by some GEMM plan
  // constraint.
  return std::ranges::any_of(branch.operations, [&](const MidOperation& operation) {
    return operation.source && std::ranges::any_of(config.gemm_plan_constraints, [&](const GemmPlanConstraint& c) {
             return c.source_operation == operation.source->index;
           });
  });
}

bool keep_branch(const BeamBranch& branch, const RegionFacts& facts, const PipelineConfig& config,
                 graph::OperationId operation) {
  // A fitting branch is kept silently; a non-fitting one survives only when constraint-exempt, and
  // each such case logs a warning.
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

LoweringError insufficient_memory(graph::OperationId operation, std::span<const estimate::memory::MemoryPeaks> rejected,
                                  const RegionFacts& facts) {
  // rejected must be non-empty, since the minimum is dereferenced. The smallest is chosen by
  // total, then interleaved, then standard peak; its contiguous overflow is how far its largest
  // standard allocation exceeds the bound, 0 when within it.
  const auto smallest = std::ranges::min_element(rejected, [](const auto& a, const auto& b) {
    return std::tuple(a.peak_total_bytes, a.peak_interleaved_bytes, a.peak_standard_bytes) <
           std::tuple(b.peak_total_bytes, b.peak_interleaved_bytes, b.peak_standard_bytes);
  });
  LoweringError::MemoryShortfall shortfall;
  shortfall.standard = smallest->peak_standard_bytes;
  shortfall.standard_reservation = facts.reservation;
  shortfall.interleaved = smallest->peak_interleaved_bytes;
  shortfall.total = smallest->peak_total_bytes;
  shortfall.standard_contiguous_overflow = saturating_sub(smallest->maximum_standard_allocation_bytes,
                                                          standard_allocation_bound(*smallest, facts.reservation));
  return LoweringError::InsufficientMemory{.operation = operation, .memory = shortfall};
}

void log_retained_beam(graph::OperationId operation, const ParetoBeam& beam, std::size_t expanded,
                       const std::set<graph::ValueId>& live_after, std::uint64_t generated_plan_sets,
                       std::uint64_t plan_cache_hits) {
  if (!zelvor::log::enabled(zelvor::log::Level::Debug, kTarget)) return;
  // Score of the front branch, or 0 for an empty beam; computed only when Debug logging is on.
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

// Each trial points at its entry, so beyond_memory must outlive the trials; an entry yields one
// trial per conversion-mode variant of each admissible plan, and none when no plan is admissible.
std::vector<MemoryTrial> memory_trials(std::span<const BeyondMemory> beyond_memory, const PipelineConfig& config) {
  std::vector<MemoryTrial> trials;
  for (const BeyondMemory& entry : beyond_memory) {
    std::vector<operators::OperatorPlan> admitted = admissible_plans(*entry.plans, entry.operands, *entry.branch);
    for (operators::OperatorPlan& plan : conversion_mode_variants(std::move(admitted), config.conversion_mode)) {
      trials.push_back({&entry, std::move(plan)});
    }
  }
  return trials;
}

// Kept branches are moved out; rejected ones leave only their peaks, which insufficient_memory
// takes.
KeptBranches keep_fitting(std::vector<BeamBranch> measured, const Region& region, graph::OperationId operation) {
  KeptBranches result;
  for (BeamBranch& branch : measured) {
    if (keep_branch(branch, region.facts, region.config, operation)) {
      result.kept.push_back(std::move(branch));
    } else {
      result.rejected.push_back(branch.peaks);
    }
  }
  return result;
}

// region.operations must be non-empty. Restoring changes operation costs, so a cached estimate is
// reset to be rebuilt from the operations; peaks are then remeasured at the last operation before
// the final memory test.
std::vector<BeamBranch> finished_branches(std::vector<BeamBranch> beam, const Region& region) {
  std::vector<BeamBranch> finished;
  for (BeamBranch& branch : beam) {
    if (restore_unclaimed_deferred_costs(branch.operations)) branch.estimate.reset();
    branch.peaks = beam_memory_peak(branch, region.facts.region_inputs, region.operations, region.operations.size() - 1,
                                    region.outputs, region.graph, region.constraints.iteration_counts);
    if (keep_branch(branch, region.facts, region.config, region.operations.back().id))
      finished.push_back(std::move(branch));
  }
  return finished;
}

// scores[k] belongs to branches[k] and must cover every branch. Sorting (score, index) pairs
// ascends with ties in original order, so scores {5, 3, 5} give branches 1, 0, 2.
std::vector<BeamBranch> ranked_by_score(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(branches.size());
  for (std::size_t k = 0; k < branches.size(); ++k) keys.emplace_back(scores[k], k);
  std::ranges::sort(keys);
  std::vector<BeamBranch> ranked;
  ranked.reserve(branches.size());
  for (const auto& [score, k] : keys) ranked.push_back(std::move(branches[k]));
  return ranked;
}

// Every entry is mapped before anything changes, so an UnknownValue failure leaves the branch
// untouched. Then all entries share the first entry's storage root, and the flags record whether
// every entry is a parameter or an automatic input.
std::expected<SequenceEntries, LoweringError> sequence_entries(BeamBranch& branch, const graph::ComputeGraph& graph,
                                                               graph::ValueSequenceId id) {
  assert(id.index < graph.value_sequences().size() && "the graph holds every sequence a repeat names");
  const std::vector<graph::ValueId>& entries = graph.value_sequences()[id.index].entries;
  assert(!entries.empty() && "sequences are never empty");
  SequenceEntries result;
  for (const graph::ValueId entry : entries) {
    const auto found = branch.value_map.find(entry);
    if (found == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{entry});
    result.mids.push_back(found->second);
  }
  const MidValueId root = branch.state.value(result.mids.front()).storage_root;
  for (const MidValueId mid : result.mids) branch.state.values.at(mid.index).storage_root = root;
  result.all_parameters =
      std::ranges::all_of(result.mids, [&](MidValueId mid) { return branch.state.parameters.contains(mid); });
  result.all_automatic =
      std::ranges::all_of(result.mids, [&](MidValueId mid) { return branch.state.automatic_inputs.contains(mid); });
  return result;
}

// argument_types lists the operand types, then one type per sequence taken from its first entry,
// the order repeat_body_arguments expects.
std::expected<RepeatOperands, LoweringError> repeat_operands(BeamBranch& branch, const graph::Operation& operation,
                                                             const graph::Repeat& repeat,
                                                             const graph::ComputeGraph& graph) {
  RepeatOperands operands;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = branch.value_map.find(input);
    if (found == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{input});
    operands.mids.push_back(found->second);
    operands.argument_types.push_back(branch.state.value(found->second).tensor_type);
  }
  for (const graph::ValueSequenceId id : repeat.sequences) {
    auto entries = sequence_entries(branch, graph, id);
    if (!entries) return std::unexpected(std::move(entries).error());
    operands.argument_types.push_back(branch.state.value(entries->mids.front()).tensor_type);
    operands.sequences.push_back(std::move(*entries));
  }
  return operands;
}

void adopt_argument_layouts(LoweringState& state, std::span<const MidValueId> operand_mids,
                            std::span<const MidValueId> arguments) {
  // Retargets each automatic operand to the layout of the body argument at the same position, up
  // to the shorter list.
  for (std::size_t k = 0; k < std::min(operand_mids.size(), arguments.size()); ++k) {
    state.retarget_automatic_input(operand_mids[k], state.value(arguments[k]).tensor_type.format.layout);
  }
}

// The first n arguments come from an operand and the rest from the first entry of sequence i - n.
// Each new mid shares its source's storage root and inherits its automatic and parameter flags; a
// sequence argument gets a flag only when every entry has it.
RepeatBody repeat_body_arguments(BeamBranch& branch, const graph::Repeat& repeat,
                                 std::span<const MidValueId> operand_mids,
                                 std::span<const layout::TensorType> argument_types,
                                 std::span<const SequenceEntries> sequences) {
  RepeatBody body;
  const std::size_t n = operand_mids.size();
  LoweringState& state = branch.state;
  const std::size_t count = std::min(repeat.region.arguments.size(), argument_types.size());
  for (std::size_t i = 0; i < count; ++i) {
    const graph::ValueId argument = repeat.region.arguments[i];
    const MidValueId source = i < n ? operand_mids[i] : sequences[i - n].mids.front();
    const MidValueId root = state.value(source).storage_root;
    const MidValueId mid = state.push(argument_types[i], argument, root);
    const bool automatic = i < n ? state.automatic_inputs.contains(source) : sequences[i - n].all_automatic;
    const bool parameter = i < n ? state.parameters.contains(source) : sequences[i - n].all_parameters;
    if (automatic) state.automatic_inputs.insert(mid);
    if (parameter) state.parameters.insert(mid);
    body.value_map[argument] = mid;
    body.arguments.push_back(mid);
  }
  // Every sequence argument runs repeat.count times; with two operands, one sequence and count 8,
  // argument 2 gets iteration count 8.
  for (std::size_t i = n; i < repeat.region.arguments.size(); ++i) {
    body.constraints.iteration_counts[repeat.region.arguments[i]] = repeat.count;
  }
  // Carried pairs match the first yields with the first arguments, capped by all three counts.
  const std::size_t carried =
      std::min({repeat.carried_count, repeat.region.yields.size(), repeat.region.arguments.size()});
  for (std::size_t k = 0; k < carried; ++k) {
    body.constraints.carried_pairs.emplace_back(repeat.region.yields[k], repeat.region.arguments[k]);
  }
  return body;
}

void append_repeat(BeamBranch& branch, const graph::Operation& operation, const graph::Repeat& repeat,
                   std::span<const MidValueId> operand_mids, std::vector<std::vector<MidValueId>> sequences,
                   std::vector<MidValueId> arguments, std::vector<MidOperation> body_operations,
                   std::vector<MidValueId> yields) {
  // Body costs are saturating sums, and the operation's cost is that sum times repeat.count: a
  // 100-cycle body repeated 4 times costs 400.
  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange = 0;
  for (const MidOperation& op : body_operations) {
    body_cycles = saturating_add(body_cycles, op.estimated_cycles);
    body_exchange = saturating_add(body_exchange, op.estimated_exchange_cycles);
  }
  estimate::analysis::ValueMultiplicity multiplicity;
  // Only sequence arguments are weighted by repeat.count in the memory estimate.
  for (std::size_t i = operand_mids.size(); i < arguments.size(); ++i) multiplicity.emplace(arguments[i], repeat.count);
  // Runs before arguments, body operations and yields are moved into the MidRegion below.
  const auto region =
      estimate::memory::region_estimate(arguments, body_operations, yields, branch.state.values, multiplicity);
  const estimate::memory::MemoryPeaks body_peaks = region ? region->peaks : estimate::memory::MemoryPeaks::missing();

  std::vector<MidValueId> results;
  // One result per operand, up to the number of results, each taking its operand's tensor type and
  // storage root.
  for (std::size_t k = 0; k < std::min(operation.results.size(), operand_mids.size()); ++k) {
    const MidValue operand = branch.state.value(operand_mids[k]);
    const MidValueId mid = branch.state.push(operand.tensor_type, operation.results[k], operand.storage_root);
    branch.value_map[operation.results[k]] = mid;
    results.push_back(mid);
  }
  MidRepeat mid_repeat;
  mid_repeat.sequences = std::move(sequences);
  mid_repeat.body = MidRegion{std::move(arguments), std::move(body_operations), std::move(yields)};
  mid_repeat.body_cycles = body_cycles;
  mid_repeat.body_peaks = body_peaks;
  mid_repeat.carried_count = repeat.carried_count;
  mid_repeat.invariant_count = repeat.invariant_count;
  mid_repeat.count = repeat.count;
  branch.operations.push_back(MidOperation{
      MidOperationKind(std::move(mid_repeat)), std::vector<MidValueId>(operand_mids.begin(), operand_mids.end()),
      std::move(results), operation.id, zelvor::saturating_mul(body_cycles, repeat.count),
      zelvor::saturating_mul(body_exchange, repeat.count)});
}

}  // namespace txu_codegen::mid::planner::internal
