// Straightforward conversion traffic: every destination group against every source group, transfers
// deduplicated in an ordered set.
#include "txu_codegen/estimate/traffic/internal/reference_conversion_traffic.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::traffic::internal {
namespace {

namespace layout = txu_codegen::mid::layout;

using zelvor::saturating_add;

// Distinct pieces with the ascending tiles holding each.
std::map<ShardPiece, std::vector<std::uint16_t>> group_by_piece(const std::vector<TilePiece>& pairs) {
  std::map<ShardPiece, std::vector<std::uint16_t>> groups;
  for (const TilePiece& pair : pairs) groups[pair.piece].push_back(pair.tile);
  for (auto& [piece, tiles] : groups) std::sort(tiles.begin(), tiles.end());
  return groups;
}

}  // namespace

std::optional<ConversionTraffic> reference_conversion_traffic(const graph::TensorShape& shape,
                                                              layout::Precision precision, const layout::Layout& from,
                                                              const layout::Layout& to) {
  auto source_shards = from.shard_extents(shape);
  if (!source_shards) return std::nullopt;
  auto target_shards = to.shard_extents(shape);
  if (!target_shards) return std::nullopt;
  // Each distinct piece appears once, with its tiles sorted ascending so that the binary_search
  // below can test whether a tile holds it and front() gives the lowest holder.
  const auto sources = group_by_piece(layout_extents(*source_shards));
  const auto targets = group_by_piece(layout_extents(*target_shards));

  ConversionTraffic traffic;
  // Keyed by (lowest source tile, intersected piece). A piece that several destination tiles fetch
  // remotely is counted once, so `transfers` and total_bytes measure distinct sends, not receives.
  std::set<std::pair<std::uint16_t, ShardPiece>> transfers;
  for (const auto& [destination, destination_tiles] : targets) {
    struct SourcePiece {
      ShardPiece piece;
      std::uint64_t bytes;
      const std::vector<std::uint16_t>* tiles;
    };
    std::vector<SourcePiece> pieces;
    for (const auto& [source, source_tiles] : sources) {
      // Pieces whose size() differs are never intersected with each other.
      if (source.size() != destination.size()) continue;
      if (auto common = intersect_ranges(destination, source)) {
        const std::uint64_t bytes = piece_bytes(*common, precision);
        pieces.push_back(SourcePiece{*std::move(common), bytes, &source_tiles});
      }
    }
    // Bytes the whole destination shard needs, summed over every overlapping source piece, local
    // or not.
    std::uint64_t destination_bytes = 0;
    for (const SourcePiece& piece : pieces) destination_bytes = saturating_add(destination_bytes, piece.bytes);
    traffic.max_destination_shard_bytes = std::max(traffic.max_destination_shard_bytes, destination_bytes);
    traffic.max_destination_pieces = std::max<std::uint64_t>(traffic.max_destination_pieces, pieces.size());

    // Every tile holding this destination piece is checked against every overlapping source piece,
    // so replicated destinations count their incoming traffic once per tile.
    for (std::uint16_t tile : destination_tiles) {
      std::uint64_t local_bytes = 0;
      std::uint64_t local_pieces = 0;
      std::uint64_t remote_bytes = 0;
      std::uint64_t remote_messages = 0;
      for (const SourcePiece& piece : pieces) {
        if (std::binary_search(piece.tiles->begin(), piece.tiles->end(), tile)) {
          local_bytes = saturating_add(local_bytes, piece.bytes);
          local_pieces = saturating_add(local_pieces, 1);
        } else {
          remote_bytes = saturating_add(remote_bytes, piece.bytes);
          remote_messages = saturating_add(remote_messages, 1);
          // The sender is always the lowest tile holding the source piece, even when other tiles
          // hold it too.
          transfers.emplace(piece.tiles->front(), piece.piece);
        }
      }
      add_endpoint(traffic.incoming, tile, remote_bytes, remote_messages);
      traffic.max_remote_bytes = std::max(traffic.max_remote_bytes, remote_bytes);
      traffic.max_remote_messages = std::max(traffic.max_remote_messages, remote_messages);
      traffic.max_local_bytes = std::max(traffic.max_local_bytes, local_bytes);
      traffic.max_local_pieces = std::max(traffic.max_local_pieces, local_pieces);
    }
  }

  traffic.transfers = transfers.size();
  // With an unchanged order, rows follow the number of pieces in the largest destination group.
  // Otherwise they follow the bytes that are not local, in 4-byte units rounded up. For example, a
  // 100-byte shard with 36 local bytes gives ceil(64 / 4) = 16. These are two separate maxima,
  // possibly from different tiles, and saturating_sub keeps the result from wrapping below zero.
  if (from.order == to.order) {
    traffic.destination_rows = traffic.max_destination_pieces;
  } else {
    traffic.destination_rows =
        zelvor::ceil_div(zelvor::saturating_sub(traffic.max_destination_shard_bytes, traffic.max_local_bytes), 4);
  }

  std::map<std::uint16_t, EndpointCounters> per_tile;
  std::map<std::uint16_t, EndpointCounters> per_pair;
  for (const auto& [tile, piece] : transfers) {
    const std::uint64_t bytes = piece_bytes(piece, precision);
    traffic.total_bytes = saturating_add(traffic.total_bytes, bytes);
    // Each distinct transfer is charged to its sending tile and to the pair tile / 2, so tiles 6
    // and 7 both add to pair 3.
    for (EndpointCounters* counters : {&per_tile[tile], &per_pair[static_cast<std::uint16_t>(tile / 2)]}) {
      counters->bytes = saturating_add(counters->bytes, bytes);
      counters->messages = saturating_add(counters->messages, 1);
    }
  }
  for (const auto& [tile, counters] : per_tile) {
    traffic.max_source_tile_bytes = std::max(traffic.max_source_tile_bytes, counters.bytes);
    traffic.max_source_tile_messages = std::max(traffic.max_source_tile_messages, counters.messages);
  }
  // Outgoing endpoints are recorded per pair, not per tile. Per-tile counters feed only the maxima
  // above.
  for (const auto& [pair, counters] : per_pair) {
    add_endpoint(traffic.outgoing, pair, counters.bytes, counters.messages);
    traffic.max_source_pair_bytes = std::max(traffic.max_source_pair_bytes, counters.bytes);
    traffic.max_source_pair_messages = std::max(traffic.max_source_pair_messages, counters.messages);
  }
  return traffic;
}

}  // namespace txu_codegen::estimate::traffic::internal
