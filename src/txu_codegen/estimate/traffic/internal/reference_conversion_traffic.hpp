// The conversion traffic computed pair by pair over all source and destination groups with ordered
// containers: slow, but a direct reading of the algorithm, kept to check the fast computation.
#pragma once

#include <optional>

#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"

namespace txu_codegen::estimate::traffic::internal {

std::optional<ConversionTraffic> reference_conversion_traffic(const graph::TensorShape& shape,
                                                              txu_codegen::mid::layout::Precision precision,
                                                              const txu_codegen::mid::layout::Layout& from,
                                                              const txu_codegen::mid::layout::Layout& to);

}  // namespace txu_codegen::estimate::traffic::internal
