// Small fixtures shared by the exchange scheduling tests: the topology of the first tiles of the
// T1472 numbering, and a pending transfer from one source address.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange::testing {

inline txu_exchange::Topology first_tiles(std::uint16_t count) {
  std::vector<std::uint16_t> ids = txu_exchange::Topology::t1472().physical_ids();
  ids.resize(count);
  return txu_exchange::Topology::create(ids).value();
}

inline PendingTransfer transfer(std::uint16_t source,
                                std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                std::uint32_t words, std::uint32_t source_address) {
  PendingTransfer t;
  t.source = source;
  t.destinations = std::move(destinations);
  t.words = words;
  t.source_addresses = {source_address};
  t.refresh_source_elements();
  return t;
}

}  // namespace txu_codegen::exchange::testing
