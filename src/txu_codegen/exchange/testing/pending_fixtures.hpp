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

inline PendingTransfer transfer(std::uint16_t source, std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                std::uint32_t words, std::uint32_t source_address) {
  PendingTransfer t;
  t.source = source;
  t.destinations = std::move(destinations);
  t.words = words;
  t.source_addresses = {source_address};
  t.refresh_source_elements();
  return t;
}

// A phase of the first 16 tiles, found by a seeded search, whose unvalidated greedy schedule
// cannot be finished for SENDPICP alignment.
inline std::vector<PendingTransfer> alignment_retry_phase() {
  return {
      transfer(4, {{6, 0x612BC}, {8, 0x60EA0}, {11, 0x800F0}, {13, 0x60A30}}, 62, 0x61D84),
      transfer(7, {{0, 0x61B9C}}, 151, 0x80960),
      transfer(11, {{9, 0x60B5C}}, 38, 0x61640),
      transfer(1, {{9, 0x60844}}, 301, 0x6126C),
      transfer(5, {{12, 0x80164}}, 81, 0x60D94),
      transfer(10, {{0, 0x8031C}, {15, 0x605CC}}, 123, 0x61CC4),
  };
}

}  // namespace txu_codegen::exchange::testing
