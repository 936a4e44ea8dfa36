// Pareto pruning of an expanded beam: every branch gets a future-aware score; branches whose states
// look alike to the operations still to come are grouped, and inside each group a branch that
// another equals or beats in every metric is dropped; when more survive than the width allows, a
// spread is kept (one per set of live formats, the best score, the best in each memory metric,
// then the best remaining scores).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/estimate/tensor.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/planner/apply_plan.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/planner/plan_metrics.hpp"
#include "txu_codegen/mid/planner/region_constraints.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::planner {

struct FutureValueState {
  graph::ValueId value;
  layout::TensorType tensor_type;
  bool automatic_input = false;
  bool parameter = false;
  std::uint32_t iteration_count = 1;
  std::uint32_t storage_group = 0;  // the storage root, renumbered per branch

  friend auto operator<=>(const FutureValueState&, const FutureValueState&) = default;
  friend bool operator==(const FutureValueState&, const FutureValueState&) = default;
};

struct FutureDeferredState {
  graph::ValueId value;
  layout::TensorType source_type;
  bool source_automatic_input = false;
  bool source_parameter = false;
  std::uint32_t source_storage_group = 0;
  graph::view::AxisFactorView transform;
  std::uint64_t unfused_cycles = 0;
  bool claimed = false;

  friend auto operator<=>(const FutureDeferredState&, const FutureDeferredState&) = default;
  friend bool operator==(const FutureDeferredState&, const FutureDeferredState&) = default;
};

// What the operations still to come can observe of a branch: the grouping key of pruning.
struct FutureBeamState {
  std::vector<FutureValueState> values;
  std::vector<FutureDeferredState> deferred;
  std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>> pairs;

  friend auto operator<=>(const FutureBeamState&, const FutureBeamState&) = default;
  friend bool operator==(const FutureBeamState&, const FutureBeamState&) = default;
};

enum class FutureFormatRole : std::uint8_t { Value, DeferredSource };

// One live value's format with partitions, blocks and tile counts forgotten.
struct FutureFormatEntry {
  graph::ValueId value;
  FutureFormatRole role = FutureFormatRole::Value;
  layout::Precision precision;
  ElementOrderCompatibility order;
  layout::MemoryClass memory_class = layout::MemoryClass::Txu21Standard;
  std::vector<std::tuple<layout::TensorAxis, std::uint16_t, std::uint32_t>> axes;

  friend auto operator<=>(const FutureFormatEntry&, const FutureFormatEntry&) = default;
  friend bool operator==(const FutureFormatEntry&, const FutureFormatEntry&) = default;
};

// The diversity key of pruning.
struct FutureFormatCompatibility {
  std::vector<FutureFormatEntry> entries;

  friend auto operator<=>(const FutureFormatCompatibility&, const FutureFormatCompatibility&) = default;
  friend bool operator==(const FutureFormatCompatibility&, const FutureFormatCompatibility&) = default;
};

// One branch while it is pruned.
struct RankedBeamBranch {
  BeamBranch branch;
  FutureFormatCompatibility compatibility;
  PlanMetrics metrics;  // estimated_cycles holds the future-aware score
  std::size_t index = 0;
};

// The kept branches and the counts the beam search reports.
struct ParetoBeam {
  std::vector<BeamBranch> branches;
  std::uint64_t pareto_dominated = 0;
  std::uint64_t equivalent = 0;
  std::uint64_t diversity_representatives = 0;
};

// The branch's estimated region cycles when its estimate is present; otherwise the sum of its
// operations' cycles plus the unfused cycles of every unclaimed deferred output whose graph value
// no future operation could still claim.
std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& future_values);

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& future_values,
                                  const RegionPlanningConstraints& constraints, const std::set<MidValueId>& claims);

FutureFormatCompatibility future_format_compatibility(const BeamBranch& branch,
                                                      const std::set<graph::ValueId>& future_values);

// Pruning with each branch's future-aware score given (`scores[i]` for `branches[i]`).
ParetoBeam retain_scored_pareto_beam(std::vector<BeamBranch> branches, std::span<const std::uint64_t> scores,
                                     const std::set<graph::ValueId>& future_values,
                                     const RegionPlanningConstraints& constraints, std::size_t width);

// The lower bound of converting every carried yield into its argument's format.
template <estimate::cycles::CostModel Model>
std::uint64_t future_conversion_bound(const BeamBranch& branch,
                                      std::span<const std::pair<graph::ValueId, graph::ValueId>> carried_pairs,
                                      const Model& model) {
  std::uint64_t bound = 0;
  for (const auto& [yield, argument] : carried_pairs) {
    const auto a = branch.value_map.find(yield);
    const auto b = branch.value_map.find(argument);
    if (a == branch.value_map.end() || b == branch.value_map.end()) continue;
    const layout::TensorType& s = branch.state.value(a->second).tensor_type;
    const layout::TensorType& t = branch.state.value(b->second).tensor_type;
    if (s.format.precision != t.format.precision)
      bound = zelvor::saturating_add(bound, cast_cycles(s, t.format.precision));
    if (layouts_differ(s.format.layout, t.format.layout)) {
      const auto cost = model.rearrangement_cost(s.shape, t.format.precision,
                                                 layout_change_strategy(s.format.layout.order, t.format.layout.order),
                                                 s.format.layout, t.format.layout);
      bound = zelvor::saturating_add(bound, cost.cycles);
    }
  }
  return bound;
}

// The score of a branch for pruning and final ranking.
template <estimate::cycles::CostModel Model>
std::uint64_t future_aware_score(const BeamBranch& branch, const std::set<graph::ValueId>& future_values,
                                 const RegionPlanningConstraints& constraints, const Model& model) {
  return zelvor::saturating_add(deferred_aware_branch_score(branch, future_values),
                                future_conversion_bound(branch, constraints.carried_pairs, model));
}

// Cuts `branches` to at most `width` (at least 1), best score first.
template <estimate::cycles::CostModel Model>
ParetoBeam retain_pareto_beam(std::vector<BeamBranch> branches, const std::set<graph::ValueId>& future_values,
                              const RegionPlanningConstraints& constraints, const Model& model, std::size_t width) {
  std::vector<std::uint64_t> scores;
  scores.reserve(branches.size());
  for (const BeamBranch& branch : branches)
    scores.push_back(future_aware_score(branch, future_values, constraints, model));
  return retain_scored_pareto_beam(std::move(branches), scores, future_values, constraints, width);
}

}  // namespace txu_codegen::mid::planner
