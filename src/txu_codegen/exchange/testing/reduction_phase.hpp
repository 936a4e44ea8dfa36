// An exchange phase shaped like the partial-sum reduction of a GEMM split along its inner
// dimension: the tiles form groups, and every tile sends many short pieces to every other tile of
// its group, one after the other into consecutive receive addresses, none depending on another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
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

// One group of a reduction layout: every sender sends `per_pair` pieces to every receiver other
// than itself; a tile may be a receiver of several groups and a sender of one.
struct ReductionGroup {
  std::vector<std::uint16_t> receivers;  // in rank order
  std::vector<std::uint16_t> senders;    // in rank order
};

// A reduction phase of groups, pieces of `words` words except to the tiles of `short_receivers`,
// which receive pieces of `short_words`. Tile by tile, for every receiver of its group in rank
// order, `per_pair` pieces: piece k to receiver d reads 0x80000 + k * row + offset(d), a row
// holding one piece for each receiver of the group in rank order, and lands at
// 0x64000 + (slot * per_pair + k) * piece bytes, slot the sender's place among all the
// receiver's senders, group by group in rank order.
inline std::vector<PendingTransfer> grouped_reduction_phase(const std::vector<ReductionGroup>& groups,
                                                            std::uint32_t per_pair, std::uint32_t words,
                                                            const std::vector<std::uint16_t>& short_receivers,
                                                            std::uint32_t short_words) {
  auto const words_to = [&](std::uint16_t tile) {
    return std::ranges::find(short_receivers, tile) != short_receivers.end() ? short_words : words;
  };
  std::map<std::uint16_t, std::size_t> group_of;                             // the group a tile sends in
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> slot_of;  // (sender, receiver)
  std::map<std::uint16_t, std::uint32_t> next_slot;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint16_t const sender : groups[g].senders) group_of[sender] = g;
    for (std::uint16_t const receiver : groups[g].receivers) {
      for (std::uint16_t const sender : groups[g].senders) {
        if (sender != receiver) slot_of[{sender, receiver}] = next_slot[receiver]++;
      }
    }
  }
  std::vector<PendingTransfer> transfers;
  for (auto const& [source, g] : group_of) {
    const ReductionGroup& group = groups[g];
    std::map<std::uint16_t, std::uint32_t> offset;
    std::uint32_t row = 0;
    for (std::uint16_t const receiver : group.receivers) {
      offset[receiver] = row;
      row += 4 * words_to(receiver);
    }
    for (std::uint16_t const receiver : group.receivers) {
      if (receiver == source) continue;
      std::uint32_t const piece_words = words_to(receiver);
      std::uint32_t const slot = slot_of.at({source, receiver});
      for (std::uint32_t k = 0; k < per_pair; ++k) {
        PendingTransfer t;
        t.source = source;
        t.words = piece_words;
        t.source_addresses = {0x80000 + k * row + offset[receiver]};
        t.destinations = {{receiver, 0x64000 + (slot * per_pair + k) * 4 * piece_words}};
        t.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(transfers.size())};
        t.refresh_source_elements();
        transfers.push_back(std::move(t));
      }
    }
  }
  return transfers;
}

// The partial-sum reduction phase of the SigLIP MLP's second GEMM at 1472 tiles (1,172,736
// pieces): tiles 0 to 919 form groups of 23 tiles 8 apart, as in reduction_phase; tiles 920 to
// 1471 form 8 chains of 69 tiles 8 apart (chain k: 920 + k + 8r for r = 0 to 68) of three groups:
// the ranks 0 to 22 among themselves; the ranks 23 to 45 sending to the ranks 22 to 44 (so that
// rank 22 receives 1,620 pieces); the ranks 46 to 68 sending to the ranks 45 to 68. Pieces have
// 32 words, 16 into the ranks 22, 66, 67 and 68 of a chain. `per_pair` pieces go from a sender to
// each receiver (36 in the real phase).
inline std::vector<PendingTransfer> siglip_mlp_reduction_phase(std::uint32_t per_pair = 36) {
  std::vector<ReductionGroup> groups;
  std::vector<std::uint16_t> short_receivers;
  auto const tiles = [](std::uint32_t first, std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint16_t> out;
    for (std::uint32_t r = from; r <= to; ++r) out.push_back(static_cast<std::uint16_t>(first + 8 * r));
    return out;
  };
  for (std::uint32_t block = 0; block < 5; ++block) {
    for (std::uint32_t k = 0; k < 8; ++k)
      groups.push_back({tiles(block * 184 + k, 0, 22), tiles(block * 184 + k, 0, 22)});
  }
  for (std::uint32_t k = 0; k < 8; ++k) {
    std::uint32_t const first = 920 + k;
    groups.push_back({tiles(first, 0, 22), tiles(first, 0, 22)});
    groups.push_back({tiles(first, 22, 44), tiles(first, 23, 45)});
    groups.push_back({tiles(first, 45, 68), tiles(first, 46, 68)});
    for (std::uint32_t const r : {22u, 66u, 67u, 68u})
      short_receivers.push_back(static_cast<std::uint16_t>(first + 8 * r));
  }
  return grouped_reduction_phase(groups, per_pair, 32, short_receivers, 16);
}

}  // namespace txu_codegen::exchange::testing
