// Debug form and hashing of storage requirements.
#include "txu_codegen/mid/operator/requirements.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

using txu_codegen::internal::hash_combine;
using txu_codegen::internal::hash_range;
using txu_codegen::internal::hash_values;

// Returns a reference, so the Fresh case needs a function-static empty vector that outlives every
// call.
const std::vector<std::uint16_t>& OutputAliasing::alias_candidates() const {
  // A function-local static is initialized once, even under concurrent first calls.
  static const std::vector<std::uint16_t> none;
  const auto* may_alias = get_if<MayAliasInputs>();
  return may_alias != nullptr ? may_alias->inputs : none;
}

void debug_format(std::string& out, OperandMaterialization materialization) {
  // Any value other than Complete prints as DispatchSlices.
  out += materialization == OperandMaterialization::Complete ? "Complete" : "DispatchSlices";
}

void debug_format(std::string& out, const OperandRequirement& requirement) {
  zelvor::DebugStruct(out, "OperandRequirement")
      .field("format", requirement.format)
      .field("alignment", requirement.alignment)
      .field("access_tail_bytes", requirement.access_tail_bytes)
      .field("local_staging", requirement.local_staging)
      .field("materialization", requirement.materialization)
      .finish();
}

void debug_format(std::string& out, const OutputAliasing& aliasing) {
  if (const auto* may_alias = aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    // Prints as `MayAliasInputs(...)` with the candidate list, in preference order.
    zelvor::debug_tuple(out, "MayAliasInputs", may_alias->inputs);
  } else {
    out += "Fresh";
  }
}

void debug_format(std::string& out, const MemoryOperand& operand) {
  // An Output operand's index is not printed, since it carries no meaning there.
  if (operand.kind == MemoryOperand::Kind::Output) {
    out += "Output";
  } else {
    zelvor::debug_tuple(out, "Input", operand.index);
  }
}

void debug_format(std::string& out, const StorageRequirements& requirements) {
  zelvor::DebugStruct(out, "StorageRequirements")
      .field("inputs", requirements.inputs)
      .field("output", requirements.output)
      .field("output_aliasing", requirements.output_aliasing)
      .field("distinct_elements", requirements.distinct_elements)
      .finish();
}

std::size_t hash_value(const OperandRequirement& requirement) {
  return hash_values(requirement.format, requirement.alignment, requirement.access_tail_bytes,
                     requirement.local_staging, requirement.materialization);
}

std::size_t hash_value(const OutputAliasing& aliasing) {
  // The variant index is hashed first, because Fresh and a MayAliasInputs with an empty list both
  // yield empty candidates; only the index tells them apart.
  std::size_t seed = hash_values(aliasing.value.index());
  hash_range(seed, aliasing.alias_candidates());
  return seed;
}

// Mixes in, in order, the inputs, the output, the aliasing, the group count and then each group's
// members. Reordering inputs or groups therefore changes the hash, just as it changes equality.
std::size_t hash_value(const StorageRequirements& requirements) {
  std::size_t seed = 0;
  hash_range(seed, requirements.inputs);
  hash_combine(seed, requirements.output);
  hash_combine(seed, requirements.output_aliasing);
  // The number of groups is mixed in before their members, so an empty group list still adds to
  // the seed.
  hash_combine(seed, requirements.distinct_elements.size());
  for (const auto& group : requirements.distinct_elements) hash_range(seed, group);
  return seed;
}

}  // namespace txu_codegen::mid::operators
