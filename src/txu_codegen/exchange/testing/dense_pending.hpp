// Seeded dense exchange phases for tests and benchmarks of the greedy pass: every tile sends the
// same number of short transfers to random other tiles at addresses that overlap only once a
// tile's receive area is used up, so that nearly all transfers are ready at once and queue up
// behind their sender's port.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange::testing {

// `per_tile` transfers from each tile of 4 to 32 words, each to `fan_out` distinct receivers (a
// multicast from 2 on). Receives fill standard memory from 0x60000 and sends read interleaved
// memory from 0x80000, each tile's in turn, starting over at the area's start when it is full.
inline std::vector<PendingTransfer> dense_pending_phase(const txu_exchange::Topology& topology, std::size_t per_tile,
                                                        std::uint32_t fan_out, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  std::vector<std::uint32_t> next_receive(tiles, 0x60000);
  std::vector<std::uint32_t> next_send(tiles, 0x80000);
  auto const take = [](std::uint32_t& next, std::uint32_t low, std::uint32_t high, std::uint32_t words) {
    if (next + 4 * words > high) next = low;
    std::uint32_t const at = next;
    next += 4 * words;
    return at;
  };
  std::vector<PendingTransfer> transfers;
  for (std::size_t round = 0; round < per_tile; ++round) {
    for (std::uint16_t source = 0; source < tiles; ++source) {
      PendingTransfer t;
      t.source = source;
      t.words = uniform(4, 32);
      t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
      // Receivers the encoder can reach in one transfer.
      std::vector<std::uint16_t> receivers;
      for (int attempt = 0; attempt < 100 && receivers.empty(); ++attempt) {
        std::set<std::uint16_t> chosen;
        while (chosen.size() < std::min<std::uint32_t>(fan_out, tiles - 1u)) {
          auto const r = static_cast<std::uint16_t>(uniform(0, tiles - 1u));
          if (r != source) chosen.insert(r);
        }
        receivers.assign(chosen.begin(), chosen.end());
        if (!topology.multicast(source, receivers, t.words, 0)) receivers.clear();
      }
      if (receivers.empty()) continue;
      for (std::uint16_t const r : receivers)
        t.destinations.emplace_back(r, take(next_receive[r], 0x60000, 0x7F000, t.words));
      t.source_addresses = {take(next_send[source], 0x80000, 0xE0000, t.words)};
      t.refresh_source_elements();
      transfers.push_back(std::move(t));
    }
  }
  return transfers;
}

}  // namespace txu_codegen::exchange::testing
