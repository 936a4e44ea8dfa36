// Availability checks, id allocation and operation appends shared by graph and region builders.
#include "txu_codegen/graph/internal/scope.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "txu_codegen/graph/shape_inference.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::graph::internal {

// Walks the ids in order and stops at the first one missing from the set, so with several unknown
// ids only the earliest is reported; an empty list succeeds.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& available, std::span<const ValueId> ids) {
  for (ValueId id : ids) {
    if (!available.contains(id)) return std::unexpected(GraphError::UnknownValue{id});
  }
  return {};
}

std::vector<ValueId> allocate_values(std::uint32_t& counter, std::size_t n) {
  // Written as a subtraction so the comparison itself cannot wrap around the 32-bit counter.
  assert(n <= std::numeric_limits<std::uint32_t>::max() - counter && "value id space exhausted");
  std::vector<ValueId> ids;
  ids.reserve(n);
  // Ids are consecutive: with counter 7 and n 3 the result is 7, 8, 9 and the counter ends at 10.
  for (std::size_t i = 0; i < n; ++i) ids.push_back(ValueId{counter++});
  return ids;
}

// Scope is passed by value but holds only references, so every insert, emplace and counter step
// lands in the caller's containers.
std::expected<std::vector<ValueId>, GraphError> append_operation(Scope scope, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<TensorShape> result_shapes) {
  // Validation runs before any counter moves, so a failed append uses no operation or value id and
  // leaves the scope unchanged.
  ZELVOR_TRY(validate_inputs(scope.available_values, inputs));
  assert(scope.next_operation < std::numeric_limits<std::uint32_t>::max() && "operation id space exhausted");
  const OperationId id{scope.next_operation++};
  std::vector<ValueId> results = allocate_values(scope.next_value, result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    scope.available_values.insert(results[i]);
    scope.shapes.emplace(results[i], std::move(result_shapes[i]));
  }
  // The results come from one consecutive allocation, which keeps them in increasing order.
  scope.operations.push_back(Operation{id, std::move(kind), std::move(inputs), results});
  return results;
}

// Inference failure becomes InvalidShape carrying the inference text; on success exactly one shape
// is passed on, so front() is the only result.
std::expected<ValueId, GraphError> inferred_result(Scope scope, OperationKind kind, std::vector<ValueId> inputs) {
  ZELVOR_TRY(validate_inputs(scope.available_values, inputs));
  std::expected<TensorShape, std::string> shape = infer_shape(kind, inputs, scope.shapes);
  if (!shape) return std::unexpected(GraphError::InvalidShape{std::move(shape.error())});
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(*std::move(shape));
  ZELVOR_TRY_ASSIGN(auto results,
                    append_operation(scope, std::move(kind), std::move(inputs), std::move(result_shapes)));
  return results.front();
}

}  // namespace txu_codegen::graph::internal
