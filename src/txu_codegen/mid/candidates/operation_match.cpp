// Operator matching between catalogue templates and graph operations.
#include "txu_codegen/mid/candidates/operation_match.hpp"

#include <variant>

#include "txu_codegen/internal/overloaded.hpp"

namespace txu_codegen::mid::candidates {

using operators::MidOperator;

// Dispatches on the graph operation's kind, and each branch first requires the template to hold
// the same operator alternative. For GEMMs only the two transpose flags are compared, while views
// compare their whole view descriptions.
bool operator_matches_operation(const MidOperator& op, const graph::OperationKind& kind) {
  return std::visit(
      txu_codegen::internal::Overloaded{
          [&](const graph::Gemm& gemm) {
            const auto* candidate = op.get_if<MidOperator::Gemm>();
            return candidate != nullptr && candidate->options.transpose_left == gemm.options.transpose_left &&
                   candidate->options.transpose_right == gemm.options.transpose_right;
          },
          [&](const graph::Gelu&) { return op.is<MidOperator::Gelu>(); },
          [&](const graph::Add&) { return op.is<MidOperator::Add>(); },
          [&](const graph::View& view) {
            const auto* candidate = op.get_if<MidOperator::View>();
            return candidate != nullptr && candidate->view == view.view;
          },
          [&](const graph::FlashAttention& attention) {
            const auto* candidate = op.get_if<MidOperator::FlashAttention>();
            if (candidate == nullptr || candidate->options.causal != attention.options.causal) return false;
            const graph::AttentionScale& a = candidate->options.scale;
            const graph::AttentionScale& b = attention.options.scale;
            // The value bits count only for an explicit scale.
            return a.kind == b.kind && (a.kind != graph::AttentionScale::Kind::ValueBits || a.bits == b.bits);
          },
          [](const graph::Repeat&) { return false; },
      },
      kind);
}

// The set removes duplicate positions and returns them in ascending order. Candidates with a fixed
// layout source, or with a source index not below operand_count, never add a position. Example:
// three operands and matching candidates sourcing 0, 0 and 5 give {0}, while a view with three
// operands gives {0, 1, 2} without the catalogue being read.
std::set<std::size_t> plan_position_set(const graph::OperationKind& kind, std::size_t operand_count,
                                        std::span<const catalogue::OperatorCandidate> catalogue) {
  std::set<std::size_t> positions;
  if (std::holds_alternative<graph::View>(kind)) {
    for (std::size_t p = 0; p < operand_count; ++p) positions.insert(p);
    return positions;
  }
  for (const catalogue::OperatorCandidate& candidate : catalogue) {
    if (candidate.layout_source.kind == catalogue::CandidateLayoutSource::Kind::Fixed) continue;
    if (candidate.layout_source.index >= operand_count) continue;
    if (operator_matches_operation(candidate.plan.op, kind)) positions.insert(candidate.layout_source.index);
  }
  return positions;
}

}  // namespace txu_codegen::mid::candidates
