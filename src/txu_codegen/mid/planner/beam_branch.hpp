// One partial plan of a region in the beam: the graph-to-mid value map, the lowered values and
// operations, the current memory peaks and the region estimate, computed once when first asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/estimate/program/program_cycles.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/planner/lowering_state.hpp"
#include "txu_codegen/mid/program.hpp"
#include "zelvor/copyable_once_cell.hpp"

namespace txu_codegen::mid::planner {

// The estimate of a branch's region as lowered so far.
struct BranchEstimate {
  estimate::program::ProgramCycles cycles;
  estimate::memory::MemoryPeaks peaks;

  friend bool operator==(const BranchEstimate&, const BranchEstimate&) = default;
};

struct BeamBranch {
  std::map<graph::ValueId, MidValueId> value_map;
  LoweringState state;
  std::vector<MidOperation> operations;
  estimate::memory::MemoryPeaks peaks{0, 0, 0, 0, 0, 0};
  // Empty until first asked for; then the region estimate, or nothing when there is none. A copy
  // keeps a computed estimate; whoever changes operations or costs afterwards empties it.
  mutable zelvor::CopyableOnceCell<std::optional<BranchEstimate>> estimate;

  // The first branch of a region: the caller's map and state, nothing lowered yet.
  static BeamBranch initial(std::map<graph::ValueId, MidValueId> value_map, LoweringState state);

  // The computed estimate if present; nothing while it is not computed or absent.
  const BranchEstimate* present_estimate() const;
};

}  // namespace txu_codegen::mid::planner
