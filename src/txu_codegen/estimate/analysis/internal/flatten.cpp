// Flattening of nested repeats.
#include "txu_codegen/estimate/analysis/internal/flatten.hpp"

#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::analysis::internal {

// Recursive: each nested repeat multiplies its count into the multiplier, so a body inside a
// count-3 repeat, inside a count-4 repeat, called with multiplier 1, gets 12.
void flatten(std::span<const txu_codegen::mid::MidOperation> operations, std::uint64_t multiplier,
             std::vector<FlatEntry>& list) {
  for (const txu_codegen::mid::MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<txu_codegen::mid::MidRepeat>()) {
      flatten(repeat->body.operations, zelvor::saturating_mul(multiplier, repeat->count), list);
    }
    // The stored pointer refers into `operations`, so the entries stay valid only while that
    // program lives.
    list.push_back(FlatEntry{&operation, multiplier});
  }
}

}  // namespace txu_codegen::estimate::analysis::internal
