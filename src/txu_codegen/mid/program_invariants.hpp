// Debug checks of the structural invariants of mid-level programs, each returning the first
// violation as text; tests and debug assertions of any stage can use them.
#pragma once

#include <expected>
#include <string>

#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid {

// Invariants of every program: value i has id i; every identifier (inputs, outputs, storage roots,
// operation operands at any depth, region arguments and yields, sequence entries, deferred inputs)
// names an existing value; primitives, operators and conversions have one output; primitives other
// than kernels have one input; a kernel has one input per window plus, with `aliases_input`, the
// accumulator as its last input; an operator has one deferred-input entry per input; every repeat
// is well formed (`check_repeat_structure`).
std::expected<void, std::string> check_program_invariants(const MidProgram& program);

// A repeat operation has c + n inputs, c outputs, c + n + s body arguments, c yields and a sequence
// entry for each of its iterations (c carried, n invariant values, s sequences).
std::expected<void, std::string> check_repeat_structure(const MidOperation& operation);

// A planned repeat's costs: `body_cycles` is the sum of the body operations' cycles, and the
// operation's cycles and exchange cycles are the body sums times `count`, saturating.
std::expected<void, std::string> check_repeat_costs(const MidOperation& operation);

// An implementation program also holds only primitives (hence no repeats), takes the operator's
// inputs as values 0 .. n - 1 in order and has exactly one output.
std::expected<void, std::string> check_implementation_invariants(const MidProgram& program);

// A resolved program also holds no operator at any depth, and every conversion in it materializes
// its output completely.
std::expected<void, std::string> check_resolved_invariants(const MidProgram& program);

}  // namespace txu_codegen::mid
