// Debug checks of the structural invariants of mid-level programs.
#include "txu_codegen/mid/program_invariants.hpp"

#include <cstdint>
#include <span>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::mid {

namespace {

using Check = std::expected<void, std::string>;

// Wraps a message as a failed Check, so every check can return its first violation directly.
Check fail(std::string message) { return std::unexpected(std::move(message)); }

// Range-checks value identifiers against the value count taken from the program at construction.
// It checks only that an index is below that count, not what the named value holds.
class IdentifierCheck {
 public:
  explicit IdentifierCheck(const MidProgram& program) : count_(program.values.size()) {}

  // Fails with the location, the identifier and the count when the index is not below the count.
  // With 13 values, index 12 passes and index 13 fails.
  Check id(MidValueId id, std::string_view where) const {
    if (id.index >= count_) {
      return fail(fmt::format("{} names {}, but the program has {} values", where, zelvor::debug(id), count_));
    }
    return {};
  }

  // Checks each identifier in order under one location label, and stops at the first that is out
  // of range.
  Check ids(std::span<const MidValueId> ids, std::string_view where) const {
    for (MidValueId id_ : ids) ZELVOR_TRY(id(id_, where));
    return {};
  }

  // Checks every identifier an operation list names: inputs and outputs, then the kind-specific
  // ones (deferred inputs of operators; sequence entries, body arguments, yields and body
  // operations of repeats). Locations count from 0 within each list.
  Check operations(std::span<const MidOperation> list) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const MidOperation& operation = list[i];
      std::string const where = fmt::format("operation {}", i);
      ZELVOR_TRY(ids(operation.inputs, where + " input"));
      ZELVOR_TRY(ids(operation.outputs, where + " output"));
      if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
        for (const auto& deferred : op->deferred_inputs) {
          // An empty entry carries no identifiers to check.
          if (!deferred) continue;
          ZELVOR_TRY(id(deferred->deferred_value, where + " deferred input"));
          ZELVOR_TRY(id(deferred->source_value, where + " deferred input"));
        }
      }
      if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
        for (const auto& sequence : repeat->sequences) ZELVOR_TRY(ids(sequence, where + " sequence"));
        ZELVOR_TRY(ids(repeat->body.arguments, where + " body argument"));
        ZELVOR_TRY(ids(repeat->body.yields, where + " body yield"));
        // A body's indices restart at 0, so a nested failure is prefixed with the outer index. For
        // example: "body of operation 0: operation 0 output names ...".
        if (auto body = operations(repeat->body.operations); !body) {
          return fail(fmt::format("body of operation {}: {}", i, body.error()));
        }
      }
    }
    return {};
  }

 private:
  // Valid indices are 0 to count_ - 1.
  std::size_t count_;
};

// Checks operand counts by kind. Repeats are handed to check_repeat_structure. Every other kind
// needs exactly one output, checked before any kind-specific input rule.
Check check_arity(const MidOperation& operation) {
  if (operation.kind.is<MidOperationKind::Repeat>()) return check_repeat_structure(operation);
  if (operation.outputs.size() != 1) {
    return fail(fmt::format("operation has {} outputs instead of one", operation.outputs.size()));
  }
  if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
    if (op->deferred_inputs.size() != operation.inputs.size()) {
      return fail(fmt::format("operator has {} deferred-input entries for {} inputs", op->deferred_inputs.size(),
                              operation.inputs.size()));
    }
    return {};
  }
  // Whatever is neither a repeat, an operator nor a primitive is checked as a conversion, with one
  // input.
  const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
  if (primitive == nullptr) {
    if (operation.inputs.size() != 1) {
      return fail(fmt::format("conversion has {} inputs instead of one", operation.inputs.size()));
    }
    return {};
  }
  const auto* kernel = primitive->get_if<primitive::Kernel>();
  if (kernel == nullptr) {
    if (operation.inputs.size() != 1) {
      return fail(fmt::format("primitive has {} inputs instead of one", operation.inputs.size()));
    }
    return {};
  }
  // Example: two windows plus `aliases_input` give 2 + 1 = 3 expected inputs; without it, 2.
  std::size_t const accumulators = kernel->aliases_input.has_value() ? 1 : 0;
  if (operation.inputs.size() != kernel->windows.size() + accumulators) {
    return fail(fmt::format("kernel has {} inputs for {} windows and {} accumulators", operation.inputs.size(),
                            kernel->windows.size(), accumulators));
  }
  // After the size check, the last index equals the window count. So with two windows the
  // accumulator must be input 2, and `aliases_input` 0 fails here.
  if (kernel->aliases_input && *kernel->aliases_input + 1 != operation.inputs.size()) {
    return fail(fmt::format("kernel accumulator is input {} of {}, not the last", *kernel->aliases_input,
                            operation.inputs.size()));
  }
  return {};
}

// Visits every operation at any depth until `visit` fails.
template <class Visit>
Check for_each_operation(std::span<const MidOperation> operations, const Visit& visit) {
  // Calls `visit` on an operation before descending into a repeat's body. Failures carry the same
  // index-path prefixes as IdentifierCheck::operations.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (auto check = visit(operations[i]); !check) return fail(fmt::format("operation {}: {}", i, check.error()));
    if (const auto* repeat = operations[i].kind.get_if<MidOperationKind::Repeat>()) {
      if (auto body = for_each_operation(repeat->body.operations, visit); !body) {
        return fail(fmt::format("body of operation {}: {}", i, body.error()));
      }
    }
  }
  return {};
}

}  // namespace

// Example: 1 carried, 0 invariant values and 2 sequences need 1 input, 1 output, 3 body arguments
// and 1 yield. With `count` 3, each sequence needs at least 3 entries. Only counts are compared
// here, not which values the lists name.
Check check_repeat_structure(const MidOperation& operation) {
  const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
  if (repeat == nullptr) return fail("operation is not a repeat");
  std::size_t const carried = repeat->carried_count;
  std::size_t const invariant = repeat->invariant_count;
  std::size_t const sequences = repeat->sequences.size();
  if (operation.inputs.size() != carried + invariant) {
    return fail(fmt::format("repeat has {} inputs for {} carried and {} invariant values", operation.inputs.size(),
                            carried, invariant));
  }
  if (operation.outputs.size() != carried) {
    return fail(fmt::format("repeat has {} outputs for {} carried values", operation.outputs.size(), carried));
  }
  if (repeat->body.arguments.size() != carried + invariant + sequences) {
    return fail(fmt::format("repeat body has {} arguments for {} carried, {} invariant values and {} sequences",
                            repeat->body.arguments.size(), carried, invariant, sequences));
  }
  if (repeat->body.yields.size() != carried) {
    return fail(fmt::format("repeat body has {} yields for {} carried values", repeat->body.yields.size(), carried));
  }
  // This is only a lower bound: entries past `count` are accepted.
  for (std::size_t k = 0; k < sequences; ++k) {
    if (repeat->sequences[k].size() < repeat->count) {
      return fail(fmt::format("repeat sequence {} has {} entries for {} iterations", k, repeat->sequences[k].size(),
                              repeat->count));
    }
  }
  return {};
}

// Recomputes a repeat's expected costs from its body and compares them with the stored
// `body_cycles` and the operation's own two cost fields.
Check check_repeat_costs(const MidOperation& operation) {
  const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
  if (repeat == nullptr) return fail("operation is not a repeat");
  // Only the body's direct operations are summed. A nested repeat contributes its own stored
  // estimate, which is checked when this function is called on it.
  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange = 0;
  for (const MidOperation& body_operation : repeat->body.operations) {
    body_cycles = zelvor::saturating_add(body_cycles, body_operation.estimated_cycles);
    body_exchange = zelvor::saturating_add(body_exchange, body_operation.estimated_exchange_cycles);
  }
  if (repeat->body_cycles != body_cycles) {
    return fail(fmt::format("repeat body_cycles {} differ from the body's sum {}", repeat->body_cycles, body_cycles));
  }
  // Saturating, so a product that would pass the u64 maximum is expected as that maximum. For
  // example, a body sum of u64_max / 2 run 3 times expects u64_max. Exchange cycles have no stored
  // body sum, so they are checked only through this product.
  std::uint64_t const cycles = zelvor::saturating_mul(body_cycles, repeat->count);
  std::uint64_t const exchange = zelvor::saturating_mul(body_exchange, repeat->count);
  if (operation.estimated_cycles != cycles || operation.estimated_exchange_cycles != exchange) {
    return fail(fmt::format("repeat costs ({}, {}) differ from the body sums times {}: ({}, {})",
                            operation.estimated_cycles, operation.estimated_exchange_cycles, repeat->count, cycles,
                            exchange));
  }
  return {};
}

// Steps run in order: positional identifiers, identifier ranges, then arity at every depth. The
// first failure is returned.
Check check_program_invariants(const MidProgram& program) {
  for (std::size_t i = 0; i < program.values.size(); ++i) {
    // Value i must carry index i, so an identifier's index can be used directly as a position in
    // `values`.
    if (program.values[i].id.index != i) {
      return fail(fmt::format("value {} has id {}", i, zelvor::debug(program.values[i].id)));
    }
  }
  IdentifierCheck const identifiers(program);
  for (const MidInput& input : program.inputs) ZELVOR_TRY(identifiers.id(input.value, "input"));
  ZELVOR_TRY(identifiers.ids(program.outputs, "output"));
  // Each value's storage root must also name an existing value.
  for (const MidValue& value : program.values) ZELVOR_TRY(identifiers.id(value.storage_root, "storage root"));
  ZELVOR_TRY(identifiers.operations(program.operations));
  return for_each_operation(program.operations, check_arity);
}

// Builds on the general invariants, which run first.
Check check_implementation_invariants(const MidProgram& program) {
  ZELVOR_TRY(check_program_invariants(program));
  // Only the top level is scanned. Since every operation here must be a primitive, no repeat
  // bodies can hold deeper operations.
  for (std::size_t i = 0; i < program.operations.size(); ++i) {
    if (!program.operations[i].kind.is<MidOperationKind::Primitive>()) {
      return fail(fmt::format("operation {} of an implementation program is not a primitive", i));
    }
  }
  // Input i must be held by value i. Two inputs must therefore be values 0 and 1, in that order.
  for (std::size_t i = 0; i < program.inputs.size(); ++i) {
    if (program.inputs[i].value.index != i) {
      return fail(fmt::format("implementation input {} is held by {}", i, zelvor::debug(program.inputs[i].value)));
    }
  }
  if (program.outputs.size() != 1) {
    return fail(fmt::format("implementation program has {} outputs instead of one", program.outputs.size()));
  }
  return {};
}

// Runs the general invariants first, then visits operations at every depth, so an operator inside
// a repeat body is also rejected.
Check check_resolved_invariants(const MidProgram& program) {
  ZELVOR_TRY(check_program_invariants(program));
  return for_each_operation(program.operations, [](const MidOperation& operation) -> Check {
    if (operation.kind.is<MidOperationKind::Operator>()) return fail("a resolved program holds an operator");
    const auto* conversion = operation.kind.get_if<MidOperationKind::Conversion>();
    // Non-conversion kinds other than operators pass this visit unchecked.
    if (conversion != nullptr && conversion->output.materialization != operators::OperandMaterialization::Complete) {
      return fail("a resolved conversion does not materialize its output completely");
    }
    return {};
  });
}

}  // namespace txu_codegen::mid
