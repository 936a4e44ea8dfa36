// The memory peaks of a beam branch: the region lowered so far, estimated once per branch with the
// values later operations still read kept live, and the estimate kept in the branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/estimate/memory/region_estimate.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"

namespace txu_codegen::mid::planner {

// The branch's region peaks after operation `index` of `operations`; computes the branch's estimate
// on first use (concurrent first callers wait for one computation). A region without estimate
// gives the missing-estimate peaks.
estimate::memory::MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> region_inputs,
                                               std::span<const graph::Operation> operations, std::size_t index,
                                               std::span<const graph::ValueId> region_outputs,
                                               const graph::ComputeGraph& graph,
                                               const std::map<graph::ValueId, std::uint32_t>& iteration_counts);

namespace internal {

using RegionEstimator = std::function<std::optional<estimate::memory::RegionEstimate>(
    std::span<const MidValueId>, std::span<const MidOperation>, std::span<const MidValueId>, std::span<const MidValue>,
    const estimate::analysis::ValueMultiplicity&)>;

// `beam_memory_peak` with the region estimate passed in.
estimate::memory::MemoryPeaks beam_memory_peak_with(const BeamBranch& branch, std::span<const MidValueId> region_inputs,
                                                    std::span<const graph::Operation> operations, std::size_t index,
                                                    std::span<const graph::ValueId> region_outputs,
                                                    const graph::ComputeGraph& graph,
                                                    const std::map<graph::ValueId, std::uint32_t>& iteration_counts,
                                                    const RegionEstimator& estimator);

}  // namespace internal

}  // namespace txu_codegen::mid::planner
