// Exchange phases: sets of logical tile-to-tile transfers that all tiles take part in together,
// and the rule that decides in which span order a transfer pairs its bytes.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/low/graph/shard_view.hpp"
#include "txu_codegen/low/graph/work_provenance.hpp"

namespace txu_codegen::low::graph {

struct LogicalExchange {
  ShardView source;                     // the bytes sent
  std::vector<ShardView> destinations;  // every receiver, ascending, without duplicates
  bool ordered = false;                 // pair bytes in physical span order whatever the element orders

  // Whether the transfer may pair its bytes in physical span order (false: logical span order):
  // when `ordered` is set, when it has no destinations, or when every destination's block value
  // has the source block value's element order. `values` is the graph's block-value table.
  bool span_order(std::span<const BlockValue> values) const;

  friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

void debug_format(std::string& out, const LogicalExchange& exchange);

struct ExchangePhase {
  std::vector<LogicalExchange> transfers;  // in append order
  WorkProvenance provenance;
  ExchangePhaseId id;  // equal to its index

  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

void debug_format(std::string& out, const ExchangePhase& phase);

}  // namespace txu_codegen::low::graph
