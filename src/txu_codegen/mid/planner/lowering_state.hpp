// The mid-level values a beam branch has lowered so far, with the values whose layout the planner
// may still choose (automatic inputs) and the values that hold parameters.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::planner {

struct LoweringState {
  std::vector<MidValue> values;  // MidValueId i is entry i
  std::set<MidValueId> automatic_inputs;
  std::set<MidValueId> parameters;

  // Gives an automatic input the layout `layout` and takes it out of the automatic inputs, so a
  // value's layout is chosen at most once; false (and nothing changed) for any other value.
  bool retarget_automatic_input(MidValueId id, layout::Layout layout);

  // Appends a value whose id is its position and returns the id.
  MidValueId push(layout::TensorType tensor_type, graph::ValueId source, std::optional<MidValueId> storage_root);

  const MidValue& value(MidValueId id) const { return values.at(id.index); }

  friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

void debug_format(std::string& out, const LoweringState& state);

}  // namespace txu_codegen::mid::planner
