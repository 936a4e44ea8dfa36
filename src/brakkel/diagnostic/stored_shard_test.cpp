#include "brakkel/diagnostic/stored_shard.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/storage/matrix_order.hpp"

namespace brakkel::diagnostic {
namespace {

namespace layout = txu_codegen::mid::layout;
using txu_codegen::low::graph::BlockValue;
using txu_codegen::low::graph::BlockValueId;

BlockValue block(layout::ElementOrder order, std::vector<layout::ShardExtent> extents) {
  BlockValue value;
  value.tensor.shape = txu_codegen::graph::TensorShape{2, 64, 32};
  value.tensor.format.precision = layout::Precision::f16();
  value.tensor.format.layout.order = order;
  value.extents = std::move(extents);
  value.id = BlockValueId{4};
  return value;
}

// A [2, 64, 32] tensor whose shard holds rows 0 to 49 of both batches, stored with 64 rows: every
// logical element lies where the storage order puts it, and no element of the padding rows is listed.
TEST(StoredShardElements, FollowTheShardsStorageOrder) {
  std::vector<layout::ShardExtent> const extents = {{0, 0, 2, 2}, {1, 0, 50, 64}, {2, 0, 32, 32}};
  txu_codegen::graph::TensorShape const shape{2, 64, 32};
  for (layout::AmpOrder const order : {layout::AmpOrder::Left, layout::AmpOrder::TransposedRight}) {
    BlockValue const storage = block(layout::ElementOrder::amp(order), extents);
    auto elements = stored_shard_elements(storage, extents, shape, layout::Precision::f16());
    ASSERT_TRUE(elements) << elements.error().message();
    ASSERT_EQ(elements->size(), 2U * 50 * 32);
    std::vector<int> seen(2 * 64 * 32, 0);
    for (ShardElement const& e : *elements) {
      std::uint32_t const a = static_cast<std::uint32_t>(e.index / (64 * 32));
      std::uint32_t const r = static_cast<std::uint32_t>(e.index / 32 % 64);
      std::uint32_t const c = static_cast<std::uint32_t>(e.index % 32);
      ASSERT_LT(r, 50U);
      // Left folds the batch into its rows; TransposedRight stores one matrix after the other.
      bool const left = order == layout::AmpOrder::Left;
      auto const index =
          left ? txu_codegen::storage::amp_matrix_index(order, layout::Precision::f16(), 128, 32, a * 64 + r, c)
               : txu_codegen::storage::amp_matrix_index(order, layout::Precision::f16(), 64, 32, r, c);
      ASSERT_TRUE(index);
      std::uint32_t const expected = left ? *index * 2 : (a * 64 * 32 + *index) * 2;
      ASSERT_EQ(e.offset, expected) << e.index;
      ++seen[e.index];
    }
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], (i / 32 % 64) < 50 ? 1 : 0) << i;
  }

  // Extents beyond the stored box are refused with the storage error's message.
  BlockValue const storage = block(layout::ElementOrder::row_major(), extents);
  std::vector<layout::ShardExtent> const outside = {{0, 0, 2, 2}, {1, 0, 70, 70}, {2, 0, 32, 32}};
  auto refused = stored_shard_elements(storage, outside, shape, layout::Precision::f16());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "view extents are not a valid subset of the shard");
}

}  // namespace
}  // namespace brakkel::diagnostic
