// The records of a compute graph: inputs, value sequences, operations with their kinds and
// options, and the body region of a repeat.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/graph/view/axis_factor_view.hpp"

namespace txu_codegen::graph {

enum class GraphInputKind : std::uint8_t {
  HostInput = 0,  // a tensor the host supplies at every run
  Parameter = 1,  // a weight
};

struct GraphInput {
  std::string name;
  TensorShape shape;
  ValueId value;
  GraphInputKind kind = GraphInputKind::HostInput;
  friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

// One value per repeat iteration; all entries have one shape.
struct ValueSequence {
  std::string name;
  std::vector<ValueId> entries;
  ValueSequenceId id;
  friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  friend auto operator<=>(const GemmOptions&, const GemmOptions&) = default;
};

enum class BroadcastMode : std::uint8_t { Numpy };

struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;
  friend auto operator<=>(const AddOptions&, const AddOptions&) = default;
};

// The softmax scale of an attention: 1 / sqrt(query width), or an explicit binary32 value given by
// its bit pattern.
struct AttentionScale {
  enum class Kind : std::uint8_t { InverseSqrtQueryWidth = 0, ValueBits = 1 };
  Kind kind = Kind::InverseSqrtQueryWidth;
  std::uint32_t bits = 0;  // ValueBits only; 0 otherwise

  static AttentionScale inverse_sqrt_query_width() { return AttentionScale{}; }
  static AttentionScale value_bits(std::uint32_t bits) { return AttentionScale{Kind::ValueBits, bits}; }
  friend auto operator<=>(const AttentionScale&, const AttentionScale&) = default;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  friend auto operator<=>(const AttentionOptions&, const AttentionOptions&) = default;
};

struct Operation;

// The body of a repeat. Arguments are the carried, then the invariant, then the iterated
// arguments; `shapes` holds every body value (arguments and results of body operations).
struct Region {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  std::map<ValueId, TensorShape> shapes;
  friend bool operator==(const Region&, const Region&);
};

// Operation kinds, in declared order (the variant index is the kind's number).
struct Gemm {
  GemmOptions options;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
struct Add {
  AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};
struct View {
  view::AxisFactorView view;
  friend bool operator==(const View&, const View&) = default;
};
struct FlashAttention {
  AttentionOptions options;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
// The body runs `count` times. The operation's inputs are the carried values followed by the
// invariant values; sequence k supplies iterated argument k. Results: the last iteration's yields.
struct Repeat {
  std::vector<ValueSequenceId> sequences;
  Region region;
  std::size_t carried_count = 0;
  std::size_t invariant_count = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

using OperationKind = std::variant<Gemm, Gelu, Add, View, FlashAttention, Repeat>;

struct Operation {
  OperationId id;
  OperationKind kind;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;  // increasing
  friend bool operator==(const Operation&, const Operation&) = default;
};

inline bool operator==(const Region& a, const Region& b) {
  return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields && a.shapes == b.shapes;
}

// A repeat body's argument ids by group.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariant;
  std::vector<ValueId> iterated;
};

}  // namespace txu_codegen::graph
