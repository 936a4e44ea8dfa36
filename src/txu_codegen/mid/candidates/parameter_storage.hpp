// An alternative storage layout for a GEMM's weight parameter: its blocks spread over a grid of
// its own that puts the fewest blocks on any tile, independent of the grid consuming it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"

namespace txu_codegen::mid::candidates {

// Zero or one plan: `plan` with operand `operand` stored in its own block-major grid. Nothing for a
// plan that is not a blocked GEMM, an operand that is not a block-major matrix of rank 2 or more,
// an output column block below 64 or a matrix without blocks.
std::vector<operators::OperatorPlan> independent_parameter_storage(const operators::OperatorPlan& plan,
                                                                   std::span<const layout::TensorType> input_types,
                                                                   std::size_t operand, const PipelineConfig& config);

}  // namespace txu_codegen::mid::candidates
