// Seeded random exchange phases of pending transfers for tests and benchmarks of scheduling:
// point-to-point, multicast and paired transfers between random tiles at random word-aligned
// addresses, and the receive configuration of such a phase.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange::testing {

// Per tile: how many destination entries name it, and the address of a lone single-destination
// receive.
inline ReceiveConfiguration receive_configuration_of(const std::vector<PendingTransfer>& transfers,
                                                     std::uint16_t tile_count) {
  ReceiveConfiguration configuration;
  configuration.receive_counts.assign(tile_count, 0);
  configuration.preset_addresses.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (const auto& destination : t.destinations) ++configuration.receive_counts[destination.first];
  }
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) continue;
    auto const [tile, address] = t.destinations.front();
    if (configuration.receive_counts[tile] == 1) configuration.preset_addresses[tile] = address;
  }
  return configuration;
}

// `count` transfers; `paired_percent` of them Paired64 to complete pairs. Addresses lie in the
// first `span_bytes` of standard memory from 0x60000 and of interleaved memory (0: all of them);
// a small span makes transfers meet in memory often.
inline std::vector<PendingTransfer> random_pending_phase(const txu_exchange::Topology& topology, std::size_t count,
                                                         std::uint32_t seed, std::uint32_t paired_percent = 15,
                                                         std::uint32_t span_bytes = 0) {
  std::mt19937 rng(seed);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  // A word-aligned address (8-byte aligned for paired items) with room for `words` words.
  auto const address = [&](std::uint32_t words, std::uint32_t unit = 4) {
    bool const interleaved = uniform(0, 1) == 1;
    std::uint32_t const low = interleaved ? 0x80000 : 0x60000;
    std::uint32_t const limit = interleaved ? 0xE0000 : 0x7F000;
    std::uint32_t const end = span_bytes == 0 ? limit : std::min(limit, low + span_bytes + 4 * words);
    std::uint32_t const high = end - 4 * words;
    return low + unit * uniform(0, (high - low) / unit);
  };
  std::vector<PendingTransfer> transfers;
  for (std::size_t attempts = 0; transfers.size() < count && attempts < 20 * count + 100; ++attempts) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(uniform(0, tiles - 1u));
    t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
    if (uniform(1, 100) <= paired_percent) {
      auto const partner = topology.paired_logical(t.source);
      if (!partner || *partner == t.source) continue;
      t.width = ExchangeItemWidth::Paired64;
      t.partner = *partner;
      t.words = 2 * uniform(64, 200);
      std::uint32_t const at = address(t.words, 8);
      std::uint32_t const pairs = uniform(1, 2);
      std::set<std::uint16_t> used = {t.source, *partner};
      bool ok = true;
      for (std::uint32_t p = 0; p < pairs && ok; ++p) {
        std::uint16_t const r = static_cast<std::uint16_t>(uniform(0, tiles - 1u));
        auto const other = topology.paired_logical(r);
        if (!other || *other == r || used.contains(r) || used.contains(*other)) {
          ok = false;
          break;
        }
        used.insert(r);
        used.insert(*other);
        t.destinations.emplace_back(r, at);
        t.destinations.emplace_back(*other, at);
      }
      if (!ok) continue;
    } else {
      t.words = uniform(1, 512);
      std::set<std::uint16_t> chosen;
      std::uint32_t const receivers = uniform(0, 2) == 0 ? uniform(2, 4) : 1;
      while (chosen.size() < std::min<std::uint32_t>(receivers, tiles - 1u)) {
        std::uint16_t const r = static_cast<std::uint16_t>(uniform(0, tiles - 1u));
        if (r != t.source) chosen.insert(r);
      }
      for (std::uint16_t const r : chosen) t.destinations.emplace_back(r, address(t.words));
    }
    // Only transfers whose rows the encoder can build.
    std::vector<std::uint16_t> receivers;
    for (const auto& destination : t.destinations) receivers.push_back(destination.first);
    bool const encodable = t.width == ExchangeItemWidth::Paired64
                               ? topology.paired_multicast(t.source, receivers, t.words / 2).has_value()
                               : topology.multicast(t.source, receivers, t.words, 0).has_value();
    if (!encodable) continue;
    t.source_addresses = {address(t.words, t.width == ExchangeItemWidth::Paired64 ? 8 : 4)};
    t.refresh_source_elements();
    transfers.push_back(std::move(t));
  }
  return transfers;
}

}  // namespace txu_codegen::exchange::testing
