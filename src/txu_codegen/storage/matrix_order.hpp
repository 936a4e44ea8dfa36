// Element index of a matrix position in the block-major and matrix-unit (AMP) storage orders, and
// the inverse mappings used to read device results back.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "txu_codegen/mid/layout/element_order.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::storage {

// (row, column) of a matrix position.
using MatrixPosition = std::pair<std::uint32_t, std::uint32_t>;

// Blocks of row_block x column_block in row-major block order; each block holds panels of one
// 32-byte group of rows by column_block columns, top to bottom, each column's group contiguous.
// TransposedMatrix stores the transposed matrix that way.
std::expected<std::uint32_t, StorageError> block_major_matrix_index(mid::layout::BlockMajorOrder order,
                                                                    mid::layout::Precision precision,
                                                                    std::uint32_t rows, std::uint32_t columns,
                                                                    std::uint32_t row, std::uint32_t column);

std::expected<MatrixPosition, StorageError> block_major_matrix_coordinates(mid::layout::BlockMajorOrder order,
                                                                           mid::layout::Precision precision,
                                                                           std::uint32_t rows, std::uint32_t columns,
                                                                           std::uint32_t index);

std::expected<std::uint32_t, StorageError> amp_matrix_index(mid::layout::AmpOrder order,
                                                            mid::layout::Precision precision, std::uint32_t rows,
                                                            std::uint32_t columns, std::uint32_t row,
                                                            std::uint32_t column);

std::expected<MatrixPosition, StorageError> amp_matrix_coordinates(mid::layout::AmpOrder order,
                                                                   mid::layout::Precision precision, std::uint32_t rows,
                                                                   std::uint32_t columns, std::uint32_t index);

}  // namespace txu_codegen::storage
