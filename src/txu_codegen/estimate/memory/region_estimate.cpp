// The region estimate with the operator implementation builder.
#include "txu_codegen/estimate/memory/region_estimate.hpp"

#include "txu_codegen/estimate/memory/internal/region_estimate_with.hpp"
#include "txu_codegen/mid/implementation/implement.hpp"

namespace txu_codegen::estimate::memory {

// Builds each operator with the production builder. Assembling, resolving and analysing the region
// program all happen in region_estimate_with, which the tests call with a fake implementer
// instead.
std::optional<RegionEstimate> region_estimate(std::span<const txu_codegen::mid::MidValueId> region_inputs,
                                              std::span<const txu_codegen::mid::MidOperation> operations,
                                              std::span<const txu_codegen::mid::MidValueId> live,
                                              std::span<const txu_codegen::mid::MidValue> values,
                                              const analysis::ValueMultiplicity& multiplicity) {
  // The builder is passed as a plain function. If it cannot build an operator, as with a GeLU
  // dispatched as a view in the tests, the whole estimate is absent.
  return internal::region_estimate_with(region_inputs, operations, live, values, multiplicity,
                                        txu_codegen::mid::implementation::implement);
}

}  // namespace txu_codegen::estimate::memory
