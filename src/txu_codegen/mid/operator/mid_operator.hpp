// The graph operation as the planner sees it: GEMM with its product and accumulation precisions,
// GeLU, add, view and flash attention, each with its options.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::mid::operators {

namespace mid_operator {

// A GEMM carries the graph's transpose options together with the precisions the planner picked for
// the products and for accumulation.
struct Gemm {
  graph::GemmOptions options;
  layout::Precision multiply;  // the operand precision of the products
  // Defaults to F16 accumulation, whereas FlashAttention defaults to F32.
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  // Defaulted equality compares options, multiply and accumulate in member order, so each of those
  // types must have its own operator==.
  friend bool operator==(const Gemm&, const Gemm&) = default;
};

struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};

struct Add {
  graph::AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};

// Carries only the axis-factor view; there is no kernel and no precision.
struct View {
  graph::view::AxisFactorView view;
  friend bool operator==(const View&, const View&) = default;
};

struct FlashAttention {
  graph::AttentionOptions options;
  // Defaults to F32 accumulation, unlike Gemm's F16.
  AccumulationPrecision accumulate = AccumulationPrecision::F32;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};

}  // namespace mid_operator

// The order of the alternatives fixes each one's variant index, and hash_value hashes that index.
struct MidOperator : internal::VariantRecord<mid_operator::Gemm, mid_operator::Gelu, mid_operator::Add,
                                             mid_operator::View, mid_operator::FlashAttention> {
  using Gemm = mid_operator::Gemm;
  using Gelu = mid_operator::Gelu;
  using Add = mid_operator::Add;
  using View = mid_operator::View;
  using FlashAttention = mid_operator::FlashAttention;

  using VariantRecord::VariantRecord;

  // The defaulted comparison goes through the VariantRecord base, so both the active alternative
  // and its fields must match.
  friend bool operator==(const MidOperator&, const MidOperator&) = default;
};

void debug_format(std::string& out, const MidOperator& op);

std::size_t hash_value(const MidOperator& op);

}  // namespace txu_codegen::mid::operators

// Forwards to hash_value so that MidOperator can key unordered containers.
template <>
struct std::hash<txu_codegen::mid::operators::MidOperator> {
  // The operator is noexcept, so an exception escaping hash_value would call std::terminate.
  std::size_t operator()(const txu_codegen::mid::operators::MidOperator& op) const noexcept {
    return txu_codegen::mid::operators::hash_value(op);
  }
};
