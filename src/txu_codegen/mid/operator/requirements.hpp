// What an operator requires of its operands and its output in tile memory: format, alignment,
// access tail, local staging, materialization, output aliasing and non-overlapping groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid::operators {

// Direct or MatchRemote; an operand's materialization is direct exactly for Direct. Shared with the
// GEMM plan constraints.
using mid::LocalOperandStaging;

// Complete: the operand must exist whole in the required format before the operator runs.
// DispatchSlices: the dispatch reads the pieces it needs, so a conversion that only serves such an
// operand need not be carried out.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };

void debug_format(std::string& out, OperandMaterialization materialization);

struct OperandRequirement {
  layout::TensorFormat format;
  std::uint32_t alignment = 8;          // byte alignment of the storage, a power of two
  std::uint32_t access_tail_bytes = 0;  // bytes past the end of the storage the kernel may access
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;

  friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
};

namespace output_aliasing {

// The output gets its own storage.
struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};

// The output may reuse the storage of one of these inputs (in preference order) whose type
// equals the output type.
struct MayAliasInputs {
  std::vector<std::uint16_t> inputs;
  friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
};

}  // namespace output_aliasing

struct OutputAliasing : internal::VariantRecord<output_aliasing::Fresh, output_aliasing::MayAliasInputs> {
  using Fresh = output_aliasing::Fresh;
  using MayAliasInputs = output_aliasing::MayAliasInputs;

  using VariantRecord::VariantRecord;

  static OutputAliasing fresh() { return Fresh{}; }
  static OutputAliasing may_alias_inputs(std::vector<std::uint16_t> inputs) {
    return MayAliasInputs{std::move(inputs)};
  }

  // The inputs the output may alias, in preference order; empty for Fresh.
  const std::vector<std::uint16_t>& alias_candidates() const;

  friend bool operator==(const OutputAliasing&, const OutputAliasing&) = default;
};

// An operand of an operator's storage: its output or input `index`.
struct MemoryOperand {
  enum class Kind : std::uint8_t { Output, Input };
  Kind kind = Kind::Output;
  std::uint16_t index = 0;  // Input only; 0 for Output

  static constexpr MemoryOperand output() { return MemoryOperand{Kind::Output, 0}; }
  static constexpr MemoryOperand input(std::uint16_t index) { return MemoryOperand{Kind::Input, index}; }

  friend constexpr auto operator<=>(const MemoryOperand&, const MemoryOperand&) = default;
};

struct StorageRequirements {
  std::vector<OperandRequirement> inputs;  // one per operand, in operand order
  OperandRequirement output;
  OutputAliasing output_aliasing;
  // Groups of two or more different operands whose storage must not overlap.
  std::vector<std::vector<MemoryOperand>> distinct_elements;

  friend bool operator==(const StorageRequirements&, const StorageRequirements&) = default;
};

void debug_format(std::string& out, const OperandRequirement& requirement);
void debug_format(std::string& out, const OutputAliasing& aliasing);
void debug_format(std::string& out, const MemoryOperand& operand);
void debug_format(std::string& out, const StorageRequirements& requirements);

std::size_t hash_value(const OperandRequirement& requirement);
std::size_t hash_value(const OutputAliasing& aliasing);
std::size_t hash_value(const StorageRequirements& requirements);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::OperandRequirement> {
  std::size_t operator()(const txu_codegen::mid::operators::OperandRequirement& r) const noexcept {
    return txu_codegen::mid::operators::hash_value(r);
  }
};

template <>
struct std::hash<txu_codegen::mid::operators::OutputAliasing> {
  std::size_t operator()(const txu_codegen::mid::operators::OutputAliasing& a) const noexcept {
    return txu_codegen::mid::operators::hash_value(a);
  }
};

template <>
struct std::hash<txu_codegen::mid::operators::MemoryOperand> {
  std::size_t operator()(const txu_codegen::mid::operators::MemoryOperand& m) const noexcept {
    return (static_cast<std::size_t>(m.kind) << 16) | m.index;
  }
};

template <>
struct std::hash<txu_codegen::mid::operators::StorageRequirements> {
  std::size_t operator()(const txu_codegen::mid::operators::StorageRequirements& r) const noexcept {
    return txu_codegen::mid::operators::hash_value(r);
  }
};
