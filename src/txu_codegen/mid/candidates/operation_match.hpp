// Whether a catalogue template's operator matches a graph operation: the same operator kind and,
// for GEMMs, views and attention, the same options. Repeats match nothing.
#pragma once

#include <cstddef>
#include <set>
#include <span>

#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/catalogue/operator_candidate.hpp"
#include "txu_codegen/mid/operator/mid_operator.hpp"

namespace txu_codegen::mid::candidates {

bool operator_matches_operation(const operators::MidOperator& op, const graph::OperationKind& kind);

// The operand positions whose formats can decide an operation's plans: every operand of a view;
// otherwise the operands named by the layout sources of the matching catalogue candidates.
std::set<std::size_t> plan_position_set(const graph::OperationKind& kind, std::size_t operand_count,
                                        std::span<const catalogue::OperatorCandidate> catalogue);

}  // namespace txu_codegen::mid::candidates
