/*
 * Checks OperatorDispatch::gemm_partial_tensor against layouts built directly by the layout
 * factories. The `reduction` helper builds a parallel-reduction BlockedGemm with inner block 64,
 * two inner partitions, one result partition each way and streamed staging. It varies only the
 * orientation, the column block and the row x column grid. The tests cover the AMP-left case, the
 * pass-through for other dispatches, column alignment with matching and differing partition
 * counts, and the swapped orientation's transposed grids.
 */
#include <gtest/gtest.h>

#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::operators {
namespace {

using layout::AmpOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;

OperatorDispatch reduction(GemmOrientation orientation, std::uint32_t column_block, std::uint16_t rows,
                           std::uint16_t columns) {
  return OperatorDispatch::BlockedGemm{
      64, column_block, orientation,
      GemmDistribution::ParallelReduction{rows, columns, 2, 1, 1, ReductionStaging::Streamed}};
}

TEST(GemmPartialTensor, RowSplitPartialsOfAnAmpLeftOutput) {
  TensorType const output{{256, 64}, TensorFormat{Precision::f16(), Layout::amp_left(64, 4)}};
  TensorType const partial = reduction(GemmOrientation::Normal, 64, 4, 1).gemm_partial_tensor(output);
  Layout expected = Layout::amp_left(64, 4);
  // The expected partial is amp_left(64, 4) with only the memory class changed. The next check
  // shows this is exactly what amp_left_result_grid builds for a 4 x 1 grid.
  expected.memory_class = MemoryClass::Txu21Interleaved;
  EXPECT_EQ(partial, (TensorType{output.shape, TensorFormat{Precision::f16(), expected}}));
  EXPECT_EQ(partial.format.layout, Layout::amp_left_result_grid(64, 4, 4, 1, false));
}

TEST(GemmPartialTensor, OtherDispatchesKeepTheOutputType) {
  TensorType const output{{64, 64}, TensorFormat{Precision::f32(), Layout::amp_output_grid(64, 2, 1, 2, false)}};
  OperatorDispatch const stationary =
      OperatorDispatch::BlockedGemm{64, 64, GemmOrientation::Normal, GemmDistribution::OutputStationary{}};
  // A GEMM that is output stationary falls through to the unchanged output as well.
  EXPECT_EQ(stationary.gemm_partial_tensor(output), output);
  EXPECT_EQ(OperatorDispatch{OperatorDispatch::View{}}.gemm_partial_tensor(output), output);
}

TEST(GemmPartialTensor, ColumnEntryFollowsTheOutput) {
  // F32 output over a 2 x 2 grid whose column entry has 2 partitions, block 32, padding multiple 64
  // and shard padding multiple 16; the partials are split the same way.
  Layout output_layout = Layout::amp_output_grid(32, 4, 2, 2, false);
  // Entry 0 holds the column axis in this layout, and it is the entry the partials align with.
  output_layout.tiling.axes[0].padding_multiple = 64;
  output_layout.tiling.axes[0].shard_padding_multiple = 16;
  TensorType const output{{128, 128}, TensorFormat{Precision::f32(), output_layout}};
  TensorType const partial = reduction(GemmOrientation::Normal, 128, 2, 2).gemm_partial_tensor(output);
  const layout::AxisTiling& column = partial.format.layout.tiling.axes[0];
  EXPECT_EQ(column.axis, layout::TensorAxis::from_end(1));
  EXPECT_EQ(column.block_size, 32U);
  // These two come from the output because its column entry also has 2 partitions, matching the
  // reduction's column count of 2.
  EXPECT_EQ(column.padding_multiple, 64U);
  EXPECT_EQ(column.shard_padding_multiple, 16U);
  EXPECT_EQ(partial.format.layout.order, ElementOrder::amp(AmpOrder::Output));

  // With another column partition count only the block size follows.
  TensorType const wider = reduction(GemmOrientation::Normal, 128, 4, 1).gemm_partial_tensor(output);
  const layout::AxisTiling& single = wider.format.layout.tiling.axes[0];
  EXPECT_EQ(single.block_size, 32U);
  // With a 4 x 1 grid the column counts differ (2 against 1). Padding therefore falls back to the
  // copied block size of 32, and shard padding keeps the grid's own 1.
  EXPECT_EQ(single.padding_multiple, 32U);
  EXPECT_EQ(single.shard_padding_multiple, 1U);
}

TEST(GemmPartialTensor, SwappedOrientationUsesTransposedGrids) {
  TensorType const output{{64, 64},
                          TensorFormat{Precision::f16(), Layout::amp_transposed_left_result_grid(64, 2, 1, 2, false)}};
  TensorType const partial = reduction(GemmOrientation::Swapped, 64, 1, 2).gemm_partial_tensor(output);
  // An F16 transposed-left output selects the transposed-left result grid, which here equals the
  // output's own layout.
  EXPECT_EQ(partial.format.layout, Layout::amp_transposed_left_result_grid(64, 2, 1, 2, false));

  TensorType f32_output = output;
  f32_output.format = TensorFormat{Precision::f32(), Layout::amp_transposed_output_grid(64, 2, 1, 2, false)};
  // Any order other than TransposedLeft takes the transposed output grid.
  EXPECT_EQ(reduction(GemmOrientation::Swapped, 64, 1, 2).gemm_partial_tensor(f32_output).format.layout.order,
            ElementOrder::amp(AmpOrder::TransposedOutput));
}

}  // namespace
}  // namespace txu_codegen::mid::operators
