// A seeded exchange phase shaped like the operand exchange of a GEMM spread over every tile: the
// tiles form groups, every tile multicasts small chunks to all other tiles of its group, and
// every tile sends one large block to one tile of each group.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange::testing {

struct AllGatherShape {
  std::uint16_t tile_count = 1472;
  std::uint16_t group = 368;         // tiles per group; the multicasts reach group - 1 tiles
  std::uint32_t chunks = 4;          // multicasts per tile
  std::uint32_t chunk_words = 8;     // words per multicast
  std::uint32_t block_words = 2048;  // words of the large block (0: none)
  std::uint32_t seed = 0;            // 0: the regular layout; otherwise shuffled word counts
};

// Per tile: `chunks` multicasts of its chunks at 0x60000 + 0x20 k (0x62000 for odd tiles) to
// every other tile of its group, each landing at 0x64000 + k * group * 0x20 + rank * 0x20; then
// one block from 0x60080 to the tiles `tile / 4 + group * j` at 0x80000 + (tile % 4) * 0x2000.
// A nonzero seed draws the chunk and block word counts around the given ones.
inline std::vector<PendingTransfer> all_gather_phase(const AllGatherShape& shape) {
  std::mt19937 rng(shape.seed);
  auto const around = [&](std::uint32_t words) {
    if (shape.seed == 0 || words < 2) return words;
    return std::uniform_int_distribution<std::uint32_t>(words / 2, words)(rng);
  };
  std::vector<PendingTransfer> transfers;
  std::uint16_t const groups = static_cast<std::uint16_t>(shape.tile_count / shape.group);
  for (std::uint16_t source = 0; source < groups * shape.group; ++source) {
    std::uint16_t const first = static_cast<std::uint16_t>(source / shape.group * shape.group);
    std::uint32_t const rank = source - first;
    std::uint32_t const base = source % 2 == 0 ? 0x60000 : 0x62000;
    for (std::uint32_t k = 0; k < shape.chunks; ++k) {
      PendingTransfer t;
      t.source = source;
      t.words = around(shape.chunk_words);
      t.source_addresses = {base + 0x20 * k};
      std::uint32_t const address = 0x64000 + k * shape.group * 0x20 + rank * 0x20;
      for (std::uint16_t d = first; d < first + shape.group; ++d) {
        if (d != source) t.destinations.emplace_back(d, address);
      }
      t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
      t.refresh_source_elements();
      transfers.push_back(std::move(t));
    }
  }
  if (shape.block_words == 0) return transfers;
  for (std::uint16_t source = 0; source < groups * shape.group; ++source) {
    PendingTransfer t;
    t.source = source;
    t.words = around(shape.block_words);
    t.source_addresses = {0x60080};
    for (std::uint16_t g = 0; g < groups; ++g) {
      auto const d = static_cast<std::uint16_t>(source / 4 + g * shape.group);
      if (d != source && d < shape.tile_count) t.destinations.emplace_back(d, 0x80000 + (source % 4) * 0x2000);
    }
    if (t.destinations.empty()) continue;
    t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
    t.refresh_source_elements();
    transfers.push_back(std::move(t));
  }
  return transfers;
}

}  // namespace txu_codegen::exchange::testing
