// Operator implementation: the small mid-level program of primitives that carries one operator
// plan out on the tiles for given operand types, with its cycle and memory estimate.
#pragma once

#include <memory>
#include <span>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::implementation {

// The program implementing `plan` for exactly these input and output types: its inputs are the
// operator's inputs (value i = input i), its single output the result, its tile count the largest
// of its values' and its estimate block filled by the mid-program analysis. Null when the plan
// cannot be carried out for these types (a dispatch that does not fit the operator, a projection
// or tile count that does not fit 16 bits, a layout that does not resolve, no estimate).
std::shared_ptr<const MidProgram> implement(const operators::OperatorPlan& plan,
                                            std::span<const layout::TensorType> inputs,
                                            const layout::TensorType& output);

}  // namespace txu_codegen::mid::implementation
