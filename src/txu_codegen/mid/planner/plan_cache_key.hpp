// The key of the per-operation plan cache: operand shapes, parameter flags and the formats of the
// operands whose format can change the operation's plans. Branches with equal keys share plans.
#pragma once

#include <compare>
#include <cstddef>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid::planner {

struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;
  std::vector<bool> parameter_inputs;
  std::vector<std::pair<std::size_t, layout::TensorFormat>> input_formats;  // (position, format), ascending

  // Formats are kept only at `positions` below the operand count.
  static PlanCacheKey build(std::span<const layout::TensorType> operand_types, std::vector<bool> parameter_inputs,
                            const std::set<std::size_t>& positions);

  friend auto operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
  friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
};

}  // namespace txu_codegen::mid::planner
