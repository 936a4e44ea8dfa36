#include "txu_sim/kernels/element_order.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/storage/matrix_order.hpp"

namespace txu_sim::kernels {
namespace {

namespace layout = txu_codegen::mid::layout;

TEST(ElementOrder, KnownPositions) {
  // Columns 0 to 15 of an output panel row occupy these slots.
  std::vector<std::uint32_t> slots;
  for (std::uint32_t c = 0; c < 16; ++c) slots.push_back(output_slot(c));
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15}));
  for (std::uint32_t c = 0; c < 16; ++c) EXPECT_EQ(output_column(output_slot(c)), c);
  // Left order, binary16, 2 x 32: (1, 17) is 16 x 2 + 16 + 1.
  EXPECT_EQ(element_index({Order::Left}, 16, 2, 32, 1, 17), 49U);
  // Block-major Matrix 64 x 16 blocks, binary16, 128 x 32: (70, 20) lies in block (1, 1).
  EXPECT_EQ(element_index({Order::Matrix, 64, 16}, 16, 128, 32, 70, 20), 16U * 16 * (4 * 3 + 0) + 16 * 4 + 6);
  // Shapes that do not fit their blocks, and positions outside the matrix.
  EXPECT_FALSE(element_index({Order::TransposedRight}, 16, 8, 16, 0, 0));
  EXPECT_FALSE(element_index({Order::TransposedLeft}, 16, 8, 16, 0, 0));
  EXPECT_FALSE(element_index({Order::Output}, 16, 4, 8, 0, 0));
  EXPECT_FALSE(element_index({Order::Matrix, 64, 16}, 16, 32, 16, 0, 0));
  EXPECT_FALSE(element_index({Order::Left}, 16, 2, 16, 2, 0));
  EXPECT_FALSE(element_position({Order::Left}, 16, 2, 16, 32));
}

// Two independent implementations of the orders must agree on every element of random shapes,
// and each index must map back to its position.
TEST(ElementOrder, AgreesWithTheCompilerStorageMathsAndRoundTrips) {
  std::mt19937 random(7);
  struct Variant {
    MatrixOrder ours;
    std::optional<layout::AmpOrder> amp;
    std::optional<layout::BlockMajorOrder> block;
  };
  std::vector<Variant> const variants = {
      {{Order::Left}, layout::AmpOrder::Left, {}},
      {{Order::TransposedLeft}, layout::AmpOrder::TransposedLeft, {}},
      {{Order::TransposedRight}, layout::AmpOrder::TransposedRight, {}},
      {{Order::Output}, layout::AmpOrder::Output, {}},
      {{Order::TransposedOutput}, layout::AmpOrder::TransposedOutput, {}},
      {{Order::Matrix, 64, 16}, {}, layout::BlockMajorOrder::matrix(64, 16)},
      {{Order::Matrix, 32, 32}, {}, layout::BlockMajorOrder::matrix(32, 32)},
      {{Order::TransposedMatrix, 64, 16}, {}, layout::BlockMajorOrder::transposed_matrix(64, 16)},
  };
  for (Variant const& v : variants) {
    for (layout::Precision const precision : {layout::Precision::f16(), layout::Precision::f32()}) {
      std::uint32_t const g = precision.group_elements();
      for (int trial = 0; trial < 12; ++trial) {
        // Shapes in steps of 8, so some fit an order's blocks and some do not; both sides must
        // agree on which.
        std::uint32_t const rows = 8 * (1 + random() % 16);
        std::uint32_t const columns = 8 * (1 + random() % 16);
        auto const probe =
            v.amp ? txu_codegen::storage::amp_matrix_coordinates(*v.amp, precision, rows, columns, 0)
                  : txu_codegen::storage::block_major_matrix_coordinates(*v.block, precision, rows, columns, 0);
        bool const fits = element_position(v.ours, g, rows, columns, 0).has_value();
        ASSERT_EQ(fits, probe.has_value())
            << static_cast<int>(v.ours.order) << " g " << g << " " << rows << "x" << columns;
        if (!fits) continue;
        for (std::uint32_t i = 0; i < rows * columns; ++i) {
          auto const ours = element_position(v.ours, g, rows, columns, i);
          ASSERT_TRUE(ours);
          auto const theirs =
              v.amp ? txu_codegen::storage::amp_matrix_coordinates(*v.amp, precision, rows, columns, i)
                    : txu_codegen::storage::block_major_matrix_coordinates(*v.block, precision, rows, columns, i);
          ASSERT_TRUE(theirs);
          ASSERT_EQ(*ours, *theirs) << static_cast<int>(v.ours.order) << " g " << g << " " << rows << "x" << columns
                                    << " index " << i;
          ASSERT_EQ(element_index(v.ours, g, rows, columns, ours->first, ours->second), i);
        }
      }
    }
  }
}

}  // namespace
}  // namespace txu_sim::kernels
