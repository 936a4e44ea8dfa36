// The chosen implementation of one graph operator (operator, dispatch, storage requirements,
// optional deferred output), the operand types it requires and its structural check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/deferred.hpp"
#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/mid/operator/mid_operator.hpp"
#include "txu_codegen/mid/operator/requirements.hpp"

namespace txu_codegen::mid::operators {

// Why `OperatorPlan::validate` rejected a plan. Callers only tell success from rejection; the
// reason helps tests and diagnostics.
enum class PlanRejection : std::uint8_t {
  OperandCount,       // the wrong number of operands
  Dispatch,           // the dispatch does not fit the operator
  Structure,          // blocks, partitions, extents or attention operand orders
  TileCount,          // operand tile counts disagree
  OutputLayout,       // the output layout does not resolve or holds a logically empty shard
  GemmOperandOrders,  // GEMM operand element orders or transposes
};

void debug_format(std::string& out, PlanRejection rejection);

// The required input types (in operand order) and the required output type of a plan.
struct PlanTensorTypes {
  std::vector<layout::TensorType> inputs;
  layout::TensorType output;
  friend bool operator==(const PlanTensorTypes&, const PlanTensorTypes&) = default;
};

struct OperatorPlan {
  MidOperator op;  // the operation being planned, with its options
  OperatorDispatch dispatch;
  StorageRequirements requirements;
  std::optional<DeferredOutputPlan> deferred_output;  // present when consumers produce the output

  // Input i gets the shape of input type i and the format of input requirement i (as many as both
  // lists have); the output gets `output_shape` and the output requirement's format.
  PlanTensorTypes tensor_types(std::span<const layout::TensorType> input_types,
                               const graph::TensorShape& output_shape) const;

  // The structural check of the plan against its required types (as `tensor_types` gives them);
  // the first failed condition rejects.
  std::expected<void, PlanRejection> validate(std::span<const layout::TensorType> inputs,
                                              const layout::TensorType& output) const;

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

void debug_format(std::string& out, const OperatorPlan& plan);

std::size_t hash_value(const OperatorPlan& plan);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::OperatorPlan> {
  std::size_t operator()(const txu_codegen::mid::operators::OperatorPlan& plan) const noexcept {
    return txu_codegen::mid::operators::hash_value(plan);
  }
};
