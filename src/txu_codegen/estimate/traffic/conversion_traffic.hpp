// The exchange traffic of converting a tensor from one layout to another: which shard pieces move
// between which tiles, and the per-endpoint and per-shard totals the cost model prices.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/estimate/traffic/exchange_endpoint_traffic.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"

namespace txu_codegen::estimate::traffic {

// A half-open element range [start, end) along one axis.
struct PieceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend auto operator<=>(const PieceRange&, const PieceRange&) = default;
};

// A box of a tensor: one range per axis.
using ShardPiece = std::vector<PieceRange>;

// One tile's piece of a layout.
struct TilePiece {
  std::uint16_t tile = 0;
  ShardPiece piece;
  friend auto operator<=>(const TilePiece&, const TilePiece&) = default;
};

struct ConversionTraffic {
  std::vector<EndpointCounters> outgoing;  // per sending tile pair (tile / 2)
  std::vector<EndpointCounters> incoming;  // per receiving tile
  std::uint64_t total_bytes = 0;           // bytes of all distinct transfers
  std::uint64_t max_source_tile_bytes = 0;
  std::uint64_t transfers = 0;  // distinct transfers
  std::uint64_t max_source_tile_messages = 0;
  std::uint64_t max_source_pair_bytes = 0;
  std::uint64_t max_source_pair_messages = 0;
  std::uint64_t destination_rows = 0;             // exchange rows of the most demanding destination shard
  std::uint64_t max_destination_shard_bytes = 0;  // all source pieces of one destination, local ones included
  std::uint64_t max_remote_bytes = 0;             // per destination tile
  std::uint64_t max_remote_messages = 0;
  std::uint64_t max_local_bytes = 0;  // bytes a destination tile already holds in a source shard
  std::uint64_t max_destination_pieces = 0;
  std::uint64_t max_local_pieces = 0;

  friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};

void debug_format(std::string& out, const PieceRange& range);
void debug_format(std::string& out, const TilePiece& piece);
void debug_format(std::string& out, const ConversionTraffic& traffic);

// The (tile, piece) pairs of per-tile shard lists: each axis's logical range [start, logical_end)
// (padding is not moved).
std::vector<TilePiece> layout_extents(std::span<const txu_codegen::mid::layout::TileShard> shards);

// The axis-by-axis intersection of two pieces of the same rank, or nothing as soon as one axis is
// empty.
std::optional<ShardPiece> intersect_ranges(const ShardPiece& a, const ShardPiece& b);

// Elements of a piece times the element size, saturating.
std::uint64_t piece_bytes(const ShardPiece& piece, txu_codegen::mid::layout::Precision precision);

// The traffic of converting a tensor of this shape and precision from layout `from` to layout
// `to`; nothing when either layout gives no shard extents for the shape. The lowest-numbered tile
// holding a source piece sends it, and a piece that several destination replicas need is sent once.
std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    txu_codegen::mid::layout::Precision precision,
                                                    const txu_codegen::mid::layout::Layout& from,
                                                    const txu_codegen::mid::layout::Layout& to);

}  // namespace txu_codegen::estimate::traffic
