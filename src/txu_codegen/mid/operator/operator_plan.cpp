// Required operand types, debug form and hashing of operator plans.
#include "txu_codegen/mid/operator/operator_plan.hpp"

#include <algorithm>

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

// Each case returns right after appending its name. A value outside the six enumerators falls out
// of the switch and appends nothing.
void debug_format(std::string& out, PlanRejection rejection) {
  switch (rejection) {
    case PlanRejection::OperandCount:
      out += "OperandCount";
      return;
    case PlanRejection::Dispatch:
      out += "Dispatch";
      return;
    case PlanRejection::Structure:
      out += "Structure";
      return;
    case PlanRejection::TileCount:
      out += "TileCount";
      return;
    case PlanRejection::OutputLayout:
      out += "OutputLayout";
      return;
    case PlanRejection::GemmOperandOrders:
      out += "GemmOperandOrders";
      return;
  }
}

PlanTensorTypes OperatorPlan::tensor_types(std::span<const layout::TensorType> input_types,
                                           const graph::TensorShape& output_shape) const {
  PlanTensorTypes types;
  // Only pairs that exist in both lists are built. For example, three input types against two
  // requirements yield two inputs, and the third type is dropped.
  std::size_t const count = std::min(input_types.size(), requirements.inputs.size());
  types.inputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The shape comes from the given type and the format from the requirement; the given type's
    // own format is ignored.
    types.inputs.push_back(layout::TensorType{input_types[i].shape, requirements.inputs[i].format});
  }
  // The output type is always set, even when the input list ends up empty.
  types.output = layout::TensorType{output_shape, requirements.output.format};
  return types;
}

void debug_format(std::string& out, const OperatorPlan& plan) {
  zelvor::DebugStruct(out, "OperatorPlan")
      .field("operator", plan.op)
      .field("dispatch", plan.dispatch)
      .field("requirements", plan.requirements)
      .field("deferred_output", plan.deferred_output)
      .finish();
}

// Hashes the operator, dispatch, requirements and the optional deferred output, in that order.
std::size_t hash_value(const OperatorPlan& plan) {
  return txu_codegen::internal::hash_values(plan.op, plan.dispatch, plan.requirements, plan.deferred_output);
}

}  // namespace txu_codegen::mid::operators
