/*
 * Checks each named Layout constructor by comparing its tiling, element order and memory class
 * with hand-built TensorTilings. It also covers shard extents of the transposed grids, tile counts
 * that do not fit in 16 bits, and stride counting in padded_shape. The remaining tests cover the
 * ordering and hashing of Layout, AxisTiling, TensorFormat and TensorType, the debug text forms,
 * and the f16 micro-panel exchange test between formats. The `entry` helper builds the
 * single-group entry form that the named constructors produce, so each expected tiling fits on a
 * few lines.
 */
#include "txu_codegen/mid/layout/tensor_layout.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {
namespace {

using Stride = std::optional<std::uint16_t>;

// Fills the aggregate in member order: padding_groups 1, block_size and padding_multiple both
// `block`, shard_padding_multiple 1. Only the axis, partition count, block, padding rule and
// stride vary between expected entries.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding, Stride stride) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, stride};
}

TEST(LayoutConstructors, AmpOutputGrid) {
  // The row-split special form ignores the column-major flag and equals amp_left's tiling.
  const Layout special = Layout::amp_output_grid(64, 8, 8, 1, true);
  // With 8 row partitions and 1 column partition, rows are cut into blocks of 1 under Reject
  // padding. Columns are zero-padded to a multiple of 64. Both entries keep the default stride.
  EXPECT_EQ(special.tiling, (TensorTiling{8,
                                          1,
                                          {entry(TensorAxis::from_end(2), 8, 1, Padding::Reject, std::nullopt),
                                           entry(TensorAxis::from_end(1), 1, 64, Padding::Zero, std::nullopt)}}));
  EXPECT_EQ(special.tiling, Layout::amp_left(64, 8).tiling);
  EXPECT_EQ(special.order, ElementOrder::amp(AmpOrder::Output));
  EXPECT_EQ(special.memory_class, MemoryClass::Txu21Interleaved);
  // The flag decides only how two split axes are numbered, so with a single split axis both flag
  // values give equal layouts.
  EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, false), special);

  const Layout column_major = Layout::amp_output_grid(64, 8, 4, 2, true);
  // Column-major numbering lists the column entry first with stride 4 (the row partition count)
  // and the row entry with stride 1. So tile = row part + 4 × column part; for example, row part 2
  // and column part 1 give tile 6, out of 4 × 2 = 8 tiles.
  EXPECT_EQ(column_major.tiling, (TensorTiling{8,
                                               1,
                                               {entry(TensorAxis::from_end(1), 2, 64, Padding::Zero, 4),
                                                entry(TensorAxis::from_end(2), 4, 1, Padding::Reject, 1)}}));
  const Layout row_major = Layout::amp_output_grid(64, 8, 4, 2, false);
  // Only the strides are checked here: with the flag false they become 1 then 2 (the column
  // partition count).
  EXPECT_EQ(row_major.tiling.axes[0].tile_stride, Stride(1));
  EXPECT_EQ(row_major.tiling.axes[1].tile_stride, Stride(2));

  const Layout left = Layout::amp_left_result_grid(64, 8, 4, 2, true);
  // The left-result grid differs from the output grid only in element order.
  EXPECT_EQ(left.tiling, column_major.tiling);
  EXPECT_EQ(left.order, ElementOrder::amp(AmpOrder::Left));
}

TEST(LayoutConstructors, TransposedGridsNumberTilesLikeTheirUntransposedForms) {
  const Layout output = Layout::amp_output_grid(32, 6, 3, 2, true);
  const Layout transposed = Layout::amp_transposed_output_grid(32, 6, 3, 2, true);
  EXPECT_EQ(transposed.order, ElementOrder::amp(AmpOrder::TransposedOutput));
  EXPECT_EQ(Layout::amp_transposed_left_result_grid(32, 6, 3, 2, true).order,
            ElementOrder::amp(AmpOrder::TransposedLeft));
  // The transposed matrix [columns, rows] gets the same tile for every (row, column) block.
  auto plain = output.shard_extents(graph::TensorShape{6, 64});
  // The shape is the transpose of [6, 64]. Six tiles are 3 row partitions × 2 column partitions.
  auto flipped = transposed.shard_extents(graph::TensorShape{64, 6});
  ASSERT_TRUE(plain && flipped);
  for (std::size_t tile = 0; tile < 6; ++tile) {
    const auto& a = (*plain)[tile].extents;
    const auto& b = (*flipped)[tile].extents;
    // Extents are indexed by dimension, so the row start of the plain tile must equal the
    // second-dimension start of the flipped tile, and the reverse.
    EXPECT_EQ(a[0].start, b[1].start);
    EXPECT_EQ(a[1].start, b[0].start);
  }
}

TEST(LayoutConstructors, OtherNamedLayouts) {
  const Layout key = Layout::attention_key(4, 2);
  // 4 heads on the third-from-last axis get stride 1, and 2 key-row partitions of block 64 get
  // stride 4. The last axis is not split but is zero-padded to 16. 8 tiles = 4 × 2.
  EXPECT_EQ(key.tiling, (TensorTiling{8,
                                      1,
                                      {entry(TensorAxis::from_end(3), 4, 1, Padding::Reject, 1),
                                       entry(TensorAxis::from_end(2), 2, 64, Padding::Zero, 4),
                                       entry(TensorAxis::from_end(1), 1, 16, Padding::Zero, std::nullopt)}}));
  EXPECT_EQ(key.order, ElementOrder::amp(AmpOrder::TransposedRight));
  // 300 × 300 = 90000 does not fit the 16-bit tile count, and the constructor stores 65535.
  EXPECT_EQ(Layout::attention_key(300, 300).tiling.tile_count, 65535);

  const Layout parallel = Layout::amp_left_parallel_grid(32, 12, 3, 2, 2);
  // 12 tiles = 3 row partitions × 2 replicas × 2 reduction partitions. By the default strides
  // (product starts at replicas 2), tile = replica + 2 × reduction part + 4 × row part.
  EXPECT_EQ(parallel.tiling, (TensorTiling{12,
                                           2,
                                           {entry(TensorAxis::from_end(1), 2, 32, Padding::Zero, std::nullopt),
                                            entry(TensorAxis::from_end(2), 3, 1, Padding::Reject, std::nullopt)}}));
  EXPECT_EQ(parallel.memory_class, MemoryClass::Txu21Standard);
  const Layout transposed_parallel = Layout::amp_transposed_left_parallel_grid(32, 12, 3, 2, 2);
  // The transposed form moves the reduction entry to the second-from-last axis and uses the
  // TransposedLeft order.
  EXPECT_EQ(transposed_parallel.tiling.axes[0].axis, TensorAxis::from_end(2));
  EXPECT_EQ(transposed_parallel.order, ElementOrder::amp(AmpOrder::TransposedLeft));

  const Layout matrix = Layout::block_major_matrix(64, 4);
  // Four column partitions of 64 have stride 1. Rows are not split but are zero-padded to a
  // multiple of 64.
  EXPECT_EQ(matrix.tiling, (TensorTiling{4,
                                         1,
                                         {entry(TensorAxis::from_end(1), 4, 64, Padding::Zero, 1),
                                          entry(TensorAxis::from_end(2), 1, 64, Padding::Zero, std::nullopt)}}));
  EXPECT_EQ(matrix.order, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));

  const Layout storage = Layout::block_major_matrix_storage(64, 32, 2, 3, 2, MemoryClass::Txu21Interleaved);
  // 12 tiles = 2 column partitions × 3 row partitions × 2 replicas. Columns have an explicit
  // stride 1. Rows take the default, which is 2 replicas × 2 column partitions = 4.
  EXPECT_EQ(storage.tiling, (TensorTiling{12,
                                          2,
                                          {entry(TensorAxis::from_end(1), 2, 32, Padding::Zero, 1),
                                           entry(TensorAxis::from_end(2), 3, 64, Padding::Zero, std::nullopt)}}));
  EXPECT_EQ(storage.memory_class, MemoryClass::Txu21Interleaved);
  const Layout transposed_storage =
      Layout::transposed_block_major_matrix_storage(64, 32, 2, 3, 2, MemoryClass::Txu21Standard);
  // The transposed storage form swaps the axes its two entries name.
  EXPECT_EQ(transposed_storage.tiling.axes[0].axis, TensorAxis::from_end(2));
  EXPECT_EQ(transposed_storage.tiling.axes[1].axis, TensorAxis::from_end(1));
  EXPECT_EQ(transposed_storage.order, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
}

TEST(LayoutConstructors, OverlongTileCounts) {
  const Layout attention = Layout::attention_output(300, 300);
  EXPECT_EQ(attention.tiling.tile_count, 65535);
  // padded_shape compares the stored count with the count the shape implies, so the value 65535
  // surfaces here as a mismatch against 90000.
  EXPECT_EQ(attention.padded_shape(graph::TensorShape{300, 300, 64}).error(),
            (LayoutError::TileCountMismatch{.declared = 65535, .implied = 90000}));

  const Layout storage = Layout::block_major_matrix_storage(64, 64, 256, 256, 1, MemoryClass::Txu21Standard);
  // 256 × 256 × 1 = 65536 does not fit in 16 bits and is stored as 0. Validation then reports an
  // empty tile group instead of a mismatch.
  EXPECT_EQ(storage.tiling.tile_count, 0);
  EXPECT_EQ(storage.padded_shape(graph::TensorShape{64, 64}).error(), LayoutError::EmptyTileGroup{});
}

TEST(LayoutConstructors, StorageGridNeedsExplicitCounting) {
  // Strides 1 and 4 with two replicas: not regular by the fast test, valid by counting.
  const Layout storage = Layout::block_major_matrix_storage(64, 64, 2, 2, 2, MemoryClass::Txu21Standard);
  // 8 tiles = 2 × 2 × 2. axis_strides gives [1, 4]: the first entry's explicit 1, then the default
  // 2 replicas × 2 partitions.
  EXPECT_EQ(storage.tiling.tile_count, 8);
  EXPECT_EQ(*storage.tiling.axis_strides(), (std::vector<std::uint32_t>{1, 4}));
  // Both logical extents are zero-padded up to the next multiple of 64: 100 → 128 and 70 → 128.
  EXPECT_EQ(storage.padded_shape(graph::TensorShape{100, 70}), (std::vector<std::uint32_t>{128, 128}));
  // A leading dimension that no entry names keeps its extent of 3.
  EXPECT_EQ(storage.padded_shape(graph::TensorShape{3, 128, 128}), (std::vector<std::uint32_t>{3, 128, 128}));
}

TEST(LayoutOrdering, OrderFirstThenTilingThenMemoryClass) {
  const Layout row_major_big{TensorTiling{64, 1, {}}, ElementOrder::row_major(), MemoryClass::Txu21Interleaved};
  const Layout block_small{TensorTiling{1, 1, {}}, ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)),
                           MemoryClass::Txu21Standard};
  const Layout amp_small{TensorTiling{1, 1, {}}, ElementOrder::amp(AmpOrder::Left), MemoryClass::Txu21Standard};
  // Order is compared first, so 64 tiles with the interleaved class still sort before a
  // block-major layout with 1 tile.
  EXPECT_LT(row_major_big, block_small);
  EXPECT_LT(block_small, amp_small);

  std::vector<ElementOrder> orders = {
      ElementOrder::row_major(),
      ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)),
      ElementOrder::block_major(BlockMajorOrder::matrix(16, 32)),
      ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)),
      ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16)),
      ElementOrder::amp(AmpOrder::Left),
      ElementOrder::amp(AmpOrder::TransposedLeft),
      ElementOrder::amp(AmpOrder::TransposedRight),
      ElementOrder::amp(AmpOrder::Output),
      ElementOrder::amp(AmpOrder::TransposedOutput),
  };
  // The expected order is row-major, then block-major (matrix by its block sizes, then
  // transposed), then the amp variants in the listed sequence.
  for (std::size_t i = 0; i + 1 < orders.size(); ++i) EXPECT_LT(orders[i], orders[i + 1]) << i;

  // Tiling: tile count, replicas, then the axes lexicographically (a prefix sorts first).
  const AxisTiling a = entry(TensorAxis::from_start(0), 2, 1, Padding::Reject, std::nullopt);
  auto with = [](TensorTiling tiling) { return Layout{std::move(tiling), ElementOrder::row_major(), {}}; };
  // Tile count outranks replicas and axes: 2 tiles sort before 4 even with more replicas.
  EXPECT_LT(with({2, 2, {a}}), with({4, 1, {}}));
  EXPECT_LT(with({2, 1, {a}}), with({2, 2, {}}));
  // A tiling whose axes are a prefix of another's sorts first.
  EXPECT_LT(with({2, 1, {a}}), with({2, 1, {a, a}}));
  std::vector<AxisTiling> entries = {
      entry(TensorAxis::from_start(1), 2, 1, Padding::Reject, std::nullopt),
      entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, std::nullopt),
      entry(TensorAxis::from_end(2), 1, 1, Padding::Reject, std::nullopt),
      entry(TensorAxis::linear(), 1, 1, Padding::Reject, std::nullopt),
  };
  // Axis comes first among entry fields, so from_start(1) with 2 partitions still precedes
  // from_end entries, and linear sorts last.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) EXPECT_LT(entries[i], entries[i + 1]) << i;
  // An absent stride sorts before any present one, even 0.
  EXPECT_LT(entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, std::nullopt),
            entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, 0));
  EXPECT_LT(entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, 1),
            entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, 2));
  // Padding is compared before the stride, so Reject with stride 5 precedes Zero with none.
  EXPECT_LT(entry(TensorAxis::from_end(1), 1, 1, Padding::Reject, 5),
            entry(TensorAxis::from_end(1), 1, 1, Padding::Zero, std::nullopt));
  // Memory class last.
  EXPECT_LT(with({2, 1, {a}}),
            (Layout{TensorTiling{2, 1, {a}}, ElementOrder::row_major(), MemoryClass::Txu21Interleaved}));
}

TEST(LayoutOrdering, HashAgreesWithEquality) {
  const std::vector<Layout> layouts = {
      Layout::amp_output_grid(64, 8, 4, 2, true),
      Layout::amp_output_grid(64, 8, 4, 2, false),
      Layout::amp_left(64, 8),
      Layout::amp_left_result_grid(64, 8, 8, 1, true),
      Layout::block_major_matrix(64, 8),
      Layout::attention_output(2, 4),
      Layout::attention_key(2, 4),
  };
  std::unordered_set<Layout> set(layouts.begin(), layouts.end());
  std::set<Layout> ordered(layouts.begin(), layouts.end());
  // The seven constructed layouts stay distinct under both hashing with equality and the ordering.
  EXPECT_EQ(set.size(), layouts.size());
  EXPECT_EQ(ordered.size(), layouts.size());
  for (const Layout& layout : layouts) {
    Layout copy = layout;
    // Equal layouts must hash equally, so a copy hashes like its source.
    EXPECT_EQ(std::hash<Layout>{}(copy), std::hash<Layout>{}(layout));
    EXPECT_TRUE(set.contains(copy));
  }
  const TensorFormat f8a{Precision::f8f143(2), layouts[0]};
  const TensorFormat f8b{Precision::f8f143(3), layouts[0]};
  EXPECT_NE(f8a, f8b);
  // Formats order by precision: f8f143 with scale exponent 2 sorts before exponent 3, and both
  // sort before f16.
  EXPECT_LT(f8a, f8b);
  EXPECT_LT(f8b, (TensorFormat{Precision::f16(), layouts[0]}));
  std::unordered_set<TensorType> types = {TensorType{{2, 3}, f8a}, TensorType{{2, 3}, f8a}, TensorType{{3, 2}, f8a}};
  // The two identical [2, 3] types collapse into one entry, and [3, 2] stays separate.
  EXPECT_EQ(types.size(), 2U);
}

TEST(LayoutDebugForms, Texts) {
  EXPECT_EQ(zelvor::debug_string(BlockMajorOrder::matrix(64, 16)), "Matrix { row_block: 64, column_block: 16 }");
  EXPECT_EQ(zelvor::debug_string(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))),
            "BlockMajor(TransposedMatrix { row_block: 64, column_block: 16 })");
  EXPECT_EQ(zelvor::debug_string(ElementOrder::amp(AmpOrder::TransposedRight)), "Amp(TransposedRight)");
  EXPECT_EQ(zelvor::debug_string(ElementOrder::row_major()), "RowMajor");
  EXPECT_EQ(zelvor::debug_string(TensorAxis::from_end(3)), "FromEnd(3)");
  EXPECT_EQ(zelvor::debug_string(TensorAxis::from_start(0)), "FromStart(0)");
  EXPECT_EQ(zelvor::debug_string(TensorAxis::linear()), "Linear");
  EXPECT_EQ(zelvor::debug_string(Precision::f8f143(-2)), "F8F143 { scale_exponent: -2 }");
  EXPECT_EQ(zelvor::debug_string(Precision::f32()), "F32");
  EXPECT_EQ(Precision::f8f143(0).name(), "f8f143");
  EXPECT_EQ(Precision::f16().name(), "f16");
  EXPECT_EQ(Precision::f32().element_size(), 4U);
  // An f32 element takes 4 bytes, and f8f143 groups 32 elements.
  EXPECT_EQ(Precision::f8f143(1).group_elements(), 32U);
  // The full text fixes the field order, prints an absent stride as None, and shows
  // padding_multiple equal to block_size.
  EXPECT_EQ(zelvor::debug_string(Layout::amp_left(64, 2)),
            "Layout { tiling: TensorTiling { tile_count: 2, replicas: 1, axes: [AxisTiling { axis: FromEnd(2), "
            "partitions: 2, padding_groups: 1, block_size: 1, padding_multiple: 1, shard_padding_multiple: 1, "
            "padding: Reject, tile_stride: None }, AxisTiling { axis: FromEnd(1), partitions: 1, padding_groups: 1, "
            "block_size: 64, padding_multiple: 64, shard_padding_multiple: 1, padding: Zero, tile_stride: None }] }, "
            "order: Amp(Left), memory_class: Txu21Standard }");
}

TEST(MicroPanelExchange, Directions) {
  auto format = [](Precision precision, ElementOrder order) {
    // Only precision and order vary between the formats built here; the tiling is left empty.
    return TensorFormat{precision, Layout{TensorTiling{}, order, MemoryClass::Txu21Standard}};
  };
  const TensorFormat matrix = format(Precision::f16(), ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  const TensorFormat other_blocks =
      format(Precision::f16(), ElementOrder::block_major(BlockMajorOrder::matrix(32, 48)));
  const TensorFormat transposed_left = format(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft));
  const TensorFormat left = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const TensorFormat right = format(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight));
  const TensorFormat transposed_matrix =
      format(Precision::f16(), ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
  const TensorFormat output = format(Precision::f16(), ElementOrder::amp(AmpOrder::Output));
  const TensorFormat row_major = format(Precision::f16(), ElementOrder::row_major());
  const TensorFormat matrix32 = format(Precision::f32(), ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));

  EXPECT_TRUE(matrix.supports_f16_micro_panel_exchange(transposed_left));
  // Differing block sizes (32 by 48 against 64 by 16) do not block the exchange.
  EXPECT_TRUE(other_blocks.supports_f16_micro_panel_exchange(matrix));
  EXPECT_TRUE(left.supports_f16_micro_panel_exchange(right));
  EXPECT_TRUE(transposed_matrix.supports_f16_micro_panel_exchange(left));
  // The test is directional: left can exchange with the transposed right, but not with a
  // block-major matrix, although a transposed matrix can exchange with left.
  EXPECT_FALSE(left.supports_f16_micro_panel_exchange(matrix));
  EXPECT_FALSE(output.supports_f16_micro_panel_exchange(output));
  EXPECT_FALSE(row_major.supports_f16_micro_panel_exchange(row_major));
  // An f32 operand on either side rules the exchange out.
  EXPECT_FALSE(matrix32.supports_f16_micro_panel_exchange(transposed_left));
  EXPECT_FALSE(transposed_left.supports_f16_micro_panel_exchange(matrix32));
}

}  // namespace
}  // namespace txu_codegen::mid::layout
