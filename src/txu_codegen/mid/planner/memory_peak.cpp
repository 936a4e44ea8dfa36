// Live values after an operation and the once-computed region estimate of a branch.
#include "txu_codegen/mid/planner/memory_peak.hpp"

#include <cassert>
#include <set>
#include <vector>

#include "txu_codegen/mid/planner/operation_graph_inputs.hpp"

namespace txu_codegen::mid::planner {

namespace internal {

estimate::memory::MemoryPeaks beam_memory_peak_with(const BeamBranch& branch, std::span<const MidValueId> region_inputs,
                                                    std::span<const graph::Operation> operations, std::size_t index,
                                                    std::span<const graph::ValueId> region_outputs,
                                                    const graph::ComputeGraph& graph,
                                                    const std::map<graph::ValueId, std::uint32_t>& iteration_counts,
                                                    const RegionEstimator& estimator) {
  // `get_or_init` runs the lambda only for the first caller; every later call on this branch
  // returns that stored result, whatever `index` or `region_outputs` it passes.
  const std::optional<BranchEstimate>& estimate = branch.estimate.get_or_init([&] {
    assert(index + 1 <= operations.size() && "the operation index lies inside the region");
    // Live after operation `index` means a region output or a value read by a later operation; at
    // the last index only the outputs remain.
    std::set<graph::ValueId> needed(region_outputs.begin(), region_outputs.end());
    for (std::size_t i = index + 1; i < operations.size(); ++i) {
      for (const graph::ValueId value : operation_graph_inputs(operations[i], graph)) needed.insert(value);
    }
    std::vector<MidValueId> live;
    // `needed` is a set, so `live` has no duplicates and follows graph id order; graph values the
    // branch never lowered are skipped.
    for (const graph::ValueId value : needed) {
      if (const auto found = branch.value_map.find(value); found != branch.value_map.end())
        live.push_back(found->second);
    }
    estimate::analysis::ValueMultiplicity multiplicity;
    // Every branch value whose graph source has an iteration count gets a multiplicity, live or
    // not; the rest are left out.
    for (const MidValue& value : branch.state.values) {
      if (const auto count = iteration_counts.find(value.source); count != iteration_counts.end()) {
        multiplicity.emplace(value.id, count->second);
      }
    }
    std::optional<estimate::memory::RegionEstimate> region =
        estimator(region_inputs, branch.operations, live, branch.state.values, multiplicity);
    // An empty optional is stored too, so a region without estimate is not estimated again.
    if (!region) return std::optional<BranchEstimate>();
    return std::optional(BranchEstimate{region->program->cycles(), region->peaks});
  });
  return estimate ? estimate->peaks : estimate::memory::MemoryPeaks::missing();
}

}  // namespace internal

estimate::memory::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> region_inputs,
                                               std::span<const graph::Operation> operations, std::size_t index,
                                               std::span<const graph::ValueId> region_outputs,
                                               const graph::ComputeGraph& graph,
                                               const std::map<graph::ValueId, std::uint32_t>& iteration_counts) {
  return internal::beam_memory_peak_with(branch, region_inputs, operations, index, region_outputs, graph,
                                         iteration_counts, estimate::memory::region_estimate);
}

}  // namespace txu_codegen::mid::planner
