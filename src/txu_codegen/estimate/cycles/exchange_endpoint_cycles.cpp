// Exchange cycles of endpoint traffic.
#include "txu_codegen/estimate/cycles/exchange_endpoint_cycles.hpp"

#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::cycles {

std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, std::uint64_t phases) {
  // Only the busiest endpoint is priced: 1,000 bytes over 2 phases gives 250 + 1,200 = 1,450
  // cycles.
  const std::uint64_t bytes = traffic.maximum_bytes();
  // Empty traffic is free, so no phase overhead is charged for it.
  if (phases == 0 || bytes == 0) return 0;
  return zelvor::saturating_add(zelvor::ceil_div(bytes, exchange_bytes_per_cycle),
                                zelvor::saturating_mul(exchange_phase_cycles, phases));
}

}  // namespace txu_codegen::estimate::cycles
