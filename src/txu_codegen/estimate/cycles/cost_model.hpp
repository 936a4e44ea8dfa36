// The cost-model interface of the planner: the program implementing an operator plan for given
// operand types, and the price of converting a tensor between two layouts. Models are used
// through a template parameter constrained by this concept.
#pragma once

#include <concepts>
#include <memory>
#include <span>

#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::cycles {

// `implementation`: the small program implementing the plan for exactly these input and output
// types, shared read-only and carrying its estimate block; null when the plan cannot be
// implemented for them. `rearrangement_cost`: cycles, exchange cycles and exchange-row bytes of
// converting a tensor of `shape` and `precision` from layout `from` to layout `to` with `strategy`.
// Both are called concurrently on one model.
template <class Model>
concept CostModel = requires(const Model& model, const txu_codegen::mid::operators::OperatorPlan& plan,
                             std::span<const txu_codegen::mid::layout::TensorType> inputs,
                             const txu_codegen::mid::layout::TensorType& output, const graph::TensorShape& shape,
                             txu_codegen::mid::layout::Precision precision,
                             txu_codegen::mid::operators::ConversionStrategy strategy,
                             const txu_codegen::mid::layout::Layout& from, const txu_codegen::mid::layout::Layout& to) {
  { model.implementation(plan, inputs, output) } -> std::same_as<std::shared_ptr<const txu_codegen::mid::MidProgram>>;
  { model.rearrangement_cost(shape, precision, strategy, from, to) } -> std::same_as<RearrangementCost>;
};

}  // namespace txu_codegen::estimate::cycles
