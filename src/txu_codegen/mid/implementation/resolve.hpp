// Resolution of a planned mid-level program into primitives, conversions and repeats: every
// operator replaced by the operations of its implementation program, piecewise conversions and
// deferred outputs that a region keeps to itself removed and their readers redirected.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::implementation {

// The resolved program: inputs, outputs, estimate block and tile count copied, the operations
// resolved, and the values they add appended. Nothing when some operator, at any depth, cannot be
// implemented for its resolved types.
std::optional<MidProgram> resolve(const MidProgram& program);

// The resolved operations of one region, in execution order; new values are appended to `values`.
// `region_outputs` are the values the region must deliver: conversions and deferred operators
// producing one of them are carried out. Nothing when some operator cannot be implemented (the
// values appended so far are then the caller's to drop).
std::optional<std::vector<MidOperation>> resolve_region(std::span<const MidOperation> operations,
                                                        std::vector<MidValue>& values,
                                                        std::span<const MidValueId> region_outputs);

}  // namespace txu_codegen::mid::implementation
