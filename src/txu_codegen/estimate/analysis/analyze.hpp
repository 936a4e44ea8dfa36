// Cycle and tile-memory estimate of a mid-level program made of primitives, conversions and
// repeats: cycles with their exchange part, and the per-tile memory peaks by class over the
// program's storage classes and their lifetimes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/estimate/program/program_cycles.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::analysis {

// How many copies of a value's storage are needed at once; values not in the map count once.
using ValueMultiplicity = std::map<txu_codegen::mid::MidValueId, std::uint32_t>;

// The estimate of one tile, all tiles doing the same work on their own shards. Nothing when the
// program cannot be estimated: it holds an operator (it must be resolved first), an operation
// without output other than a repeat, an operand without local tensor, a window ending before its
// start or on an axis the operand lacks, an unresolvable contraction axis, a GEMM kernel with a
// zero block under a contraction, a reduction over an axis its input lacks, an empty sequence bound
// to a repeat argument, or a value whose size overflows. Everything else saturates.
std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> analyze(
    const txu_codegen::mid::MidProgram& program, const ValueMultiplicity& multiplicity);

}  // namespace txu_codegen::estimate::analysis
