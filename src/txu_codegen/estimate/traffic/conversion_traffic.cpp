// Conversion traffic. Source pieces are indexed by their per-axis ranges, so every destination
// piece meets only the source pieces it overlaps instead of every source piece; the results equal
// those of the pair-by-pair computation (internal/reference_conversion_traffic.cpp).
#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::traffic {
namespace {

namespace layout = txu_codegen::mid::layout;

using zelvor::saturating_add;
using zelvor::saturating_mul;

// Half-open: a range with start >= end, a reversed one included, is empty.
bool range_empty(const PieceRange& range) { return range.start >= range.end; }

// Half-open overlap needs a shared element, so [0, 4) and [4, 8) do not overlap.
bool ranges_overlap(const PieceRange& a, const PieceRange& b) {
  return std::max(a.start, b.start) < std::min(a.end, b.end);
}

// The distinct pieces of one layout (all of the tensor's rank) with the ascending tiles holding
// each, in flat arrays.
class PieceGroups {
 public:
  // Collapses shards with equal pieces into groups. Each distinct piece is stored once in ranges_,
  // its holders sit consecutively in tiles_, and tile_begin_ gives each group's start plus a final
  // end. Shards tile 3 [0, 8), tile 1 [0, 8) and tile 2 [8, 16) give groups [0, 8) held by {1, 3}
  // and [8, 16) held by {2}, with tile_begin_ {0, 2, 3}.
  PieceGroups(const std::vector<layout::TileShard>& shards, std::size_t rank) : rank_(rank) {
    std::vector<PieceRange> flat;
    std::vector<std::uint16_t> shard_tiles;
    for (const layout::TileShard& shard : shards) {
      // Pieces of another rank never meet a piece of the tensor's rank.
      if (shard.extents.size() != rank) continue;
      for (const layout::ShardExtent& extent : shard.extents) flat.push_back({extent.start, extent.logical_end});
      shard_tiles.push_back(shard.tile);
    }
    const auto piece_of = [&](std::size_t i) { return std::span<const PieceRange>(flat.data() + i * rank, rank); };
    std::vector<std::size_t> order(shard_tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      auto pa = piece_of(a);
      auto pb = piece_of(b);
      // Sorting by piece, then by tile, puts equal pieces next to each other and their tiles in
      // ascending order, which holds() relies on.
      if (std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end())) return true;
      if (std::lexicographical_compare(pb.begin(), pb.end(), pa.begin(), pa.end())) return false;
      return shard_tiles[a] < shard_tiles[b];
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto piece = piece_of(order[i]);
      // A new group starts wherever the piece differs from the previous one.
      if (i == 0 || !std::equal(piece.begin(), piece.end(), piece_of(order[i - 1]).begin())) {
        tile_begin_.push_back(static_cast<std::uint32_t>(tiles_.size()));
        ranges_.insert(ranges_.end(), piece.begin(), piece.end());
      }
      tiles_.push_back(shard_tiles[order[i]]);
    }
    // The closing offset lets holders() treat the last group like the others. With no shards,
    // tile_begin_ is {0} and size() is 0.
    tile_begin_.push_back(static_cast<std::uint32_t>(tiles_.size()));
  }

  std::size_t size() const { return tile_begin_.size() - 1; }
  std::size_t rank() const { return rank_; }
  std::span<const PieceRange> piece(std::size_t group) const {
    return std::span<const PieceRange>(ranges_.data() + group * rank_, rank_);
  }
  std::span<const std::uint16_t> holders(std::size_t group) const {
    return std::span<const std::uint16_t>(tiles_.data() + tile_begin_[group],
                                          tile_begin_[group + 1] - tile_begin_[group]);
  }
  // A single holder is compared directly; otherwise a binary search runs over the group's
  // ascending tiles.
  bool holds(std::size_t group, std::uint16_t tile) const {
    auto tiles = holders(group);
    if (tiles.size() == 1) return tiles.front() == tile;
    return std::binary_search(tiles.begin(), tiles.end(), tile);
  }
  // 0 when no shard matches the rank; this sizes the per-sender counters.
  std::uint16_t largest_tile() const { return tiles_.empty() ? 0 : *std::max_element(tiles_.begin(), tiles_.end()); }

 private:
  std::size_t rank_;
  std::vector<PieceRange> ranges_;
  // Offsets into tiles_, one per group plus the end.
  std::vector<std::uint32_t> tile_begin_;
  std::vector<std::uint16_t> tiles_;
};

// Finds the source groups whose piece overlaps a given piece. Every axis keeps the sorted distinct
// ranges of the non-empty source pieces; a piece is the tuple of its range numbers. The ranges a
// destination overlaps are found per axis (by binary search where an axis's ranges are disjoint),
// and their combinations are looked up by tuple, unless the combinations outnumber a quarter of
// the source pieces, in which case testing every source piece is cheaper.
class SourceIndex {
 public:
  // Pieces with an empty axis cannot overlap anything, so they are left out of active_ and the
  // axis lists.
  explicit SourceIndex(const PieceGroups& sources) : sources_(sources), axes_(sources.rank()) {
    const std::size_t rank = sources.rank();
    for (std::size_t group = 0; group < sources.size(); ++group) {
      auto piece = sources.piece(group);
      if (std::any_of(piece.begin(), piece.end(), range_empty)) continue;
      active_.push_back(static_cast<std::uint32_t>(group));
      for (std::size_t a = 0; a < rank; ++a) axes_[a].ranges.push_back(piece[a]);
    }
    keyed_ = true;
    // Mixed-radix key: an axis's radix is the product of the distinct-range counts of the axes
    // before it. With 2 ranges on axis 0 and 3 on axis 1, the radices are 1 and 2, and range
    // numbers (1, 2) give key 1 + 2 x 2 = 5. If the product overflows, keying is off and every
    // lookup scans.
    std::uint64_t radix = 1;
    for (Axis& axis : axes_) {
      std::sort(axis.ranges.begin(), axis.ranges.end());
      axis.ranges.erase(std::unique(axis.ranges.begin(), axis.ranges.end()), axis.ranges.end());
      axis.disjoint = true;
      for (std::size_t i = 1; i < axis.ranges.size(); ++i) {
        // Disjoint means each sorted range ends at or before the next one starts; touching ranges
        // still count as disjoint.
        if (axis.ranges[i - 1].end > axis.ranges[i].start) axis.disjoint = false;
      }
      axis.radix = radix;
      std::uint64_t next = 0;
      if (__builtin_mul_overflow(radix, static_cast<std::uint64_t>(axis.ranges.size()), &next)) keyed_ = false;
      radix = next;
    }
    if (keyed_) {
      by_key_.reserve(active_.size());
      // Groups have distinct pieces, so their tuples, and therefore their keys, are distinct too.
      for (std::uint32_t group : active_) {
        auto piece = sources.piece(group);
        std::uint64_t key = 0;
        for (std::size_t a = 0; a < rank; ++a) {
          const Axis& axis = axes_[a];
          // The piece's range is in the list, so lower_bound lands on its exact number.
          const auto position = std::lower_bound(axis.ranges.begin(), axis.ranges.end(), piece[a]);
          key += static_cast<std::uint64_t>(position - axis.ranges.begin()) * axis.radix;
        }
        by_key_.emplace(key, group);
      }
    }
    // Scratch buffers kept between calls, so for_each_overlapping reuses their storage and cannot
    // be const.
    candidates_.resize(rank);
    odometer_.resize(rank);
  }

  // Calls `visit(group)` once for every source group whose piece overlaps `piece` on every axis.
  template <class Visit>
  void for_each_overlapping(std::span<const PieceRange> piece, Visit&& visit) {
    // An empty destination piece overlaps nothing.
    if (std::any_of(piece.begin(), piece.end(), range_empty)) return;
    const std::size_t rank = axes_.size();
    std::uint64_t combinations = 1;
    for (std::size_t a = 0; a < rank; ++a) {
      collect_candidates(a, piece[a]);
      // No candidate on one axis means no source overlaps on all axes.
      if (candidates_[a].empty()) return;
      combinations = saturating_mul(combinations, candidates_[a].size());
    }
    // Scans instead when keys are off or when four times the combinations exceed the active
    // pieces. For example, 30 combinations against 100 active pieces gives 120 > 100, so all 100
    // are tested directly.
    if (!keyed_ || saturating_mul(combinations, 4) > active_.size()) {
      for (std::uint32_t group : active_) {
        auto source = sources_.piece(group);
        bool overlaps = true;
        for (std::size_t a = 0; a < rank && overlaps; ++a) overlaps = ranges_overlap(source[a], piece[a]);
        if (overlaps) visit(group);
      }
      return;
    }
    // Counts through every combination of candidate range numbers, axis 0 fastest. A key found in
    // the map is a source piece that overlaps on every axis; a missing key is a combination no
    // source has.
    std::fill(odometer_.begin(), odometer_.end(), 0);
    while (true) {
      std::uint64_t key = 0;
      for (std::size_t a = 0; a < rank; ++a) key += candidates_[a][odometer_[a]] * axes_[a].radix;
      if (auto found = by_key_.find(key); found != by_key_.end()) visit(found->second);
      std::size_t a = 0;
      while (a < rank && ++odometer_[a] == candidates_[a].size()) odometer_[a++] = 0;
      if (a == rank) break;
    }
  }

 private:
  struct Axis {
    std::vector<PieceRange> ranges;  // sorted, distinct, non-empty
    bool disjoint = true;            // then the ends are sorted too
    std::uint64_t radix = 1;
  };

  // On a disjoint axis, two partition points bound the overlapping run: first is the first range
  // ending after range.start, and last is the first starting at or after range.end. With [0, 4),
  // [4, 8), [8, 12), the query [3, 9) gets all three and [4, 8) only the middle one. Otherwise
  // every range is tested.
  void collect_candidates(std::size_t a, const PieceRange& range) {
    const Axis& axis = axes_[a];
    std::vector<std::uint64_t>& out = candidates_[a];
    out.clear();
    if (axis.disjoint) {
      const auto first = std::partition_point(axis.ranges.begin(), axis.ranges.end(),
                                              [&](const PieceRange& r) { return r.end <= range.start; });
      const auto last =
          std::partition_point(first, axis.ranges.end(), [&](const PieceRange& r) { return r.start < range.end; });
      for (auto it = first; it != last; ++it) out.push_back(static_cast<std::uint64_t>(it - axis.ranges.begin()));
      return;
    }
    for (std::size_t i = 0; i < axis.ranges.size(); ++i) {
      if (ranges_overlap(axis.ranges[i], range)) out.push_back(i);
    }
  }

  // A reference, so the PieceGroups must outlive the index.
  const PieceGroups& sources_;
  std::vector<Axis> axes_;
  std::vector<std::uint32_t> active_;  // groups without an empty axis
  bool keyed_ = false;
  // Maps the key of a piece's range numbers to its group.
  std::unordered_map<std::uint64_t, std::uint32_t> by_key_;
  std::vector<std::vector<std::uint64_t>> candidates_;
  std::vector<std::size_t> odometer_;
};

// Only called on pieces that overlap on every axis, so each min minus max is positive. [0, 8) x
// [0, 32) against [4, 12) x [0, 32) in F16 gives 4 x 32 = 128 elements, or 256 bytes.
std::uint64_t overlap_bytes(std::span<const PieceRange> a, std::span<const PieceRange> b, std::uint64_t element_size) {
  std::uint64_t elements = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    elements = saturating_mul(elements, std::min(a[i].end, b[i].end) - std::max(a[i].start, b[i].start));
  }
  return saturating_mul(elements, element_size);
}

}  // namespace

// Unlike PieceGroups, keeps every shard in order, whatever its rank, with one piece per shard and
// duplicates kept.
std::vector<TilePiece> layout_extents(std::span<const layout::TileShard> shards) {
  std::vector<TilePiece> pairs;
  pairs.reserve(shards.size());
  for (const layout::TileShard& shard : shards) {
    TilePiece pair{shard.tile, {}};
    pair.piece.reserve(shard.extents.size());
    for (const layout::ShardExtent& extent : shard.extents) pair.piece.push_back({extent.start, extent.logical_end});
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Intersects axis by axis over the axes both pieces have. Any empty axis gives nothing, and two
// pieces with no axes give an empty piece.
std::optional<ShardPiece> intersect_ranges(const ShardPiece& a, const ShardPiece& b) {
  ShardPiece result;
  result.reserve(a.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    PieceRange range{std::max(a[i].start, b[i].start), std::min(a[i].end, b[i].end)};
    if (range_empty(range)) return std::nullopt;
    result.push_back(range);
  }
  return result;
}

// A piece with no axes counts as one element.
std::uint64_t piece_bytes(const ShardPiece& piece, layout::Precision precision) {
  std::uint64_t elements = 1;
  for (const PieceRange& range : piece) elements = saturating_mul(elements, range.end - range.start);
  return saturating_mul(elements, precision.element_size());
}

// Nothing when either layout cannot shard the shape. Each distinct destination piece collects the
// source pieces it overlaps. Then, for each tile holding it, a source counts as local if that tile
// holds it too and as remote otherwise.
std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape, layout::Precision precision,
                                                    const layout::Layout& from, const layout::Layout& to) {
  auto source_shards = from.shard_extents(shape);
  if (!source_shards) return std::nullopt;
  auto target_shards = to.shard_extents(shape);
  if (!target_shards) return std::nullopt;
  const PieceGroups sources(*source_shards, shape.rank());
  const PieceGroups targets(*target_shards, shape.rank());
  SourceIndex index(sources);
  const std::uint64_t element_size = precision.element_size();

  ConversionTraffic traffic;
  // Per sending tile, the bytes and messages of its distinct transfers.
  std::vector<EndpointCounters> sent(static_cast<std::size_t>(sources.largest_tile()) + 1);

  struct SourcePiece {
    std::uint32_t group;
    std::uint64_t bytes;
    bool remote;  // some destination tile lacks it, so it is transferred once
  };
  std::vector<SourcePiece> pieces;
  // Destinations are walked by distinct piece, so tiles holding the same piece share one pass.
  for (std::size_t destination = 0; destination < targets.size(); ++destination) {
    auto piece = targets.piece(destination);
    pieces.clear();
    index.for_each_overlapping(piece, [&](std::uint32_t group) {
      pieces.push_back(SourcePiece{group, overlap_bytes(piece, sources.piece(group), element_size), false});
    });
    std::uint64_t destination_bytes = 0;
    for (const SourcePiece& source : pieces) destination_bytes = saturating_add(destination_bytes, source.bytes);
    // The sum of the overlaps with source pieces, which are disjoint, is the part of the
    // destination piece that the sources cover.
    traffic.max_destination_shard_bytes = std::max(traffic.max_destination_shard_bytes, destination_bytes);
    traffic.max_destination_pieces = std::max<std::uint64_t>(traffic.max_destination_pieces, pieces.size());

    // The incoming counts and the local and remote maxima are per destination tile. A source is
    // remote for one tile even if another holder of the same piece has it.
    for (std::uint16_t tile : targets.holders(destination)) {
      std::uint64_t local_bytes = 0;
      std::uint64_t local_pieces = 0;
      std::uint64_t remote_bytes = 0;
      std::uint64_t remote_messages = 0;
      for (SourcePiece& source : pieces) {
        if (sources.holds(source.group, tile)) {
          local_bytes = saturating_add(local_bytes, source.bytes);
          ++local_pieces;
        } else {
          remote_bytes = saturating_add(remote_bytes, source.bytes);
          ++remote_messages;
          // The mark persists across holders: one tile lacking the source is enough to schedule
          // its transfer.
          source.remote = true;
        }
      }
      add_endpoint(traffic.incoming, tile, remote_bytes, remote_messages);
      traffic.max_remote_bytes = std::max(traffic.max_remote_bytes, remote_bytes);
      traffic.max_remote_messages = std::max(traffic.max_remote_messages, remote_messages);
      traffic.max_local_bytes = std::max(traffic.max_local_bytes, local_bytes);
      traffic.max_local_pieces = std::max(traffic.max_local_pieces, local_pieces);
    }

    // The non-empty pieces of one valid layout are disjoint, so the intersection of a source and a
    // destination piece arises from that pair only: each remote piece here is a distinct transfer.
    for (const SourcePiece& source : pieces) {
      if (!source.remote) continue;
      EndpointCounters& sender = sent[sources.holders(source.group).front()];
      sender.bytes = saturating_add(sender.bytes, source.bytes);
      ++sender.messages;
      traffic.total_bytes = saturating_add(traffic.total_bytes, source.bytes);
      ++traffic.transfers;
    }
  }

  // With the same element order, rows are the largest count of source pieces in one destination.
  // Otherwise they are the bytes not already local, in units of 4: 4,096 destination bytes with
  // 1,024 local give 768. The two maxima may come from different destinations, and the subtraction
  // floors at 0.
  traffic.destination_rows =
      from.order == to.order
          ? traffic.max_destination_pieces
          : zelvor::ceil_div(zelvor::saturating_sub(traffic.max_destination_shard_bytes, traffic.max_local_bytes), 4);

  // Sending tiles are paired by tile / 2: tiles 0 and 1 form pair 0, so 5 sending slots give 3
  // pairs, the last holding only tile 4.
  std::vector<EndpointCounters> pairs((sent.size() + 1) / 2);
  for (std::size_t tile = 0; tile < sent.size(); ++tile) {
    const EndpointCounters& counters = sent[tile];
    traffic.max_source_tile_bytes = std::max(traffic.max_source_tile_bytes, counters.bytes);
    traffic.max_source_tile_messages = std::max(traffic.max_source_tile_messages, counters.messages);
    EndpointCounters& pair = pairs[tile / 2];
    pair.bytes = saturating_add(pair.bytes, counters.bytes);
    pair.messages = saturating_add(pair.messages, counters.messages);
  }
  for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
    // Outgoing counts are keyed by pair index, not tile number, and add_endpoint is called for
    // every pair, including pairs that send nothing.
    add_endpoint(traffic.outgoing, static_cast<std::uint16_t>(pair), pairs[pair].bytes, pairs[pair].messages);
    traffic.max_source_pair_bytes = std::max(traffic.max_source_pair_bytes, pairs[pair].bytes);
    traffic.max_source_pair_messages = std::max(traffic.max_source_pair_messages, pairs[pair].messages);
  }
  return traffic;
}

void debug_format(std::string& out, const PieceRange& range) {
  zelvor::DebugStruct(out, "PieceRange").field("start", range.start).field("end", range.end).finish();
}

void debug_format(std::string& out, const TilePiece& piece) {
  zelvor::DebugStruct(out, "TilePiece").field("tile", piece.tile).field("piece", piece.piece).finish();
}

void debug_format(std::string& out, const ConversionTraffic& traffic) {
  zelvor::DebugStruct(out, "ConversionTraffic")
      .field("outgoing", traffic.outgoing)
      .field("incoming", traffic.incoming)
      .field("total_bytes", traffic.total_bytes)
      .field("max_source_tile_bytes", traffic.max_source_tile_bytes)
      .field("transfers", traffic.transfers)
      .field("max_source_tile_messages", traffic.max_source_tile_messages)
      .field("max_source_pair_bytes", traffic.max_source_pair_bytes)
      .field("max_source_pair_messages", traffic.max_source_pair_messages)
      .field("destination_rows", traffic.destination_rows)
      .field("max_destination_shard_bytes", traffic.max_destination_shard_bytes)
      .field("max_remote_bytes", traffic.max_remote_bytes)
      .field("max_remote_messages", traffic.max_remote_messages)
      .field("max_local_bytes", traffic.max_local_bytes)
      .field("max_destination_pieces", traffic.max_destination_pieces)
      .field("max_local_pieces", traffic.max_local_pieces)
      .finish();
}

}  // namespace txu_codegen::estimate::traffic
