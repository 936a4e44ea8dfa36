// Building plan cache keys.
#include "txu_codegen/mid/planner/plan_cache_key.hpp"

namespace txu_codegen::mid::planner {

// Shapes and parameter flags enter the key whole, so any difference in them gives a distinct key;
// formats enter only for the listed positions.
PlanCacheKey PlanCacheKey::build(std::span<const layout::TensorType> operand_types, std::vector<bool> parameter_inputs,
                                 const std::set<std::size_t>& positions) {
  PlanCacheKey key;
  key.input_shapes.reserve(operand_types.size());
  for (const layout::TensorType& type : operand_types) key.input_shapes.push_back(type.shape);
  key.parameter_inputs = std::move(parameter_inputs);
  // The set iterates in ascending order, which keeps input_formats ascending; e.g. positions {1,
  // 5} with three operands record only position 1.
  for (const std::size_t position : positions) {
    if (position < operand_types.size()) key.input_formats.emplace_back(position, operand_types[position].format);
  }
  return key;
}

}  // namespace txu_codegen::mid::planner
