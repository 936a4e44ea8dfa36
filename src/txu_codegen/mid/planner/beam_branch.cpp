// Construction and estimate access of beam branches.
#include "txu_codegen/mid/planner/beam_branch.hpp"

#include <utility>

namespace txu_codegen::mid::planner {

// Nothing has been lowered yet, so the operations list is empty, the peaks are zero and the
// estimate cell is empty.
BeamBranch BeamBranch::initial(std::map<graph::ValueId, MidValueId> value_map, LoweringState state) {
  BeamBranch branch;
  branch.value_map = std::move(value_map);
  branch.state = std::move(state);
  return branch;
}

// Returns null both for a cell never filled and for one holding an empty optional.
const BranchEstimate* BeamBranch::present_estimate() const {
  const std::optional<BranchEstimate>* computed = estimate.get();
  return computed != nullptr && computed->has_value() ? &**computed : nullptr;
}

}  // namespace txu_codegen::mid::planner
