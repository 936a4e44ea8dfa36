/*
 * Tests pin the matrix_order index formulas to hand-worked values. They check which error each
 * rejected shape or position gives, and the text of every error message. On a grid of precisions,
 * shapes and orders they check that each index function is a bijection onto [0, rows x columns)
 * and that its coordinate function inverts it. The expected values imply a group of 16 elements
 * for f16, 8 for f32 and 32 for f8f143(0).
 */
#include "txu_codegen/storage/matrix_order.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/testing/debug_print.hpp"

namespace txu_codegen::storage {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::Precision;

TEST(MatrixOrder, WorkedExamples) {
  // Amp(Left) f16 2 x 32: panel 1 (columns 16..31) starts at 16 x 2.
  EXPECT_EQ(*amp_matrix_index(AmpOrder::Left, Precision::f16(), 2, 32, 1, 17), 49U);
  // BlockMajor(Matrix) 64 x 16 blocks, f16, 64 x 32 matrix.
  EXPECT_EQ(*block_major_matrix_index(BlockMajorOrder::matrix(64, 16), Precision::f16(), 64, 32, 17, 3), 305U);
  // Feeding 305 back through the coordinate function returns the position that produced it.
  EXPECT_EQ(*block_major_matrix_coordinates(BlockMajorOrder::matrix(64, 16), Precision::f16(), 64, 32, 305),
            (MatrixPosition{17, 3}));
  // Transposed: the Matrix index of (column, row) in the transposed matrix.
  EXPECT_EQ(*block_major_matrix_index(BlockMajorOrder::transposed_matrix(64, 16), Precision::f16(), 32, 64, 3, 17),
            305U);
  // Output panels permute the columns: pairs stay adjacent.
  std::vector<std::uint32_t> slots;
  // With one row of 16 f32 columns each index is just permute(c), so slots lists each column's
  // slot.
  for (std::uint32_t c = 0; c < 16; ++c)
    slots.push_back(*amp_matrix_index(AmpOrder::Output, Precision::f32(), 1, 16, 0, c));
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15}));
  // TransposedRight: tiles of 16 rows x one group of columns, row-major inside.
  EXPECT_EQ(*amp_matrix_index(AmpOrder::TransposedRight, Precision::f32(), 32, 16, 17, 9), (1U * 2 + 1) * 128 + 8 + 1);
  // Row 33 lies in the second 32-row panel of 3 * 32 elements; column 2 adds 2 * 32 and row 33 %
  // 32 adds 1.
  EXPECT_EQ(*amp_matrix_index(AmpOrder::TransposedLeft, Precision::f8f143(0), 64, 3, 33, 2),
            1U * (3 * 32) + 2 * 32 + 1);
  // Row 18 is in the second 16-row panel of 3 * 16 = 48 elements. Column 1 adds 16, and row 2
  // lands in slot permute(2) = 4.
  EXPECT_EQ(*amp_matrix_index(AmpOrder::TransposedOutput, Precision::f16(), 32, 3, 18, 1), 1U * 48 + 16 + 4);
}

// The error side of a coordinate result, in the form of an index result.
std::expected<std::uint32_t, StorageError> row_of(std::expected<MatrixPosition, StorageError> position) {
  if (!position) return std::unexpected(position.error());
  return position->first;
}

// One rejected call: a label for failure output, the call's result and the error it must give.
struct ErrorCase {
  const char* name;
  std::expected<std::uint32_t, StorageError> result;
  StorageError expected;
};

TEST(MatrixOrder, Errors) {
  const Precision f16 = Precision::f16();
  const BlockMajorOrder matrix = BlockMajorOrder::matrix(32, 16);
  const BlockMajorOrder transposed = BlockMajorOrder::transposed_matrix(32, 16);
  // Each case breaks one rule at f16's group of 16. "left" has 8 columns, not a multiple of 16.
  // "transposed block" swaps to a 16 x 32 matrix whose 16 rows do not fill a 32-row block. 2^28
  // rows times 16 reaches 2^32, just past 32 bits, even for index 5. 512 = 32 * 16 is one past the
  // last index.
  const std::vector<ErrorCase> cases = {
      {"right rows", amp_matrix_index(AmpOrder::TransposedRight, f16, 8, 16, 0, 0), StorageError::InvalidView{}},
      {"right columns", amp_matrix_index(AmpOrder::TransposedRight, f16, 16, 8, 0, 0), StorageError::InvalidView{}},
      {"left", amp_matrix_index(AmpOrder::Left, f16, 4, 8, 0, 0), StorageError::AmpBlock{AmpOrder::Left}},
      {"transposed left", amp_matrix_index(AmpOrder::TransposedLeft, f16, 8, 4, 0, 0),
       StorageError::AmpBlock{AmpOrder::Left}},
      {"output", amp_matrix_index(AmpOrder::Output, f16, 4, 8, 0, 0), StorageError::AmpBlock{AmpOrder::Output}},
      {"transposed output", amp_matrix_index(AmpOrder::TransposedOutput, f16, 8, 4, 0, 0),
       StorageError::AmpBlock{AmpOrder::Output}},
      {"amp outside", amp_matrix_index(AmpOrder::Left, f16, 4, 16, 4, 0), StorageError::InvalidView{}},
      {"amp outside column", amp_matrix_index(AmpOrder::Output, f16, 4, 16, 0, 16), StorageError::InvalidView{}},
      {"amp overflow", amp_matrix_index(AmpOrder::Left, f16, 0x10000000U, 32, 0, 16), StorageError::Overflow{}},
      {"block rows", block_major_matrix_index(matrix, f16, 48, 16, 0, 0), StorageError::BlockMajorBlock{matrix}},
      {"block columns", block_major_matrix_index(matrix, f16, 32, 8, 0, 0), StorageError::BlockMajorBlock{matrix}},
      {"block panel", block_major_matrix_index(BlockMajorOrder::matrix(8, 16), f16, 8, 16, 0, 0),
       StorageError::BlockMajorBlock{BlockMajorOrder::matrix(8, 16)}},
      {"zero block", block_major_matrix_index(BlockMajorOrder::matrix(32, 0), f16, 32, 16, 0, 0),
       StorageError::BlockMajorBlock{BlockMajorOrder::matrix(32, 0)}},
      {"block outside", block_major_matrix_index(matrix, f16, 32, 16, 32, 0), StorageError::BlockMajorBlock{matrix}},
      {"transposed block", block_major_matrix_index(transposed, f16, 32, 16, 0, 0),
       StorageError::BlockMajorBlock{transposed}},
      {"coordinates outside", row_of(amp_matrix_coordinates(AmpOrder::Left, f16, 1, 16, 16)),
       StorageError::InvalidView{}},
      {"coordinates requirement", row_of(amp_matrix_coordinates(AmpOrder::TransposedRight, f16, 8, 16, 0)),
       StorageError::InvalidView{}},
      {"coordinates overflow", row_of(amp_matrix_coordinates(AmpOrder::Output, f16, 0x10000000U, 16, 5)),
       StorageError::Overflow{}},
      {"block coordinates outside", row_of(block_major_matrix_coordinates(matrix, f16, 32, 16, 512)),
       StorageError::BlockMajorBlock{matrix}},
  };
  // ASSERT_FALSE ends the test at the first case that succeeds, before error() is read from a
  // result that holds a value.
  for (const ErrorCase& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), c.expected) << c.name;
  }
  // Messages of payload errors embed the debug form of their role or order.
  EXPECT_EQ(StorageError(StorageError::AmpBlock{AmpOrder::Left}).message(),
            "AMP Left storage dimensions are incompatible with its block shape");
  EXPECT_EQ(StorageError(StorageError::BlockMajorBlock{BlockMajorOrder::matrix(64, 16)}).message(),
            "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are incompatible with its "
            "block shape");
  EXPECT_EQ(StorageError(StorageError::WrongShard{}).message(), "view does not refer to the supplied shard");
  EXPECT_EQ(StorageError(StorageError::InvalidView{}).message(), "view extents are not a valid subset of the shard");
  EXPECT_EQ(StorageError(StorageError::MatrixRank{}).message(),
            "matrix storage requires a tensor of rank at least two");
  EXPECT_EQ(StorageError(StorageError::Overflow{}).message(), "tensor storage size overflowed");
}

// Every valid matrix of a few shapes: the indices are a permutation of [0, rows x columns) and the
// coordinate functions invert them.
TEST(MatrixOrder, RoundTrips) {
  struct Shape {
    std::uint32_t rows;
    std::uint32_t columns;
  };
  // The three precisions have different group sizes, so the block and tile requirements accept
  // different subsets of the shapes.
  const std::vector<Precision> precisions = {Precision::f8f143(-3), Precision::f16(), Precision::f32()};
  const std::vector<Shape> shapes = {{32, 32}, {64, 48}, {96, 64}, {16, 96}, {128, 16}};
  int checked_matrices = 0;
  for (const Precision& precision : precisions) {
    for (const Shape& shape : shapes) {
      auto check = [&](auto index_of, auto coordinates_of) {
        // An order that rejects the origin cannot hold the shape at all, so the shape is skipped
        // rather than failed.
        if (!index_of(0, 0)) return;  // the order cannot hold this shape
        std::vector<bool> seen(shape.rows * shape.columns, false);
        for (std::uint32_t r = 0; r < shape.rows; ++r) {
          for (std::uint32_t c = 0; c < shape.columns; ++c) {
            auto index = index_of(r, c);
            ASSERT_TRUE(index);
            // Every index in range and none repeated over rows x columns positions makes the
            // mapping a permutation of [0, rows x columns).
            ASSERT_LT(*index, seen.size());
            ASSERT_FALSE(seen[*index]);
            seen[*index] = true;
            ASSERT_EQ(coordinates_of(*index), (MatrixPosition{r, c}));
          }
        }
        ++checked_matrices;
      };
      for (AmpOrder order : {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight, AmpOrder::Output,
                             AmpOrder::TransposedOutput}) {
        check([&](std::uint32_t r,
                  std::uint32_t c) { return amp_matrix_index(order, precision, shape.rows, shape.columns, r, c); },
              [&](std::uint32_t i) { return *amp_matrix_coordinates(order, precision, shape.rows, shape.columns, i); });
      }
      // Row blocks 32 and 64 with column blocks 1, 16 and 48 divide some shapes and not others;
      // for example, 48 divides only the 48- and 96-column shapes.
      for (std::uint16_t row_block : {32, 64}) {
        for (std::uint16_t column_block : {1, 16, 48}) {
          for (BlockMajorOrder order : {BlockMajorOrder::matrix(row_block, column_block),
                                        BlockMajorOrder::transposed_matrix(row_block, column_block)}) {
            check(
                [&](std::uint32_t r, std::uint32_t c) {
                  return block_major_matrix_index(order, precision, shape.rows, shape.columns, r, c);
                },
                [&](std::uint32_t i) {
                  return *block_major_matrix_coordinates(order, precision, shape.rows, shape.columns, i);
                });
          }
        }
      }
    }
  }
  // More than 60 accepted matrices must be checked, so the skip at the origin cannot quietly hide
  // every case.
  EXPECT_GT(checked_matrices, 60);
}

}  // namespace
}  // namespace txu_codegen::storage
