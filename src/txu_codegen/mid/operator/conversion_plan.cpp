// Debug form and hashing of conversion plans.
#include "txu_codegen/mid/operator/conversion_plan.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

// Gives conversion plans a debug form and a hash. The strategy switch prints the enumerator's name
// for each of the three enumerators. A plan prints input, output and strategy as a struct, and the
// hash combines those same three fields. This matches the defaulted equality, so equal plans hash
// alike.
void debug_format(std::string& out, ConversionStrategy strategy) {
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      out += "LocalKernel";
      return;
    case ConversionStrategy::DirectRetile:
      out += "DirectRetile";
      return;
    case ConversionStrategy::StageLogicalThenTransform:
      out += "StageLogicalThenTransform";
      return;
  }
}

void debug_format(std::string& out, const ConversionPlan& plan) {
  zelvor::DebugStruct(out, "ConversionPlan")
      .field("input", plan.input)
      .field("output", plan.output)
      .field("strategy", plan.strategy)
      .finish();
}

}  // namespace txu_codegen::mid::operators

std::size_t std::hash<txu_codegen::mid::operators::ConversionPlan>::operator()(
    const txu_codegen::mid::operators::ConversionPlan& plan) const noexcept {
  return txu_codegen::internal::hash_values(plan.input, plan.output, plan.strategy);
}
