/*
 * Checks conversion_traffic against hand-traced small conversions, then against the pair-by-pair
 * reference computation on thousands of random layout pairs. Fixed layouts come from the testing
 * builders, and each fixed test traces tile pieces through to the expected per-endpoint lists and
 * maxima. RandomLayouts draws shapes and layouts from one seeded generator and keeps only layouts
 * whose shard extents resolve for the shape. One test also exercises the growing, saturating lists
 * of ExchangeEndpointTraffic directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"
#include "txu_codegen/estimate/traffic/internal/reference_conversion_traffic.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::traffic {
namespace {

using graph::TensorShape;
using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using testing::linear;
using testing::split;
using testing::tiled;
using testing::whole;

using Counters = std::vector<EndpointCounters>;

// Rows, respectively columns, of a matrix split in halves over tiles 0 and 1.
Layout row_halves() { return tiled(2, 1, {split(TensorAxis::from_start(0), 2)}); }
Layout column_halves() { return tiled(2, 1, {split(TensorAxis::from_start(1), 2)}); }

// Trace for 4x4 f16 at 2 bytes per element: each destination tile needs a 4x2 column half. It
// already holds the 2x2 quarter inside its source row half, which is 8 local bytes. The other 2x2
// quarter comes from the other tile as one 8-byte message. Both senders are tiles 0 and 1, so the
// single outgoing entry for pair 0 sums to 16 bytes in 2 messages, and each destination shard has
// 2 pieces totalling 16 bytes.
TEST(ConversionTraffic, RowHalvesToColumnHalves) {
  const std::optional<ConversionTraffic> traffic =
      conversion_traffic(TensorShape{4, 4}, Precision::f16(), row_halves(), column_halves());
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->incoming, (Counters{{8, 1}, {8, 1}}));
  EXPECT_EQ(traffic->outgoing, (Counters{{16, 2}}));
  EXPECT_EQ(traffic->transfers, 2);
  EXPECT_EQ(traffic->total_bytes, 16);
  EXPECT_EQ(traffic->max_source_tile_bytes, 8);
  EXPECT_EQ(traffic->max_source_tile_messages, 1);
  EXPECT_EQ(traffic->max_source_pair_bytes, 16);
  EXPECT_EQ(traffic->max_source_pair_messages, 2);
  EXPECT_EQ(traffic->max_destination_shard_bytes, 16);
  EXPECT_EQ(traffic->max_destination_pieces, 2);
  EXPECT_EQ(traffic->max_remote_bytes, 8);
  EXPECT_EQ(traffic->max_remote_messages, 1);
  EXPECT_EQ(traffic->max_local_bytes, 8);
  EXPECT_EQ(traffic->max_local_pieces, 1);
  EXPECT_EQ(traffic->destination_rows, 2);
}

TEST(ConversionTraffic, DestinationRowsCountReceivedWordsWhenTheOrderChanges) {
  const Layout blocked =
      tiled(2, 1, {split(TensorAxis::from_start(1), 2)}, ElementOrder::block_major(BlockMajorOrder::matrix(4, 16)));
  const std::optional<ConversionTraffic> traffic =
      conversion_traffic(TensorShape{4, 4}, Precision::f16(), row_halves(), blocked);
  ASSERT_TRUE(traffic);
  // (16 destination bytes - 8 local bytes) / 4 bytes per word.
  EXPECT_EQ(traffic->destination_rows, 2);
  // With f32 every byte count doubles: (32 destination bytes - 16 local bytes) / 4 bytes per word
  // gives 4.
  const std::optional<ConversionTraffic> f32 =
      conversion_traffic(TensorShape{4, 4}, Precision::f32(), row_halves(), blocked);
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->destination_rows, 4);
}

TEST(ConversionTraffic, ReplicasNeedingOneRemotePieceShareOneTransfer) {
  // Destination row halves in two replicas: tiles 0 and 1 hold rows [0, 2), tiles 2 and 3 rows [2, 4).
  const Layout replicated = tiled(4, 2, {split(TensorAxis::from_start(0), 2)});
  const std::optional<ConversionTraffic> traffic =
      conversion_traffic(TensorShape{4, 4}, Precision::f16(), row_halves(), replicated);
  ASSERT_TRUE(traffic);
  // Tile 0 already holds rows [0, 2) and receives nothing, and tile 1 gets rows [0, 2) from tile
  // 0. Tiles 2 and 3 both need rows [2, 4) from tile 1; that shared piece is one transfer, so 2
  // transfers of 16 bytes give 32 bytes, while incoming still charges 16 to each receiver.
  EXPECT_EQ(traffic->transfers, 2);
  EXPECT_EQ(traffic->total_bytes, 32);
  EXPECT_EQ(traffic->outgoing, (Counters{{32, 2}}));
  // Entry 0 is {0, 0} only because adding to higher indices grew the list.
  EXPECT_EQ(traffic->incoming, (Counters{{0, 0}, {16, 1}, {16, 1}, {16, 1}}));
  EXPECT_EQ(traffic->max_local_bytes, 16);
  EXPECT_EQ(traffic->max_remote_bytes, 16);
}

TEST(ConversionTraffic, LowestSourceReplicaSends) {
  // The source in two replicas: tiles 0 and 1 hold rows [0, 2), tiles 2 and 3 rows [2, 4); every
  // tile gathers the whole tensor.
  const Layout replicated = tiled(4, 2, {split(TensorAxis::from_start(0), 2)});
  const Layout gathered = tiled(4, 4, {});
  const std::optional<ConversionTraffic> gather =
      conversion_traffic(TensorShape{4, 4}, Precision::f16(), replicated, gathered);
  ASSERT_TRUE(gather);
  // Rows [0, 2) are sent by tile 0 only, rows [2, 4) by tile 2 only.
  EXPECT_EQ(gather->transfers, 2);
  // Tile 0 is pair 0 and tile 2 is pair 1, so each pair sends one 16-byte message even though
  // tiles 1 and 3 hold the same rows.
  EXPECT_EQ(gather->outgoing, (Counters{{16, 1}, {16, 1}}));
  EXPECT_EQ(gather->max_source_tile_messages, 1);
  EXPECT_EQ(gather->incoming, (Counters{{16, 1}, {16, 1}, {16, 1}, {16, 1}}));
}

TEST(ConversionTraffic, SendersOfOnePairShareTheirOutgoingEntry) {
  const Layout rows = tiled(8, 1, {split(TensorAxis::from_start(0), 8)});
  const std::optional<ConversionTraffic> traffic =
      conversion_traffic(TensorShape{8, 4}, Precision::f16(), rows, whole());
  ASSERT_TRUE(traffic);
  // Each row of 4 f16 elements is 8 bytes. The destination tile 0 already holds row 0, so pair 0
  // (tiles 0 and 1) sends only tile 1's row, while pairs 1 to 3 each send two rows; tile 0
  // receives the other 7 rows, 56 bytes.
  EXPECT_EQ(traffic->outgoing, (Counters{{8, 1}, {16, 2}, {16, 2}, {16, 2}}));
  EXPECT_EQ(traffic->incoming, (Counters{{56, 7}}));
  EXPECT_EQ(traffic->max_destination_pieces, 8);
  EXPECT_EQ(traffic->max_local_pieces, 1);
  EXPECT_EQ(traffic->destination_rows, 8);
  EXPECT_EQ(traffic->max_source_pair_bytes, 16);
}

TEST(ConversionTraffic, PaddingIsNotMoved) {
  // Columns [0, 48) and [48, 50) padded to 64 on the second tile.
  const Layout padded = tiled(2, 1, {split(TensorAxis::from_start(1), 2, 32, Padding::Zero)});
  const std::optional<ConversionTraffic> traffic =
      conversion_traffic(TensorShape{1, 50}, Precision::f32(), padded, whole(2));
  ASSERT_TRUE(traffic);
  // 200 is the 50 logical columns times 4 bytes; the padded columns up to 64 are not counted.
  EXPECT_EQ(traffic->total_bytes, 200);
  EXPECT_EQ(traffic->max_destination_shard_bytes, 200);
}

TEST(ConversionTraffic, LayoutThatDoesNotFitTheShapeGivesNothing) {
  const Layout three_rows = tiled(3, 1, {split(TensorAxis::from_start(0), 3, 3)});
  // A layout that gives no shard extents on either side makes the whole result empty.
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 4}, Precision::f16(), three_rows, row_halves()));
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 4}, Precision::f16(), row_halves(), three_rows));
}

TEST(ConversionTraffic, EndpointListsGrowAndSaturate) {
  ExchangeEndpointTraffic traffic;
  traffic.add_incoming(3, 0, 0);
  // An add of zero bytes and zero messages leaves the list empty rather than growing it.
  EXPECT_TRUE(traffic.incoming.empty());
  traffic.add_incoming(3, 10, 1);
  traffic.add_incoming(3, zelvor::u64_max, 1);
  traffic.add_outgoing(1, 0, 2);
  // Indices 0 to 2 are zero-filled; 10 plus u64_max saturates to u64_max, while messages reach 2.
  EXPECT_EQ(traffic.incoming, (Counters{{0, 0}, {0, 0}, {0, 0}, {zelvor::u64_max, 2}}));
  // A message-only add still counts: 0 bytes with 2 messages grows the outgoing list to index 1.
  EXPECT_EQ(traffic.outgoing, (Counters{{0, 0}, {0, 2}}));

  const std::optional<ConversionTraffic> conversion =
      conversion_traffic(TensorShape{4, 4}, Precision::f16(), row_halves(), column_halves());
  ASSERT_TRUE(conversion);
  const ExchangeEndpointTraffic copied = ExchangeEndpointTraffic::from_conversion(*conversion);
  EXPECT_EQ(copied.outgoing, conversion->outgoing);
  EXPECT_EQ(copied.incoming, conversion->incoming);
}

TEST(ConversionTraffic, IntersectRanges) {
  const ShardPiece a = {{0, 4}, {2, 6}};
  // Axis 0: [0, 4) meets [2, 8) in [2, 4); axis 1: [2, 6) meets [0, 3) in [2, 3).
  EXPECT_EQ(intersect_ranges(a, {{2, 8}, {0, 3}}), (ShardPiece{{2, 4}, {2, 3}}));
  // Axis 0 meets only in [4, 4), which is empty, so there is no intersection at all.
  EXPECT_EQ(intersect_ranges(a, {{4, 8}, {0, 8}}), std::nullopt);
  // Two rank-0 pieces intersect to an empty piece, not to nullopt.
  EXPECT_EQ(intersect_ranges({}, {}), ShardPiece{});
  // 3 x 4 = 12 elements times 4 bytes is 48.
  EXPECT_EQ(piece_bytes({{0, 3}, {1, 5}}, Precision::f32()), 48);
  // A rank-0 piece has one element (the empty product), so one 1-byte element gives 1.
  EXPECT_EQ(piece_bytes({}, Precision::f8f143(0)), 1);
}

// Random layouts over small shapes: tiled layouts with up to 4 replicas, padding, padding groups,
// shard padding and explicit strides in any digit order, and linear layouts. Only layouts that
// resolve are kept.
class RandomLayouts {
 public:
  explicit RandomLayouts(std::uint64_t seed) : random_(seed) {}

  // Reduces the 64-bit draw modulo n, so n must be nonzero. Every call advances the shared
  // generator, so changing the order or number of draws changes every later case.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

  // Ranks 0 to 3; now and then an empty dimension.
  TensorShape shape() {
    // Rank 0 to 3. Each dimension is 0 with chance 1 in 16, otherwise 1 to 12.
    std::vector<std::uint32_t> dims(below(4));
    for (std::uint32_t& d : dims) d = below(16) == 0 ? 0 : 1 + below(12);
    return TensorShape(dims);
  }

  std::optional<Layout> layout(const TensorShape& shape) {
    const ElementOrder orders[] = {ElementOrder::row_major(), ElementOrder::block_major(BlockMajorOrder::matrix(4, 16)),
                                   ElementOrder::amp(AmpOrder::Left)};
    const ElementOrder order = orders[below(3)];
    // One layout in five is linear; the rest are tiled.
    if (below(5) == 0) return kept(linear(static_cast<std::uint16_t>(1 + below(6)), 1 + below(4), order), shape);
    std::vector<AxisTiling> axes;
    // The tile count starts as the replica count, 1 to 4, and is multiplied by each split axis's
    // partition count, so the layout spans replicas x partitions tiles.
    std::uint32_t tiles = 1 + below(4);
    const std::uint16_t replicas = static_cast<std::uint16_t>(tiles);
    for (std::size_t d = 0; d < shape.rank(); ++d) {
      // About one axis in three is left unsplit.
      if (below(3) == 0) continue;
      AxisTiling entry =
          split(below(2) ? TensorAxis::from_start(static_cast<std::uint16_t>(d))
                         : TensorAxis::from_end(static_cast<std::uint16_t>(shape.rank() - d)),
                static_cast<std::uint16_t>(1 + below(4)), 1 + below(3), below(2) ? Padding::Zero : Padding::Reject);
      entry.padding_groups = below(4) == 0 ? 2 : 1;
      // With two padding groups, an odd partition count is replaced by 2, so the groups always
      // divide the partitions.
      if (entry.partitions % entry.padding_groups != 0) entry.partitions = 2;
      // The padding multiple is the block size or twice it.
      entry.padding_multiple = entry.block_size * (1 + below(2));
      entry.shard_padding_multiple = below(4) == 0 ? 2 : 1;
      tiles *= entry.partitions;
      axes.push_back(entry);
    }
    // Sometimes number the tiles with explicit strides in another digit order, the replica digit
    // included: the replicas of a piece then lie apart.
    if (below(3) == 0 && !axes.empty()) {
      std::vector<std::size_t> digits(axes.size() + 1);  // digit axes.size() is the replica digit
      std::iota(digits.begin(), digits.end(), std::size_t{0});
      std::shuffle(digits.begin(), digits.end(), random_);
      // The strides form a mixed-radix numbering in the shuffled digit order. For example,
      // partitions 2 and 3 with 2 replicas, in the order replica, axis 1, axis 0, give the replica
      // stride 1, axis 1 stride 2 and axis 0 stride 6, covering 12 tiles. The replica digit sets
      // no field; it only advances the stride.
      std::uint32_t stride = 1;
      for (std::size_t digit : digits) {
        if (digit == axes.size()) {
          stride *= replicas;
        } else {
          axes[digit].tile_stride = static_cast<std::uint16_t>(stride);
          stride *= axes[digit].partitions;
        }
      }
    }
    return kept(tiled(static_cast<std::uint16_t>(tiles), replicas, std::move(axes), order), shape);
  }

 private:
  // Discards a layout when shard_extents fails for the shape, so conversion_traffic is expected to
  // give a value for every kept pair.
  static std::optional<Layout> kept(Layout layout, const TensorShape& shape) {
    if (!layout.shard_extents(shape)) return std::nullopt;
    return layout;
  }

  std::mt19937_64 random_;
};

TEST(ConversionTraffic, EqualsThePairByPairComputationOnRandomLayouts) {
  // A fixed seed makes every run draw the same cases.
  RandomLayouts random(0x5eed'2105);
  const Precision precisions[] = {Precision::f8f143(1), Precision::f16(), Precision::f32()};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const TensorShape shape = random.shape();
    const std::optional<Layout> from = random.layout(shape);
    const std::optional<Layout> to = random.layout(shape);
    // Rounds where either layout did not resolve are skipped and not counted.
    if (!from || !to) continue;
    const Precision precision = precisions[random.below(3)];
    const std::optional<ConversionTraffic> fast = conversion_traffic(shape, precision, *from, *to);
    const std::optional<ConversionTraffic> reference =
        internal::reference_conversion_traffic(shape, precision, *from, *to);
    // Both layouts resolved, so an empty result is a failure here rather than a skip.
    ASSERT_TRUE(fast);
    // On a mismatch, prints the shape and both layouts so the case can be rebuilt.
    ASSERT_EQ(fast, reference) << zelvor::debug_string(shape) << "\nfrom " << zelvor::debug_string(*from) << "\nto "
                               << zelvor::debug_string(*to);
    ++compared;
  }
  // Fails if the filters discard so many rounds that the comparison covers too few cases.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace txu_codegen::estimate::traffic
