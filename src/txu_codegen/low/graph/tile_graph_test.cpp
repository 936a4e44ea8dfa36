// Span order of logical exchanges, ShardView ordering and storage roots.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::low::graph {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using testing::extent;

// A whole 64 x 64 tensor on tile 0 with the given element order, stored as scratch so it borrows
// no storage; the values a case builds differ only in their order.
BlockValue block(std::uint32_t id, ElementOrder order) {
  return BlockValue{txu_codegen::testing::typed({64, 64}, txu_codegen::testing::whole(1, order)),
                    {extent(0, 0, 64), extent(1, 0, 64)},
                    BlockOrigin::scratch(),
                    BlockValueId{id},
                    0};
}

TEST(SpanOrder, FollowsFlagDestinationsAndElementOrders) {
  const ElementOrder row = ElementOrder::row_major();
  const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const ElementOrder blocked_wider = ElementOrder::block_major(BlockMajorOrder::matrix(16, 32));
  const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);
  const ElementOrder amp_output = ElementOrder::amp(AmpOrder::Output);
  struct Case {
    ElementOrder source;
    std::vector<ElementOrder> destinations;
    bool ordered;
    bool expected;
  };
  const Case cases[] = {
      {row, {blocked}, true, true},         // the flag wins over differing orders
      {row, {row, blocked}, false, false},  // one differing destination is enough
      {row, {}, false, true},               // no destinations
      {row, {row, row}, false, true},
      {blocked, {blocked}, false, true},
      {blocked, {blocked_wider}, false, false},  // block sizes are part of the order
      {amp_left, {amp_output}, false, false},
      {amp_left, {amp_left}, false, true},
  };
  // Each case rebuilds the table with the source at index 0 and its destinations at 1, 2, ..., so
  // every destination view's index matches its block value.
  for (const Case& c : cases) {
    std::vector<BlockValue> values{block(0, c.source)};
    LogicalExchange exchange{ShardView{BlockValueId{0}, values[0].extents}, {}, c.ordered};
    for (const ElementOrder& order : c.destinations) {
      const auto id = static_cast<std::uint32_t>(values.size());
      values.push_back(block(id, order));
      exchange.destinations.push_back(ShardView{BlockValueId{id}, values[id].extents});
    }
    // On failure the exchange's debug form shows which case went wrong.
    EXPECT_EQ(exchange.span_order(values), c.expected) << zelvor::debug_string(exchange);
  }
}

// Mixes shards and extent lists to check that the shard decides first and that an extent list
// sorts after its own prefix.
TEST(ShardView, OrdersByShardThenExtentsWithPrefixesFirst) {
  const ShardView shard3_late{BlockValueId{3}, {extent(0, 100, 200)}};
  const ShardView shard4_early{BlockValueId{4}, {extent(0, 0, 1)}};
  const ShardView prefix{BlockValueId{4}, {extent(0, 0, 1)}};
  const ShardView longer{BlockValueId{4}, {extent(0, 0, 1), extent(1, 0, 1)}};
  const ShardView narrower_logical{BlockValueId{4}, {extent(0, 0, 1, 2)}};
  std::vector<ShardView> views{longer, narrower_logical, shard4_early, shard3_late, prefix};
  std::sort(views.begin(), views.end());
  // shard3_late sorts first despite its larger extent because shard 3 < 4. shard4_early and prefix
  // are equal, so their relative order does not affect the comparison. The expected order also
  // requires extent(0, 0, 1, 2) to compare above extent(0, 0, 1).
  EXPECT_EQ(views, (std::vector<ShardView>{shard3_late, shard4_early, prefix, longer, narrower_logical}));
  // Pins the exact debug form: an empty extent list prints as [].
  EXPECT_EQ(zelvor::debug_string(ShardView{BlockValueId{7}, {}}), "ShardView { shard: BlockValueId(7), extents: [] }");
  EXPECT_EQ(zelvor::debug_string(ExchangePhaseId{7}), "ExchangePhaseId(7)");
}

// Builds the chain 2 to 1 to 0 through an in-place origin and a shared-storage origin, and gives 3
// a view-alias origin.
TEST(StorageRoot, FollowsSharedAndInPlaceOriginsOnly) {
  std::vector<BlockValue> values{block(0, ElementOrder::row_major()), block(1, ElementOrder::row_major()),
                                 block(2, ElementOrder::row_major()), block(3, ElementOrder::row_major())};
  values[1].origin = BlockOrigin::shared_storage(BlockValueId{0});
  values[2].origin = BlockOrigin::in_place(BlockValueId{1});
  // A view alias has no storage but is not a borrowing kind, so its root is itself.
  values[3].origin = BlockOrigin::view_alias();
  EXPECT_EQ(storage_root(values, BlockValueId{2}), BlockValueId{0});
  EXPECT_EQ(storage_root(values, BlockValueId{3}), BlockValueId{3});
  // The table-wide pass must agree with the per-id walk: indices 0 to 2 share root 0, and index 3
  // is its own root.
  EXPECT_EQ(storage_roots(values),
            (std::vector<BlockValueId>{BlockValueId{0}, BlockValueId{0}, BlockValueId{0}, BlockValueId{3}}));
}

}  // namespace
}  // namespace txu_codegen::low::graph
