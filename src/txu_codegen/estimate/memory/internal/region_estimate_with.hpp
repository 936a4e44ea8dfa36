// The region estimate with the operator implementation passed in: `region_estimate` uses the real
// implementation builder, tests pass their own.
#pragma once

#include <optional>
#include <span>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/estimate/memory/region_estimate.hpp"
#include "txu_codegen/mid/implementation/internal/resolve_with.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::memory::internal {

// The program a region estimate resolves: the region's inputs as unnamed non-parameter inputs,
// copies of its values and operations, `live` plus the sources of live deferred outputs as its
// outputs, a zero estimate block and the largest tile count of the values' layouts (1 without
// values).
txu_codegen::mid::MidProgram region_program(std::span<const txu_codegen::mid::MidValueId> region_inputs,
                                            std::span<const txu_codegen::mid::MidOperation> operations,
                                            std::span<const txu_codegen::mid::MidValueId> live,
                                            std::span<const txu_codegen::mid::MidValue> values);

std::optional<RegionEstimate> region_estimate_with(
    std::span<const txu_codegen::mid::MidValueId> region_inputs,
    std::span<const txu_codegen::mid::MidOperation> operations, std::span<const txu_codegen::mid::MidValueId> live,
    std::span<const txu_codegen::mid::MidValue> values, const analysis::ValueMultiplicity& multiplicity,
    const txu_codegen::mid::implementation::internal::Implementer& implement);

}  // namespace txu_codegen::estimate::memory::internal
