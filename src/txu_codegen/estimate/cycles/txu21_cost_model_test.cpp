/*
 * Checks the TXU21 conversion prices on small 4 × 4 f16 tensors split across 2 tiles: totals,
 * their exchange part, descriptor bytes and the cases priced as unsupported. It also checks the
 * endpoint-cycle and largest-shard helpers that the pricing relies on.
 */
#include <gtest/gtest.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/estimate/tensor.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::cycles {
namespace {

using graph::TensorShape;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::operators::ConversionStrategy;
using testing::split;
using testing::tiled;

// Two tiles, each holding half of axis 0; `column_halves` below splits axis 1 instead.
Layout row_halves(ElementOrder order = ElementOrder::row_major()) {
  return tiled(2, 1, {split(TensorAxis::from_start(0), 2)}, order);
}
Layout column_halves(ElementOrder order = ElementOrder::row_major()) {
  return tiled(2, 1, {split(TensorAxis::from_start(1), 2)}, order);
}

static_assert(CostModel<Txu21CostModel>);

// A block-major order that differs from row-major, used to force an order change without a change
// of tiling.
const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(2, 16));

TEST(RearrangementCost, RowHalvesToColumnHalves) {
  const Txu21CostModel model;
  const TensorShape shape{4, 4};
  EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::DirectRetile, row_halves(),
                                     column_halves()),
            (RearrangementCost{893, 604, 76}));
  // Only the copy part differs from the direct retile (1184 − 893 = 291 cycles); the exchange and
  // row bytes are the same.
  EXPECT_EQ(
      model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::LocalKernel, row_halves(), column_halves()),
      (RearrangementCost{1184, 604, 76}));
}

TEST(RearrangementCost, EqualTilingsNeedNoExchangeRows) {
  const Txu21CostModel model;
  // Every piece stays on its tile: no exchange; the local copy of 16 bytes is priced.
  EXPECT_EQ(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::DirectRetile, row_halves(),
                                     row_halves(blocked)),
            (RearrangementCost{2 + 288, 0, 0}));
  // The staged strategy reads the 16-byte destination shard twice, giving 4 cycles instead of 2.
  EXPECT_EQ(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::StageLogicalThenTransform,
                                     row_halves(), row_halves(blocked)),
            (RearrangementCost{4 + 288, 0, 0}));
}

TEST(RearrangementCost, LocalConversionBetweenDifferentTilingsStillNeedsItsRows) {
  const Txu21CostModel model;
  // The same rows named from the other end: a different tiling, the same pieces on the same tiles.
  const Layout from_end = tiled(2, 1, {split(TensorAxis::from_end(2), 2)});
  // One row comes from the destination and there is no exchange phase, giving 4 × 9 × 1 bytes.
  EXPECT_EQ(
      model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::DirectRetile, row_halves(), from_end),
      (RearrangementCost{2 + 288, 0, 4 * 9 * 1}));
  // With an order change the rows count the words of the whole destination shard: 16 bytes, 4 words,
  // none of them received (everything is local) gives 0 rows.
  EXPECT_EQ(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::StageLogicalThenTransform,
                                     row_halves(), tiled(2, 1, {split(TensorAxis::from_end(2), 2)}, blocked)),
            (RearrangementCost{4 + 288, 0, 0}));
}

TEST(RearrangementCost, UnsupportedConversions) {
  const Txu21CostModel model;
  // Spelled out to check that `unsupported()` fills every field with 2^61 − 1.
  const RearrangementCost unsupported{(1ULL << 61) - 1, (1ULL << 61) - 1, (1ULL << 61) - 1};
  EXPECT_EQ(RearrangementCost::unsupported(), unsupported);
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  // Both endpoints are non-row-major, so the staged strategy is rejected.
  EXPECT_EQ(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::StageLogicalThenTransform,
                                     row_halves(blocked), column_halves(left)),
            unsupported);
  // Having either endpoint row-major is enough for the staged strategy to be priced.
  EXPECT_NE(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::StageLogicalThenTransform,
                                     row_halves(), column_halves(left)),
            unsupported);
  EXPECT_NE(model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::StageLogicalThenTransform,
                                     row_halves(blocked), column_halves()),
            unsupported);
  // Three tiles cannot hold 4 rows in blocks of 3.
  const Layout three_rows = tiled(3, 1, {split(TensorAxis::from_start(0), 3, 3)});
  EXPECT_EQ(
      model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::DirectRetile, three_rows, row_halves()),
      unsupported);
}

TEST(RearrangementCost, ManyMessagesNeedManyRows) {
  const Txu21CostModel model;
  // 64 rows on 64 tiles gathered on every tile: each piece is sent once (a pair sends 2 transfers of
  // 8 bytes), and every tile receives 63 pieces, 504 bytes.
  const Layout rows = tiled(64, 1, {split(TensorAxis::from_start(0), 64)});
  const Layout gathered = tiled(64, 64, {});
  const RearrangementCost cost =
      model.rearrangement_cost({64, 4}, Precision::f16(), ConversionStrategy::DirectRetile, rows, gathered);
  // 504 bytes at 4 per cycle, plus 600 for the single phase.
  EXPECT_EQ(cost.exchange_cycles, 504 / 4 + 600);
  // R = max(ceil(504 / 16592), 63 messages, 1, 64 destination pieces) = 64; F = 1.
  EXPECT_EQ(cost.exchange_row_bytes, 4 * (9 * 64 + 1));
  // The copy part is 1 cycle for the local bytes plus 288.
  EXPECT_EQ(cost.cycles, cost.exchange_cycles + 1 + 288);
}

TEST(ExchangeEndpointCycles, PhasesAndLargestEndpoint) {
  traffic::ExchangeEndpointTraffic traffic;
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 1), 0);
  traffic.add_incoming(5, 10, 1);
  // The figures match ceil(largest endpoint bytes / 4) plus 600 per phase: here 3 + 600. With 0
  // phases the result is 0 even when bytes are present.
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 1), 603);
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 0), 0);
  traffic.add_outgoing(0, 4000, 9);
  // The 4000-byte outgoing endpoint is now the largest: 1000 cycles plus 3 × 600.
  EXPECT_EQ(exchange_endpoint_cycles(traffic, 3), 1000 + 1800);
  EXPECT_EQ(exchange_endpoint_cycles(traffic, zelvor::u64_max), zelvor::u64_max);
}

TEST(MaximumShardBytes, LargestTileTimesElementSize) {
  const Layout thirds = tiled(3, 1, {split(TensorAxis::from_start(0), 3, 100)});
  // 1000 f32 elements of 4 bytes each give 4000; at 2950 elements the helper reports u64_max
  // instead of a size.
  EXPECT_EQ(tensor::maximum_shard_bytes(testing::typed({2900}, thirds, Precision::f32())), 4000);
  EXPECT_EQ(tensor::maximum_shard_bytes(testing::typed({2950}, thirds, Precision::f32())), zelvor::u64_max);
}

}  // namespace
}  // namespace txu_codegen::estimate::cycles
