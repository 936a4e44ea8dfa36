// Debug form and hashing of deferred output and input plans.
#include "txu_codegen/mid/operator/deferred.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

// Gives the producer-side DeferredOutputPlan and the consumer-side DeferredInputPlan a debug form
// and a std::hash. Each debug form lists every field of its struct in declaration order. Each hash
// feeds the same fields to internal::hash_values, so plans that compare equal under the defaulted
// equality always hash alike. The field lists here have to be kept in step with the structs when a
// field is added.
void debug_format(std::string& out, const DeferredOutputPlan& plan) {
  zelvor::DebugStruct(out, "DeferredOutputPlan")
      .field("source_input", plan.source_input)
      .field("transform", plan.transform)
      .field("unfused_cycles", plan.unfused_cycles)
      .field("unfused_exchange_cycles", plan.unfused_exchange_cycles)
      .finish();
}

void debug_format(std::string& out, const DeferredInputPlan& plan) {
  zelvor::DebugStruct(out, "DeferredInputPlan")
      .field("transform", plan.transform)
      .field("deferred_value", plan.deferred_value)
      .field("source_value", plan.source_value)
      .finish();
}

}  // namespace txu_codegen::mid::operators

std::size_t std::hash<txu_codegen::mid::operators::DeferredOutputPlan>::operator()(
    const txu_codegen::mid::operators::DeferredOutputPlan& plan) const noexcept {
  return txu_codegen::internal::hash_values(plan.source_input, plan.transform, plan.unfused_cycles,
                                            plan.unfused_exchange_cycles);
}

std::size_t std::hash<txu_codegen::mid::operators::DeferredInputPlan>::operator()(
    const txu_codegen::mid::operators::DeferredInputPlan& plan) const noexcept {
  return txu_codegen::internal::hash_values(plan.transform, plan.deferred_value, plan.source_value);
}
