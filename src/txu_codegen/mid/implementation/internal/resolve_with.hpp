// Mid-program resolution with the operator implementation passed in: `resolve` uses the real
// implementation builder, tests pass their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::implementation::internal {

// Builds the program implementing a plan for the given input and output types; null when the plan
// cannot be implemented for them.
using Implementer = std::function<std::shared_ptr<const MidProgram>(
    const operators::OperatorPlan& plan, std::span<const layout::TensorType> inputs, const layout::TensorType& output)>;

std::optional<MidProgram> resolve_with(const MidProgram& program, const Implementer& implement);
// The same for a program the caller gives up, which saves copying its values.
std::optional<MidProgram> resolve_with(MidProgram&& program, const Implementer& implement);

std::optional<std::vector<MidOperation>> resolve_region_with(std::span<const MidOperation> operations,
                                                             std::vector<MidValue>& values,
                                                             std::span<const MidValueId> region_outputs,
                                                             const Implementer& implement);

}  // namespace txu_codegen::mid::implementation::internal
