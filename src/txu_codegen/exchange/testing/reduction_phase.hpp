// An exchange phase shaped like the partial-sum reduction of a GEMM split along its inner
// dimension: the tiles form groups, and every tile sends many short pieces to every other tile of
// its group, one after the other into consecutive receive addresses, none depending on another.
#pragma once

#include <cstdint>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange::testing {

struct ReductionShape {
  std::uint16_t tile_count = 1472;
  std::uint16_t stride = 8;     // a group's tiles lie this far apart
  std::uint16_t group = 23;     // tiles per group
  std::uint32_t per_pair = 36;  // pieces from each tile to each other tile of its group
  std::uint32_t words = 32;     // words per piece
};

// Blocks of stride * group consecutive tiles each hold `stride` groups, tile t in the group of
// t % stride at rank (t % block) / stride; tiles after the last whole block take no part. Tile by
// tile, for every other tile of its group in rank order, `per_pair` pieces: piece k of the sender
// of rank s to the receiver of rank d reads 0x80000 + (k * group + d) * bytes and lands at
// 0x60000 + (s * per_pair + k) * bytes, with bytes = 4 * words.
inline std::vector<PendingTransfer> reduction_phase(const ReductionShape& shape) {
  std::uint32_t const block = std::uint32_t{shape.stride} * shape.group;
  std::uint32_t const tiles = shape.tile_count / block * block;
  std::uint32_t const bytes = 4 * shape.words;
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t source = 0; source < tiles; ++source) {
    std::uint32_t const first = source / block * block + source % shape.stride;
    std::uint32_t const rank = source % block / shape.stride;
    for (std::uint32_t d = 0; d < shape.group; ++d) {
      if (d == rank) continue;
      auto const destination = static_cast<std::uint16_t>(first + d * shape.stride);
      for (std::uint32_t k = 0; k < shape.per_pair; ++k) {
        PendingTransfer t;
        t.source = static_cast<std::uint16_t>(source);
        t.words = shape.words;
        t.source_addresses = {0x80000 + (k * shape.group + d) * bytes};
        t.destinations = {{destination, 0x60000 + (rank * shape.per_pair + k) * bytes}};
        t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
        t.refresh_source_elements();
        transfers.push_back(std::move(t));
      }
    }
  }
  return transfers;
}

}  // namespace txu_codegen::exchange::testing
