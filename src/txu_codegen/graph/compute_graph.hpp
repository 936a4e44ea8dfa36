// The compute graph under construction: named host inputs and parameters, value sequences,
// operations with inferred result shapes, repeat regions and declared outputs. Every builder call
// either succeeds completely or leaves the graph unchanged (a failed repeat keeps the ids its
// arguments and body consumed).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "txu_codegen/graph/graph_error.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/region_builder.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"

namespace txu_codegen::graph {

class ComputeGraph {
 public:
  // Builds a repeat body from its builder and argument ids; returns the yielded values.
  using RepeatBody =
      std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&, const RepeatArguments&)>;

  ComputeGraph() = default;

  // Dimensions are not validated: rank 0 and zero dimensions are accepted.
  std::expected<ValueId, GraphError> host_input(std::string name, std::vector<std::uint32_t> dims);
  std::expected<ValueId, GraphError> parameter(std::string name, std::vector<std::uint32_t> dims);
  std::expected<ValueSequenceId, GraphError> value_sequence(std::string name, std::vector<ValueId> entries);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);
  // [batch, rows, channels] -> [batch * heads, rows, channels / heads].
  std::expected<ValueId, GraphError> split_heads(ValueId x, std::uint32_t heads);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  std::expected<ValueId, GraphError> flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                  AttentionOptions options);

  // Runs `body` once to build the region; returns one result per carried value.
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                         std::vector<ValueId> invariant,
                                                         std::vector<ValueSequenceId> sequences,
                                                         const RepeatBody& body);

  // Replaces the declared outputs.
  std::expected<void, GraphError> set_outputs(std::vector<ValueId> values);

  const std::vector<GraphInput>& inputs() const { return inputs_; }
  const std::vector<ValueSequence>& value_sequences() const { return value_sequences_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const std::vector<ValueId>& outputs() const { return outputs_; }
  const std::set<ValueId>& available_values() const { return available_values_; }
  const std::map<ValueId, TensorShape>& shapes() const { return shapes_; }
  std::uint32_t next_operation() const { return next_operation_; }
  std::uint32_t next_value() const { return next_value_; }
  std::uint32_t next_sequence() const { return next_sequence_; }

  // The shape of a graph-scope value, or nullptr.
  const TensorShape* shape(ValueId value) const;
  // The sequence with this id (linear search), or nullptr.
  const ValueSequence* sequence(ValueSequenceId id) const;

 private:
  std::expected<ValueId, GraphError> add_input(std::string name, std::vector<std::uint32_t> dims, GraphInputKind kind);
  std::expected<ValueId, GraphError> single_result(OperationKind kind, std::vector<ValueId> inputs);

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> value_sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> available_values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace txu_codegen::graph
