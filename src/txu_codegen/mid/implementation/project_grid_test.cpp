#include <gtest/gtest.h>

#include <optional>

#include "txu_codegen/mid/implementation/project_grid.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::AxisTiling;
using layout::Padding;
using layout::TensorAxis;
using layout::TensorTiling;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;

AxisTiling carried(std::uint16_t axis, AxisTiling entry, std::uint16_t stride) {
  entry.axis = TensorAxis::from_start(axis);
  entry.tile_stride = stride;
  return entry;
}

TEST(ProjectGrid, KeepsOneAxisAlignsBatchesFromTheEndAndReplicatesTheRest) {
  const AxisTiling batch = split(TensorAxis::from_start(0), 2);
  const AxisTiling rows = split(TensorAxis::from_end(2), 4);
  const AxisTiling columns = split(TensorAxis::from_end(1), 2, 64, Padding::Zero);
  const layout::TensorType grid = typed({2, 64, 128}, tiled(16, 1, {batch, rows, columns}));

  // Rows kept as the operand's rows: the batch carried, the columns turned into 2 replicas.
  EXPECT_EQ(project_grid(grid, 3, 1, 1), (TensorTiling{16, 2, {carried(0, batch, 1), carried(1, rows, 2)}}));
  // A rank-2 operand has no batch axis: the batch becomes replication too.
  EXPECT_EQ(project_grid(grid, 2, 1, 0), (TensorTiling{16, 4, {carried(0, rows, 2)}}));
  // Columns kept as a rank-4 operand's axis 3: the batch aligns from the end at axis 1.
  EXPECT_EQ(project_grid(grid, 4, 2, 3), (TensorTiling{16, 4, {carried(1, batch, 1), carried(3, columns, 8)}}));
  // Keeping the batch axis carries nothing else.
  EXPECT_EQ(project_grid(grid, 3, 0, 0), (TensorTiling{16, 8, {carried(0, batch, 1)}}));
}

TEST(ProjectGrid, NothingOnUnresolvableEntriesAndSixteenBitOverflows) {
  const layout::TensorType bad_axis = typed({4, 4}, tiled(2, 1, {split(TensorAxis::from_end(3), 2)}));
  EXPECT_EQ(project_grid(bad_axis, 2, 0, 0), std::nullopt);
  // A batch of 300 partitions over 300 replicas: the row entry's stride is 300 x 300 = 90,000.
  const layout::TensorType wide =
      typed({300, 2, 2}, tiled(1, 300, {split(TensorAxis::from_start(0), 300), split(TensorAxis::from_start(1), 2)}));
  EXPECT_EQ(project_grid(wide, 3, 1, 1), std::nullopt);
  // Dropping the batch entry multiplies the replicas beyond 16 bits.
  EXPECT_EQ(project_grid(wide, 2, 1, 1), std::nullopt);
  // Keeping the batch and dropping the rows fits.
  EXPECT_EQ(project_grid(wide, 3, 0, 0),
            (TensorTiling{1, 600, {carried(0, split(TensorAxis::from_start(0), 300), 300)}}));
}

}  // namespace
}  // namespace txu_codegen::mid::implementation
