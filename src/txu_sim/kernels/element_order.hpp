// Where the element (row, column) of an H x W matrix lies in the storage orders the kernels read
// and write: row-major, the matrix-unit operand orders and the block-major orders. g is the number
// of elements in 32 bytes (16 for binary16, 8 for binary32).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace txu_sim::kernels {

enum class Order : std::uint8_t {
  RowMajor,
  Left,              // column panels of g columns, each panel row after row
  TransposedLeft,    // row panels of g rows, each panel column after column
  TransposedRight,   // tiles of 16 rows x g columns in row-major tile order, each tile row-major
  Output,            // column panels of 16 columns, each row's 16 elements in permuted order
  TransposedOutput,  // row panels of 16 rows, each column's 16 elements in permuted order
  Matrix,            // blocks of row_block x column_block, each block g-row panels column by column
  TransposedMatrix,  // Matrix order of the transposed matrix
};

struct MatrixOrder {
  Order order = Order::RowMajor;
  std::uint32_t row_block = 0;     // Matrix and TransposedMatrix only
  std::uint32_t column_block = 0;  // Matrix and TransposedMatrix only
};

// The slot of column c mod 16 inside a 16-element group of the output orders, and its inverse.
std::uint32_t output_slot(std::uint32_t column);
std::uint32_t output_column(std::uint32_t slot);

// The element index of (row, column), or nothing when the matrix shape does not fit the order's
// blocks or the position lies outside the matrix.
std::optional<std::uint64_t> element_index(MatrixOrder order, std::uint32_t g, std::uint32_t rows,
                                           std::uint32_t columns, std::uint32_t row, std::uint32_t column);

// The (row, column) of an element index, or nothing as above or when the index is not below
// rows x columns.
std::optional<std::pair<std::uint32_t, std::uint32_t>> element_position(MatrixOrder order, std::uint32_t g,
                                                                        std::uint32_t rows, std::uint32_t columns,
                                                                        std::uint64_t index);

}  // namespace txu_sim::kernels
