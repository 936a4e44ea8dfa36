// The span-order rule of logical exchanges and their debug forms.
#include "txu_codegen/low/graph/logical_exchange.hpp"

#include <cassert>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

// Reads element orders from the block-value table and compares the source's order with each
// destination's; the first mismatch returns false. With a row-major source and row-major then
// block-major destinations, the second destination returns false.
bool LogicalExchange::span_order(std::span<const BlockValue> values) const {
  assert(source.shard.index < values.size());
  // The flag overrides the orders, and with no destinations there is nothing to disagree with.
  if (ordered || destinations.empty()) return true;
  const mid::layout::ElementOrder& order = values[source.shard.index].tensor.format.layout.order;
  for (const ShardView& destination : destinations) {
    assert(destination.shard.index < values.size());
    // Orders compare as whole values, so block-major orders with different block sizes count as
    // different.
    if (values[destination.shard.index].tensor.format.layout.order != order) return false;
  }
  return true;
}

void debug_format(std::string& out, const LogicalExchange& exchange) {
  zelvor::DebugStruct(out, "LogicalExchange")
      .field("source", exchange.source)
      .field("destinations", exchange.destinations)
      .field("ordered", exchange.ordered)
      .finish();
}

void debug_format(std::string& out, const ExchangePhase& phase) {
  zelvor::DebugStruct(out, "ExchangePhase")
      .field("transfers", phase.transfers)
      .field("provenance", phase.provenance)
      .field("id", phase.id)
      .finish();
}

}  // namespace txu_codegen::low::graph
