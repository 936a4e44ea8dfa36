// Shape inference of compute-graph operations and the numpy broadcasting rule.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"

namespace txu_codegen::graph {

// The numpy rule: both lists aligned at their last dimension, missing leading dimensions count as
// 1; differing dimensions must include a 1 (the larger one wins, so 0 against 1 gives 1). Fails
// with "dimensions {} and {} cannot be broadcast" at the outermost failing position.
std::expected<TensorShape, std::string> broadcast(std::span<const std::uint32_t> left,
                                                  std::span<const std::uint32_t> right);

// The result shape of a non-repeat operation over operands looked up in `shapes`, or the text of
// the failure. Operands beyond those a kind names are not read.
std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes);

}  // namespace txu_codegen::graph
