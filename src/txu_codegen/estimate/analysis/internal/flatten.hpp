// The flat operation list the analysis walks: repeat bodies first, with their iteration counts
// multiplied in, then the repeat itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::analysis::internal {

struct FlatEntry {
  const txu_codegen::mid::MidOperation* operation = nullptr;
  std::uint64_t multiplier = 1;  // how often the operation runs per program run
};

// Appends the operations with `multiplier`; a repeat's body comes first with multiplier x count
// (saturating), then the repeat with `multiplier`.
void flatten(std::span<const txu_codegen::mid::MidOperation> operations, std::uint64_t multiplier,
             std::vector<FlatEntry>& list);

}  // namespace txu_codegen::estimate::analysis::internal
