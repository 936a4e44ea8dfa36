// Builder of a repeat body: its own value scope (at first exactly the arguments) with the
// enclosing graph's id counters, so body ids are unique in the whole graph.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <vector>

#include "txu_codegen/graph/graph_error.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"

namespace txu_codegen::graph {

class RegionBuilder {
 public:
  // `argument_shapes` pairs with `arguments` in order.
  RegionBuilder(std::vector<ValueId> arguments, std::vector<TensorShape> argument_shapes, std::uint32_t& next_operation,
                std::uint32_t& next_value);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);

  // Every yield must be a body value; consumes the builder.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  const std::vector<ValueId>& arguments() const { return arguments_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const std::set<ValueId>& available_values() const { return available_values_; }
  const std::map<ValueId, TensorShape>& shapes() const { return shapes_; }

 private:
  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::uint32_t& next_operation_;
  std::uint32_t& next_value_;
  std::set<ValueId> available_values_;
  std::map<ValueId, TensorShape> shapes_;
};

}  // namespace txu_codegen::graph
