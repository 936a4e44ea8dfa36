// The exchange cost model: cycles of exchange phases from their per-endpoint traffic.
#pragma once

#include <cstdint>

#include "txu_codegen/estimate/traffic/exchange_endpoint_traffic.hpp"

namespace txu_codegen::estimate::cycles {

// Bytes one exchange endpoint moves per cycle.
inline constexpr std::uint64_t exchange_bytes_per_cycle = 4;
// The fixed cost of one exchange phase.
inline constexpr std::uint64_t exchange_phase_cycles = 600;
// Bytes one exchange row carries (4,148 words).
inline constexpr std::uint64_t exchange_row_capacity_bytes = 16'592;
// The fixed cost of one tile-local copy (plus its byte rate).
inline constexpr std::uint64_t local_copy_cycles = 288;

// ceil(B / 4) + 600 x phases, with B the largest byte count of any endpoint; 0 without phases or
// bytes. Saturating.
std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, std::uint64_t phases);

}  // namespace txu_codegen::estimate::cycles
