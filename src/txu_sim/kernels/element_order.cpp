// Index arithmetic of the storage orders, in 64 bits.
#include "txu_sim/kernels/element_order.hpp"

#include <tuple>

namespace txu_sim::kernels {
namespace {

// Whether the shape divides into the order's panels, tiles or blocks, as the formulas below
// assume; the zero tests keep their divisions by g and the block sizes defined. Matrix orders also
// need row_block to be a multiple of g, since each block is cut into g-row panels.
bool fits(MatrixOrder o, std::uint64_t g, std::uint64_t h, std::uint64_t w) {
  switch (o.order) {
    case Order::RowMajor:
      return true;
    case Order::Left:
      return g != 0 && w % g == 0;
    case Order::TransposedLeft:
      return g != 0 && h % g == 0;
    case Order::TransposedRight:
      return g != 0 && w % g == 0 && h % 16 == 0;
    case Order::Output:
      return w % 16 == 0;
    case Order::TransposedOutput:
      return h % 16 == 0;
    case Order::Matrix:
      return g != 0 && o.row_block != 0 && o.column_block != 0 && h % o.row_block == 0 && w % o.column_block == 0 &&
             o.row_block % g == 0;
    case Order::TransposedMatrix:
      return g != 0 && o.row_block != 0 && o.column_block != 0 && w % o.row_block == 0 && h % o.column_block == 0 &&
             o.row_block % g == 0;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// bh and bw are the block sizes and w the width. h counts whole bw x g panels before the element:
// blocks run row-major, w / bw per block row, each holding bh / g panels, and inside a panel
// elements go column by column, g rows each. Example, 128 x 32, 64 x 16 blocks, g 16, (70, 20):
// block 2 x 1 + 1 = 3, panel 4 x 3 + 0 = 12, index 256 x 12 + 16 x 4 + 6 = 3142.
std::uint64_t matrix_index(std::uint64_t bh, std::uint64_t bw, std::uint64_t g, std::uint64_t w, std::uint64_t r,
                           std::uint64_t c) {
  std::uint64_t const h = (bh / g) * ((w / bw) * (r / bh) + c / bw) + (r % bh) / g;
  return bw * g * h + g * (c % bw) + (r % g);
}

// Inverse of matrix_index: o is the panel, f the offset inside it, e the panels in one block row.
// For 3142 above, o 12 and f 70 give row 64 + 0 + 6 = 70 and column 16 + 4 = 20.
std::pair<std::uint64_t, std::uint64_t> matrix_position(std::uint64_t bh, std::uint64_t bw, std::uint64_t g,
                                                        std::uint64_t w, std::uint64_t i) {
  std::uint64_t const o = i / (bw * g);
  std::uint64_t const f = i % (bw * g);
  std::uint64_t const e = (w / bw) * (bh / g);
  return {bh * (o / e) + g * ((o % e) % (bh / g)) + f % g, bw * ((o % e) / (bh / g)) + f / g};
}

}  // namespace

// Permutes the low four column bits: bit 0 stays, bit 3 moves to bit 1, bit 1 to bit 2 and bit 2
// to bit 3, so column 2 takes slot 4 and column 8 slot 2; callers add the panel offset.
std::uint32_t output_slot(std::uint32_t column) {
  std::uint32_t const b = column & 15U;
  return (b & 1U) + 2U * ((b >> 3) & 1U) + 4U * ((b >> 1) & 1U) + 8U * ((b >> 2) & 1U);
}

std::uint32_t output_column(std::uint32_t slot) {
  std::uint32_t const q = slot & 15U;
  return (q & 1U) + 2U * ((q >> 2) & 1U) + 4U * ((q >> 3) & 1U) + 8U * ((q >> 1) & 1U);
}

std::optional<std::uint64_t> element_index(MatrixOrder o, std::uint32_t g32, std::uint32_t rows, std::uint32_t columns,
                                           std::uint32_t row, std::uint32_t column) {
  // Widened to 64 bits so products such as r * w or (c / g) * (h * g) cannot wrap for large 32-bit
  // shapes.
  std::uint64_t const g = g32, h = rows, w = columns, r = row, c = column;
  if (!fits(o, g, h, w) || r >= h || c >= w) return std::nullopt;
  switch (o.order) {
    case Order::RowMajor:
      return r * w + c;
    case Order::Left:
      return (c / g) * (h * g) + r * g + c % g;
    case Order::TransposedLeft:
      return (r / g) * (w * g) + c * g + r % g;
    case Order::TransposedRight:
      return ((r / 16) * (w / g) + c / g) * 16 * g + (r % 16) * g + c % g;
    case Order::Output:
      return (c / 16) * (h * 16) + r * 16 + output_slot(column);
    case Order::TransposedOutput:
      return (r / 16) * (w * 16) + c * 16 + output_slot(row);
    case Order::Matrix:
      return matrix_index(o.row_block, o.column_block, g, w, r, c);
    case Order::TransposedMatrix:
      return matrix_index(o.row_block, o.column_block, g, h, c, r);
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> element_position(MatrixOrder o, std::uint32_t g32,
                                                                        std::uint32_t rows, std::uint32_t columns,
                                                                        std::uint64_t i) {
  std::uint64_t const g = g32, h = rows, w = columns;
  // With zero rows or columns h * w is 0, so every index is refused here before any division by w
  // or h.
  if (!fits(o, g, h, w) || i >= h * w) return std::nullopt;
  std::uint64_t r = 0, c = 0;
  switch (o.order) {
    case Order::RowMajor:
      r = i / w;
      c = i % w;
      break;
    case Order::Left:
      r = (i % (h * g)) / g;
      c = g * (i / (h * g)) + i % g;
      break;
    case Order::TransposedLeft:
      r = g * (i / (w * g)) + i % g;
      c = (i % (w * g)) / g;
      break;
    case Order::TransposedRight: {
      std::uint64_t const tile = i / (16 * g);
      r = 16 * (tile / (w / g)) + (i % (16 * g)) / g;
      c = g * (tile % (w / g)) + i % g;
      break;
    }
    case Order::Output:
      r = (i % (16 * h)) / 16;
      c = 16 * (i / (16 * h)) + output_column(static_cast<std::uint32_t>(i % 16));
      break;
    case Order::TransposedOutput:
      r = 16 * (i / (16 * w)) + output_column(static_cast<std::uint32_t>(i % 16));
      c = (i % (16 * w)) / 16;
      break;
    case Order::Matrix:
      std::tie(r, c) = matrix_position(o.row_block, o.column_block, g, w, i);
      break;
    case Order::TransposedMatrix:
      std::tie(c, r) = matrix_position(o.row_block, o.column_block, g, h, i);
      break;
  }
  return std::pair{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)};
}

}  // namespace txu_sim::kernels
