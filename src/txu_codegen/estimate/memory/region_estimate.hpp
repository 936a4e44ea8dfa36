// The estimate of a region (a program's top level or a repeat body) as lowered so far: the region
// made into a program, resolved and analysed, with the resolved program's estimate block filled.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::memory {

struct RegionEstimate {
  // The resolved region program, its estimate block filled from the analysis.
  std::shared_ptr<const txu_codegen::mid::MidProgram> program;
  // The six memory figures of that estimate block.
  MemoryPeaks peaks;
};

// `region_inputs`: the values the region starts with; `operations`: its operations so far; `live`:
// the values still needed after them; `values`: every value those identifiers name; `multiplicity`
// is handed to the analysis. The program's outputs are `live` plus, for every operator in deferred
// form whose output is among them, the input its deferred output presents. Nothing when the region
// cannot be resolved or analysed.
std::optional<RegionEstimate> region_estimate(std::span<const txu_codegen::mid::MidValueId> region_inputs,
                                              std::span<const txu_codegen::mid::MidOperation> operations,
                                              std::span<const txu_codegen::mid::MidValueId> live,
                                              std::span<const txu_codegen::mid::MidValue> values,
                                              const analysis::ValueMultiplicity& multiplicity);

}  // namespace txu_codegen::estimate::memory
