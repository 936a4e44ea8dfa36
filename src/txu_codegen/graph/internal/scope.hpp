// The operation scope shared by the graph and the repeat-body builder: availability checks, id
// allocation and the append of one operation with its inferred result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "txu_codegen/graph/graph_error.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"

namespace txu_codegen::graph::internal {

// One scope's containers plus the graph-wide counters (borrowed, so ids are unique graph-wide).
struct Scope {
  std::set<ValueId>& available_values;
  std::map<ValueId, TensorShape>& shapes;
  std::vector<Operation>& operations;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
};

// UnknownValue of the first id that is not available.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& available, std::span<const ValueId> ids);

// n consecutive new ids; the counter advances by n.
std::vector<ValueId> allocate_values(std::uint32_t& counter, std::size_t n);

// Appends one operation with one result per shape and returns the result ids.
std::expected<std::vector<ValueId>, GraphError> append_operation(Scope scope, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<TensorShape> result_shapes);

// Checks availability, infers the single result shape and appends the operation.
std::expected<ValueId, GraphError> inferred_result(Scope scope, OperationKind kind, std::vector<ValueId> inputs);

}  // namespace txu_codegen::graph::internal
