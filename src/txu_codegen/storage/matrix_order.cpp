// Index formulas of the block-major and matrix-unit storage orders and their inverses.
#include "txu_codegen/storage/matrix_order.hpp"

#include "txu_codegen/storage/internal/checked.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::storage {

using internal::Checked;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::Precision;

namespace {

// Output panels store the 16 columns of a row in this permuted order: bits b3 b2 b1 b0 go to
// b0 + 2 b3 + 4 b1 + 8 b2, so column pairs (0, 1), (2, 3), ... stay adjacent.
constexpr std::uint32_t permute(std::uint32_t bits) {
  return (bits & 1) | ((bits >> 3) & 1) << 1 | ((bits >> 1) & 1) << 2 | ((bits >> 2) & 1) << 3;
}
// Inverse of permute: slot bit 2 goes back to bit 1, bit 3 to bit 2 and bit 1 to bit 3.
constexpr std::uint32_t unpermute(std::uint32_t bits) {
  return (bits & 1) | ((bits >> 2) & 1) << 1 | ((bits >> 3) & 1) << 2 | ((bits >> 1) & 1) << 3;
}
// permute(2) moves bit 1 to bit 2, giving 4; permute(8) moves bit 3 to bit 1, giving 2; 13
// survives the round trip. The pair is thus checked to stay inverse at compile time.
static_assert(permute(2) == 4 && permute(8) == 2 && unpermute(permute(13)) == 13);

std::expected<std::uint32_t, StorageError> finish(Checked index) {
  if (index.overflowed()) return std::unexpected(StorageError::Overflow{});
  return index.value();
}

// A position is returned only when neither coordinate overflowed.
std::expected<MatrixPosition, StorageError> finish(Checked row, Checked column) {
  if (row.overflowed() || column.overflowed()) return std::unexpected(StorageError::Overflow{});
  return MatrixPosition{row.value(), column.value()};
}

// Zero blocks are rejected first, so the modulo by a block size never divides by zero. Only the
// row block must be whole groups, since each panel holds one group of rows.
bool matrix_blocks_fit(std::uint32_t row_block, std::uint32_t column_block, std::uint32_t group, std::uint32_t rows,
                       std::uint32_t columns) {
  return row_block > 0 && column_block > 0 && rows % row_block == 0 && columns % column_block == 0 &&
         row_block % group == 0;
}

// The Matrix arrangement of an H x W matrix; errors name `reported`.
std::expected<std::uint32_t, StorageError> matrix_index(BlockMajorOrder reported, std::uint32_t group,
                                                        std::uint32_t rows, std::uint32_t columns, std::uint32_t r,
                                                        std::uint32_t c) {
  const std::uint32_t bh = reported.row_block;
  const std::uint32_t bw = reported.column_block;
  // Shape and position errors alike report the order as the caller passed it, so a transposed
  // lookup names the transposed order.
  if (!matrix_blocks_fit(bh, bw, group, rows, columns) || r >= rows || c >= columns) {
    return std::unexpected(StorageError::BlockMajorBlock{reported});
  }
  // Blocks run row-major with columns / bw per block row. Each block holds bh / group panels, and
  // (r % bh) / group picks the panel. Inside a panel, each of the bw columns holds group
  // consecutive rows.
  const Checked panel = Checked(bh / group) * (Checked(columns / bw) * (r / bh) + c / bw) + (r % bh) / group;
  return finish(Checked(bw) * group * panel + Checked(group) * (c % bw) + r % group);
}

std::expected<MatrixPosition, StorageError> matrix_coordinates(BlockMajorOrder reported, std::uint32_t group,
                                                               std::uint32_t rows, std::uint32_t columns,
                                                               std::uint32_t i) {
  const std::uint32_t bh = reported.row_block;
  const std::uint32_t bw = reported.column_block;
  if (!matrix_blocks_fit(bh, bw, group, rows, columns) ||
      static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(rows) * columns) {
    return std::unexpected(StorageError::BlockMajorBlock{reported});
  }
  const Checked panel_elements = Checked(bw) * group;
  if (panel_elements.overflowed()) return std::unexpected(StorageError::Overflow{});
  // Each panel holds bw * group elements; offset is the position inside it, one group of rows per
  // column.
  const std::uint32_t panel = i / panel_elements.value();
  const std::uint32_t offset = i % panel_elements.value();
  const std::uint32_t panels_per_block = bh / group;
  const Checked per_row_block = Checked(columns / bw) * panels_per_block;
  if (per_row_block.overflowed()) return std::unexpected(StorageError::Overflow{});
  // e is the number of panels per block row. It is at least 1 here, because columns is a nonzero
  // multiple of bw and bh is a positive multiple of group.
  const std::uint32_t e = per_row_block.value();
  const std::uint32_t in_row_block = panel % e;
  // Worked inverse of 305 with 64 x 16 blocks and group 16: panel 1, offset 49, e = 2 * 4 = 8.
  // That gives row 0 + 16 * 1 + 49 % 16 = 17 and column 16 * 0 + 49 / 16 = 3.
  return finish(Checked(bh) * (panel / e) + Checked(group) * (in_row_block % panels_per_block) + offset % group,
                Checked(bw) * (in_row_block / panels_per_block) + offset / group);
}

}  // namespace

std::expected<std::uint32_t, StorageError> block_major_matrix_index(BlockMajorOrder order, Precision precision,
                                                                    std::uint32_t rows, std::uint32_t columns,
                                                                    std::uint32_t row, std::uint32_t column) {
  const std::uint32_t group = precision.group_elements();
  if (order.kind == BlockMajorOrder::Kind::Matrix) return matrix_index(order, group, rows, columns, row, column);
  // The transposed order is the Matrix index of the transposed matrix, so rows and columns, row
  // and column, swap.
  return matrix_index(order, group, columns, rows, column, row);
}

std::expected<MatrixPosition, StorageError> block_major_matrix_coordinates(BlockMajorOrder order, Precision precision,
                                                                           std::uint32_t rows, std::uint32_t columns,
                                                                           std::uint32_t index) {
  const std::uint32_t group = precision.group_elements();
  if (order.kind == BlockMajorOrder::Kind::Matrix) return matrix_coordinates(order, group, rows, columns, index);
  ZELVOR_TRY_ASSIGN(auto transposed, matrix_coordinates(order, group, columns, rows, index));
  // Coordinates found in the transposed matrix are swapped back into (row, column).
  return MatrixPosition{transposed.second, transposed.first};
}

namespace {

// The block requirement of each AMP order, with the error it gives.
std::expected<void, StorageError> amp_requirement(AmpOrder order, std::uint32_t group, std::uint32_t rows,
                                                  std::uint32_t columns) {
  // Transposed AMP orders report their untransposed role, and a TransposedRight shape failure
  // reports InvalidView rather than AmpBlock.
  switch (order) {
    case AmpOrder::Left:
      // Left needs whole column groups; TransposedLeft below needs whole row groups.
      if (columns % group != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Left});
      return {};
    case AmpOrder::TransposedLeft:
      if (rows % group != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Left});
      return {};
    case AmpOrder::TransposedRight:
      // TransposedRight tiles are 16 rows by one group of columns, so both dimensions must divide
      // evenly.
      if (columns % group != 0 || rows % 16 != 0) return std::unexpected(StorageError::InvalidView{});
      return {};
    case AmpOrder::Output:
      // Output panels are 16 columns wide and TransposedOutput panels 16 rows tall.
      if (columns % 16 != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Output});
      return {};
    case AmpOrder::TransposedOutput:
      if (rows % 16 != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Output});
      return {};
  }
  return {};
}

}  // namespace

std::expected<std::uint32_t, StorageError> amp_matrix_index(AmpOrder order, Precision precision, std::uint32_t rows,
                                                            std::uint32_t columns, std::uint32_t r, std::uint32_t c) {
  const std::uint32_t g = precision.group_elements();
  // Shape requirements are checked before the position, so a bad shape wins over an out-of-range
  // position.
  ZELVOR_TRY(amp_requirement(order, g, rows, columns));
  if (r >= rows || c >= columns) return std::unexpected(StorageError::InvalidView{});
  switch (order) {
    case AmpOrder::Left:
      // Left uses panels of g columns spanning all rows, with each row's group contiguous. At f16
      // (g 16), 2 x 32 at (1, 17) gives 1 * 32 + 1 * 16 + 1 = 49.
      return finish(Checked(c / g) * (Checked(rows) * g) + Checked(r) * g + c % g);
    case AmpOrder::TransposedLeft:
      // TransposedLeft uses panels of g rows spanning all columns, with each column's group
      // contiguous.
      return finish(Checked(r / g) * (Checked(columns) * g) + Checked(c) * g + r % g);
    case AmpOrder::TransposedRight:
      // TransposedRight places tiles of 16 rows by g columns in row-major tile order, row-major
      // inside each tile of 16 * g elements.
      return finish((Checked(r / 16) * (columns / g) + c / g) * (Checked(16) * g) + Checked(r % 16) * g + c % g);
    case AmpOrder::Output:
      // Output uses 16-column panels spanning all rows; permute places column c % 16 among its
      // row's 16 slots.
      return finish(Checked(c / 16) * (Checked(rows) * 16) + Checked(r) * 16 + permute(c % 16));
    case AmpOrder::TransposedOutput:
      return finish(Checked(r / 16) * (Checked(columns) * 16) + Checked(c) * 16 + permute(r % 16));
  }
  // Reached only for an AmpOrder value outside the listed cases.
  return std::unexpected(StorageError::InvalidView{});
}

std::expected<MatrixPosition, StorageError> amp_matrix_coordinates(AmpOrder order, Precision precision,
                                                                   std::uint32_t rows, std::uint32_t columns,
                                                                   std::uint32_t i) {
  const std::uint32_t g = precision.group_elements();
  ZELVOR_TRY(amp_requirement(order, g, rows, columns));
  // The count is formed in 64 bits, since rows * columns may exceed 32 bits.
  if (static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(rows) * columns) {
    return std::unexpected(StorageError::InvalidView{});
  }
  // A product that does not fit in 32 bits is an overflow, even where the index itself is small.
  auto product = [](std::uint32_t a, std::uint32_t b) -> std::expected<std::uint32_t, StorageError> {
    return finish(Checked(a) * b);
  };
  switch (order) {
    case AmpOrder::Left: {
      // s is one Left panel of rows * g elements: the panel number gives the column group, and the
      // rest splits into row and column within it. For 49 in the f16 2 x 32 case, s = 32, row = 17
      // / 16 = 1 and column = 16 + 1 = 17.
      ZELVOR_TRY_ASSIGN(auto s, product(rows, g));
      return finish(Checked((i % s) / g), Checked(g) * (i / s) + i % g);
    }
    case AmpOrder::TransposedLeft: {
      ZELVOR_TRY_ASSIGN(auto s, product(columns, g));
      return finish(Checked(g) * (i / s) + i % g, Checked((i % s) / g));
    }
    case AmpOrder::TransposedRight: {
      const std::uint32_t tile_elements = 16 * g;
      // tiles_per_row is nonzero here, since i < rows * columns makes columns a positive multiple
      // of g.
      const std::uint32_t tiles_per_row = columns / g;
      const std::uint32_t tile = i / tile_elements;
      return finish(Checked(16) * (tile / tiles_per_row) + (i % tile_elements) / g,
                    Checked(g) * (tile % tiles_per_row) + i % g);
    }
    case AmpOrder::Output: {
      ZELVOR_TRY_ASSIGN(auto s, product(rows, 16));
      // Output panels hold rows of 16 slots and s is a multiple of 16, so i % 16 is the permuted
      // slot within a row and unpermute recovers the column.
      return finish(Checked((i % s) / 16), Checked(16) * (i / s) + unpermute(i % 16));
    }
    case AmpOrder::TransposedOutput: {
      ZELVOR_TRY_ASSIGN(auto s, product(columns, 16));
      return finish(Checked(16) * (i / s) + unpermute(i % 16), Checked((i % s) / 16));
    }
  }
  return std::unexpected(StorageError::InvalidView{});
}

}  // namespace txu_codegen::storage
