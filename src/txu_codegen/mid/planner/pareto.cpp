// Future states, diversity keys, branch scores and the selection of Pareto pruning.
#include "txu_codegen/mid/planner/pareto.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace txu_codegen::mid::planner {

namespace {

// The operator that last produced `value`, when it left its output deferred with a valid source.
const MidOperation* deferred_producer(const BeamBranch& branch, MidValueId value) {
  // Scans backward so the most recent producer decides; if that operation is not an operator with
  // a usable deferred output, the result is null even when an earlier producer would qualify.
  for (auto it = branch.operations.rbegin(); it != branch.operations.rend(); ++it) {
    if (it->outputs.empty() || it->outputs.front() != value) continue;
    const auto* op = it->kind.get_if<MidOperationKind::Operator>();
    // Rejecting an out-of-range `source_input` here lets `deferred_source` index the inputs
    // unchecked.
    if (op == nullptr || !op->plan.deferred_output || op->plan.deferred_output->source_input >= it->inputs.size()) {
      return nullptr;
    }
    return &*it;
  }
  return nullptr;
}

// Precondition: `producer` came from `deferred_producer`, so the operator and its deferred output
// exist and the index is in range.
MidValueId deferred_source(const MidOperation& producer) {
  return producer.inputs[producer.kind.get_if<MidOperationKind::Operator>()->plan.deferred_output->source_input];
}

// Only these fields enter the entry, so two formats that differ solely in other tiling details
// give equal entries.
FutureFormatEntry format_entry(graph::ValueId value, FutureFormatRole role, const layout::TensorFormat& format) {
  FutureFormatEntry entry{
      value, role, format.precision, ElementOrderCompatibility::of(format.layout.order), format.layout.memory_class,
      {}};
  for (const layout::AxisTiling& axis : format.layout.tiling.axes) {
    entry.axes.emplace_back(axis.axis, axis.padding_groups, axis.shard_padding_multiple);
  }
  return entry;
}

PlanMetrics branch_metrics(std::uint64_t score, const estimate::memory::MemoryPeaks& peaks) {
  return PlanMetrics::from(score, peaks);
}

}  // namespace

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& future_values) {
  // With a present estimate the deferred penalties below are not added.
  if (const BranchEstimate* estimate = branch.present_estimate()) return estimate->cycles.total;
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  std::uint64_t score = 0;
  for (const MidOperation& operation : branch.operations) {
    score = zelvor::saturating_add(score, operation.estimated_cycles);
    const auto* op = operation.kind.get_if<MidOperationKind::Operator>();
    if (op == nullptr || !op->plan.deferred_output || operation.outputs.empty()) continue;
    const MidValueId output = operation.outputs.front();
    // No penalty when a later operation of the branch claims the output or a future operation may
    // still read its graph value.
    if (claims.contains(output) || future_values.contains(branch.state.value(output).source)) continue;
    // `saturating_add` stops at the maximum instead of wrapping.
    score = zelvor::saturating_add(score, op->plan.deferred_output->unfused_cycles);
  }
  return score;
}

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& future_values,
                                  const RegionPlanningConstraints& constraints, const std::set<MidValueId>& claims) {
  FutureBeamState state;
  std::map<MidValueId, std::uint32_t> groups;
  // Storage roots are renumbered in first-seen order: roots 7, 3, 7 become groups 0, 1, 0, so
  // branches that share storage in the same pattern get equal keys whatever their raw ids.
  const auto group = [&](MidValueId root) {
    return groups.try_emplace(root, static_cast<std::uint32_t>(groups.size())).first->second;
  };
  const LoweringState& lowered = branch.state;
  // `future_values` is a set, so entries follow graph id order; an unlowered value adds nothing,
  // and a value without iteration count counts 1.
  for (const graph::ValueId value : future_values) {
    const auto found = branch.value_map.find(value);
    if (found == branch.value_map.end()) continue;
    const MidValue& mid = lowered.value(found->second);
    const auto count = constraints.iteration_counts.find(value);
    state.values.push_back(FutureValueState{
        value, mid.tensor_type, lowered.automatic_inputs.contains(mid.id), lowered.parameters.contains(mid.id),
        count == constraints.iteration_counts.end() ? 1u : count->second, group(mid.storage_root)});
  }
  // Runs after the first loop, so deferred sources take group numbers after those of the values,
  // reusing any root already seen.
  for (const graph::ValueId value : future_values) {
    const auto found = branch.value_map.find(value);
    if (found == branch.value_map.end()) continue;
    const MidOperation* producer = deferred_producer(branch, found->second);
    if (producer == nullptr) continue;
    const auto& plan = *producer->kind.get_if<MidOperationKind::Operator>()->plan.deferred_output;
    const MidValue& source = lowered.value(deferred_source(*producer));
    state.deferred.push_back(FutureDeferredState{
        value, source.tensor_type, lowered.automatic_inputs.contains(source.id), lowered.parameters.contains(source.id),
        group(source.storage_root), plan.transform, plan.unfused_cycles, claims.contains(found->second)});
  }
  for (const auto& [yield, argument] : constraints.carried_pairs) {
    const auto a = branch.value_map.find(yield);
    const auto b = branch.value_map.find(argument);
    // A pair is recorded even when a side is unlowered; it then counts as unequal.
    const bool equal = a != branch.value_map.end() && b != branch.value_map.end() &&
                       lowered.value(a->second).tensor_type.format == lowered.value(b->second).tensor_type.format;
    state.pairs.emplace_back(yield, argument, equal);
  }
  return state;
}

FutureFormatCompatibility future_format_compatibility(const BeamBranch& branch,
                                                      const std::set<graph::ValueId>& future_values) {
  FutureFormatCompatibility compatibility;
  for (const graph::ValueId value : future_values) {
    const auto found = branch.value_map.find(value);
    if (found == branch.value_map.end()) continue;
    compatibility.entries.push_back(
        format_entry(value, FutureFormatRole::Value, branch.state.value(found->second).tensor_type.format));
    // The deferred source's entry follows the value's own, under the same graph value.
    if (const MidOperation* producer = deferred_producer(branch, found->second)) {
      compatibility.entries.push_back(format_entry(value, FutureFormatRole::DeferredSource,
                                                   branch.state.value(deferred_source(*producer)).tensor_type.format));
    }
  }
  return compatibility;
}

ParetoBeam retain_scored_pareto_beam(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores,
                                     const std::set<graph::ValueId>& future_values,
                                     const RegionPlanningConstraints& constraints, std::size_t width) {
  ParetoBeam result;
  // Rank and group by future state; groups keep input order.
  std::map<FutureBeamState, std::vector<RankedBeamBranch>> groups;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const std::set<MidValueId> claims = deferred_claims(branches[i].operations);
    FutureBeamState state = future_beam_state(branches[i], future_values, constraints, claims);
    FutureFormatCompatibility compatibility = future_format_compatibility(branches[i], future_values);
    const PlanMetrics metrics = branch_metrics(scores[i], branches[i].peaks);
    // Each input branch is moved out here, so `branches` holds only moved-from entries afterwards.
    groups[std::move(state)].push_back(RankedBeamBranch{std::move(branches[i]), std::move(compatibility), metrics, i});
  }

  // Pareto filter inside each group.
  std::vector<RankedBeamBranch> survivors;
  for (auto& [state, group] : groups) {
    std::vector<RankedBeamBranch> kept;
    for (RankedBeamBranch& ranked : group) {
      // Of branches with equal metrics only the first in input order stays.
      if (std::ranges::any_of(kept, [&](const RankedBeamBranch& k) { return k.metrics == ranked.metrics; })) {
        ++result.equivalent;
        continue;
      }
      if (std::ranges::any_of(kept, [&](const RankedBeamBranch& k) { return k.metrics.dominates(ranked.metrics); })) {
        ++result.pareto_dominated;
        continue;
      }
      // A newcomer removes every kept branch it dominates, so `kept` never holds one branch
      // dominating another.
      result.pareto_dominated +=
          std::erase_if(kept, [&](const RankedBeamBranch& k) { return ranked.metrics.dominates(k.metrics); });
      kept.push_back(std::move(ranked));
    }
    for (RankedBeamBranch& ranked : kept) survivors.push_back(std::move(ranked));
  }
  // Sorting by score then input index makes ties deterministic and puts the best score at position
  // 0.
  std::ranges::sort(survivors, [](const RankedBeamBranch& a, const RankedBeamBranch& b) {
    return std::pair(a.metrics.estimated_cycles, a.index) < std::pair(b.metrics.estimated_cycles, b.index);
  });

  const std::size_t n = survivors.size();
  // When all survivors fit, every one is preselected, the selection below is skipped and
  // `diversity_representatives` stays 0.
  std::vector<bool> selected(n, n <= width);
  if (n > width) {
    std::size_t count = 0;
    std::uint64_t added = 0;
    // Returns whether the position was newly chosen; `count` is how many are chosen.
    const auto select = [&](std::size_t position) {
      if (selected[position]) return false;
      selected[position] = true;
      ++count;
      return true;
    };
    // One representative per set of live formats.
    std::set<FutureFormatCompatibility> seen;
    // The lowest-scoring survivor of each distinct compatibility is taken, in score order, until
    // the width is reached.
    for (std::size_t p = 0; p < n && count < width; ++p) {
      if (seen.insert(survivors[p].compatibility).second) {
        select(p);
        ++added;
      }
    }
    // With width 0 the loop above takes nothing and this keeps the best-scoring survivor, so at
    // least one branch remains.
    select(0);  // already selected: its compatibility is always new
    // The best survivor in each memory metric.
    using Field = std::uint64_t PlanMetrics::*;
    constexpr std::array<Field, 6> fields{&PlanMetrics::peak_standard_bytes,
                                          &PlanMetrics::peak_interleaved_bytes,
                                          &PlanMetrics::peak_total_bytes,
                                          &PlanMetrics::maximum_standard_allocation_bytes,
                                          &PlanMetrics::standard_contiguous_overflow,
                                          &PlanMetrics::exchange_row_bytes};
    for (const Field field : fields) {
      if (count >= width) break;
      // Lowest value of the field wins, ties go to the lower score and then the earlier position:
      // values 5, 3, 3 with scores 9, 8, 7 pick position 2.
      std::size_t champion = 0;
      for (std::size_t p = 1; p < n; ++p) {
        const PlanMetrics& a = survivors[p].metrics;
        const PlanMetrics& b = survivors[champion].metrics;
        if (std::pair(a.*field, a.estimated_cycles) < std::pair(b.*field, b.estimated_cycles)) champion = p;
      }
      // A champion already chosen adds nothing to `count` or `added`.
      if (select(champion)) ++added;
    }
    // Remaining places are filled in score order; these fills are not counted in `added`.
    for (std::size_t p = 0; p < n && count < width; ++p) select(p);
    result.diversity_representatives = added;
  }
  // Kept branches come out in the sorted score order.
  for (std::size_t p = 0; p < n; ++p) {
    if (selected[p]) result.branches.push_back(std::move(survivors[p].branch));
  }
  return result;
}

}  // namespace txu_codegen::mid::planner
