// Debug form and hashing of planner operators.
#include "txu_codegen/mid/operator/mid_operator.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/operator/internal/graph_options.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

using txu_codegen::internal::hash_combine;
using txu_codegen::internal::hash_values;

namespace {

// Holds one overload per MidOperator alternative; std::visit rejects the code at compile time if
// any alternative is missing.
struct DebugVisitor {
  std::string& out;

  void operator()(const MidOperator::Gemm& op) const {
    zelvor::DebugStruct(out, "Gemm")
        .field("options", internal::DebugGemmOptions{op.options})
        .field("multiply", op.multiply)
        .field("accumulate", op.accumulate)
        .finish();
  }
  void operator()(const MidOperator::Gelu&) const { out += "Gelu"; }
  void operator()(const MidOperator::Add& op) const {
    // Add prints in tuple form, `Add(AddOptions { broadcasting: ... })`, not as a struct.
    zelvor::debug_tuple(out, "Add", internal::DebugAddOptions{op.options});
  }
  // View prints as a one-element tuple around its AxisFactorView.
  void operator()(const MidOperator::View& op) const { zelvor::debug_tuple(out, "View", op.view); }
  void operator()(const MidOperator::FlashAttention& op) const {
    zelvor::DebugStruct(out, "FlashAttention")
        .field("options", internal::DebugAttentionOptions{op.options})
        .field("accumulate", op.accumulate)
        .finish();
  }
};

// Hashes only the fields of the active alternative. The field-less Gelu returns 0 and is told
// apart by the index that hash_value mixes in.
struct HashVisitor {
  std::size_t operator()(const MidOperator::Gemm& op) const {
    // The GEMM options are reduced to one value by hash_options, then hashed with both precisions.
    return hash_values(internal::hash_options(op.options), op.multiply, op.accumulate);
  }
  std::size_t operator()(const MidOperator::Gelu&) const { return 0; }
  std::size_t operator()(const MidOperator::Add& op) const { return internal::hash_options(op.options); }
  std::size_t operator()(const MidOperator::View& op) const { return hash_values(op.view); }
  std::size_t operator()(const MidOperator::FlashAttention& op) const {
    return hash_values(internal::hash_options(op.options), op.accumulate);
  }
};

}  // namespace

void debug_format(std::string& out, const MidOperator& op) { std::visit(DebugVisitor{out}, op.value); }

// Uses the same scheme as TileKernelSpec: the alternative index seeds the hash and the field hash
// is combined into it. Reordering the alternatives changes every hash.
std::size_t hash_value(const MidOperator& op) {
  std::size_t seed = hash_values(op.value.index());
  hash_combine(seed, std::visit(HashVisitor{}, op.value));
  return seed;
}

}  // namespace txu_codegen::mid::operators
