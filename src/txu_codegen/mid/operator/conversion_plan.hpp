// A layout or precision conversion in a mid-level program: the source and target requirements and
// how the conversion is carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "txu_codegen/mid/operator/requirements.hpp"

namespace txu_codegen::mid::operators {

// LocalKernel: a change of precision by a kernel on each tile. DirectRetile: a change of tiling with
// the same element order, shards exchanged straight into the target tiling.
// StageLogicalThenTransform: a change of element order, staged in logical order and transformed
// locally.
enum class ConversionStrategy : std::uint8_t { LocalKernel, DirectRetile, StageLogicalThenTransform };

void debug_format(std::string& out, ConversionStrategy strategy);

struct ConversionPlan {
  OperandRequirement input;
  OperandRequirement output;
  ConversionStrategy strategy = ConversionStrategy::DirectRetile;

  friend bool operator==(const ConversionPlan&, const ConversionPlan&) = default;
};

void debug_format(std::string& out, const ConversionPlan& plan);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::ConversionPlan> {
  std::size_t operator()(const txu_codegen::mid::operators::ConversionPlan& plan) const noexcept;
};
