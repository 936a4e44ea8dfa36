// The TXU21 cost model: operator implementations, and the price of a layout conversion from the
// exchange of its largest endpoint, its local copies and its exchange-row descriptors.
#include <algorithm>
#include <optional>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"
#include "txu_codegen/mid/implementation/implement.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::cycles {

namespace layout = txu_codegen::mid::layout;
namespace operators = txu_codegen::mid::operators;

using zelvor::ceil_div;
using zelvor::saturating_add;
using zelvor::saturating_mul;

// Implementations are delegated unchanged to the mid-level implementation builder.
std::shared_ptr<const txu_codegen::mid::MidProgram> Txu21CostModel::implementation(
    const operators::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
    const layout::TensorType& output) const {
  return txu_codegen::mid::implementation::implement(plan, inputs, output);
}

RearrangementCost Txu21CostModel::rearrangement_cost(const graph::TensorShape& shape, layout::Precision precision,
                                                     operators::ConversionStrategy strategy, const layout::Layout& from,
                                                     const layout::Layout& to) const {
  // The staged strategy needs at least one row-major endpoint; blocked to amp order is rejected
  // here, while either endpoint being row-major passes.
  if (strategy == operators::ConversionStrategy::StageLogicalThenTransform && !from.order.is_row_major() &&
      !to.order.is_row_major()) {
    return RearrangementCost::unsupported();
  }
  const std::optional<traffic::ConversionTraffic> conversion = traffic::conversion_traffic(shape, precision, from, to);
  // No traffic means the layouts cannot describe the tensor, for example 4 rows over 3 tiles in
  // blocks of 3; the result is the unsupported figure.
  if (!conversion) return RearrangementCost::unsupported();

  const traffic::ExchangeEndpointTraffic endpoints = traffic::ExchangeEndpointTraffic::from_conversion(*conversion);
  const std::uint64_t largest_bytes = endpoints.maximum_bytes();
  const std::uint64_t largest_messages = endpoints.maximum_messages();
  // The exchange is priced from its busiest endpoint. In the 64-tile gather test, 504 received
  // bytes price at 504 / 4 + 600.
  const std::uint64_t exchange =
      largest_bytes == 0 ? 0 : saturating_add(ceil_div(largest_bytes, exchange_bytes_per_cycle), exchange_phase_cycles);

  std::uint64_t copies = 0;
  // A direct retile reads the local bytes once. Other strategies read the largest destination
  // shard twice, which in the equal-tiling tests is 16 bytes giving 2 versus 4 cycles, plus a
  // per-piece copy cost.
  if (strategy == operators::ConversionStrategy::DirectRetile) {
    copies = saturating_add(ceil_div(conversion->max_local_bytes, 8),
                            saturating_mul(local_copy_cycles, conversion->max_local_pieces));
  } else {
    copies = saturating_add(ceil_div(saturating_mul(2, conversion->max_destination_shard_bytes), 8),
                            saturating_mul(local_copy_cycles, conversion->max_destination_pieces));
  }

  std::uint64_t rows = 0;
  std::uint64_t phases = 0;
  // With an exchange there is at least one row and exactly one phase. Rows grow with the bytes per
  // row capacity and with the message count.
  if (conversion->transfers != 0 && largest_bytes != 0) {
    rows = std::max({ceil_div(largest_bytes, exchange_row_capacity_bytes), largest_messages, std::uint64_t{1}});
    phases = 1;
  }
  // Destination rows apply even without an exchange. That is why a purely local change of tiling
  // still pays for one row.
  rows = std::max(rows, conversion->destination_rows);

  std::uint64_t row_bytes = 0;
  // Equal tilings add no descriptor bytes. The 64-tile gather gives 64 rows and 1 phase, so 4 × (9
  // × 64 + 1) bytes.
  if (from.tiling != to.tiling) {
    // 9 words per row plus one per phase; at 2^62 words the byte count saturates.
    const std::uint64_t words = saturating_add(saturating_mul(9, rows), phases);
    row_bytes = words >= (std::uint64_t{1} << 62) ? zelvor::u64_max : 4 * words;
  }
  // Total cycles are the exchange plus the copies; the exchange part is also reported on its own.
  return RearrangementCost{saturating_add(exchange, copies), exchange, row_bytes};
}

}  // namespace txu_codegen::estimate::cycles
