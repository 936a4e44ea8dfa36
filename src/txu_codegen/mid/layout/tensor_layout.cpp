// The named layouts used by operator plans and explicit input formats.
#include "txu_codegen/mid/layout/tensor_layout.hpp"

#include <optional>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::layout {
namespace {

// An empty stride leaves the axis entry without an explicit tile stride. It is passed wherever a
// layout fixes no stride for that entry.
constexpr std::optional<std::uint16_t> kDefaultStride = std::nullopt;

// One padding group, shard padding multiple 1, padding multiple = block size.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding,
                 std::optional<std::uint16_t> tile_stride) {
  // The arguments are in this order: axis, partitions, padding groups 1, block size, padding
  // multiple equal to the block size, shard padding multiple 1, padding, tile stride.
  return AxisTiling{axis, partitions, 1, block_size, block_size, 1, padding, tile_stride};
}

TensorAxis from_end(std::uint16_t n) { return TensorAxis::from_end(n); }

// The product is taken in 64 bits. Three 16-bit factors multiply to at most about 2.8e14, so it
// cannot overflow before `saturated_tiles` or `tiles_or_zero` narrows it.
std::uint64_t product(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) { return a * b * c; }

// The tile count of the attention layouts saturates at 65535 (validation then reports the
// mismatch); the block-major storage layouts give 0 instead (validation reports an empty group).
std::uint16_t saturated_tiles(std::uint64_t tiles) { return zelvor::saturating_cast<std::uint16_t>(tiles); }
// For example, 300 × 300 = 90000 gives 0 here, but 65535 through `saturated_tiles`.
std::uint16_t tiles_or_zero(std::uint64_t tiles) { return zelvor::checked_u16(tiles).value_or(0); }

// Returns a layout with tile count, replica count, axis entries, element order and memory class,
// in that order.
Layout make(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes, ElementOrder order,
            MemoryClass memory_class) {
  return Layout{TensorTiling{tile_count, replicas, std::move(axes)}, order, memory_class};
}

// Column entry on FromEnd(1), row entry on FromEnd(2); the row-split form when the grid is a
// single column of 64-wide blocks with one row partition per tile.
Layout output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                   std::uint16_t column_partitions, bool column_major, AmpOrder order) {
  // This is the row-split form. For example, 8 tiles, 8 row partitions, column_block 64 and 1
  // column partition give the row dimension split 8 ways in blocks of 1. The columns stay whole in
  // one zero-padded 64-wide block, and neither entry has an explicit stride.
  if (row_partitions == tile_count && column_block == 64 && column_partitions == 1) {
    return make(row_partitions, 1,
                {entry(from_end(2), row_partitions, 1, Padding::Reject, kDefaultStride),
                 entry(from_end(1), 1, 64, Padding::Zero, kDefaultStride)},
                ElementOrder::amp(order), MemoryClass::Txu21Interleaved);
  }
  // The column entry comes first. In column-major numbering the column stride is row_partitions
  // and the row stride is 1. Otherwise the column stride is 1 and the row stride is
  // column_partitions: a 2 × 3 grid gets strides 1 and 3.
  return make(
      tile_count, 1,
      {entry(from_end(1), column_partitions, column_block, Padding::Zero,
             column_major ? row_partitions : std::uint16_t{1}),
       entry(from_end(2), row_partitions, 1, Padding::Reject, column_major ? std::uint16_t{1} : column_partitions)},
      ElementOrder::amp(order), MemoryClass::Txu21Interleaved);
}

// The transposed matrix: its column dimension is FromEnd(2), its row dimension FromEnd(1); the
// tile numbering is the same function of (row partition, column partition).
Layout transposed_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                              std::uint16_t column_partitions, bool column_major, AmpOrder order) {
  // Only the dimensions swap. The column entry keeps column_block and zero padding, now on
  // FromEnd(2), and the strides are chosen exactly as in `output_grid`. Unlike `output_grid`,
  // there is no special row-split case.
  return make(
      tile_count, 1,
      {entry(from_end(2), column_partitions, column_block, Padding::Zero,
             column_major ? row_partitions : std::uint16_t{1}),
       entry(from_end(1), row_partitions, 1, Padding::Reject, column_major ? std::uint16_t{1} : column_partitions)},
      ElementOrder::amp(order), MemoryClass::Txu21Interleaved);
}

}  // namespace

// The tile count is heads × key_row_partitions, saturated at 65535. Heads have stride 1 and
// key-row partitions have stride `heads`. Key rows are zero-padded to 64-row blocks and the last
// dimension is one 16-wide block. For example, 4 heads and 2 partitions give 8 tiles.
Layout Layout::attention_key(std::uint16_t heads, std::uint16_t key_row_partitions) {
  return make(saturated_tiles(product(heads, key_row_partitions)), 1,
              {entry(from_end(3), heads, 1, Padding::Reject, std::uint16_t{1}),
               entry(from_end(2), key_row_partitions, 64, Padding::Zero, heads),
               entry(from_end(1), 1, 16, Padding::Zero, kDefaultStride)},
              ElementOrder::amp(AmpOrder::TransposedRight), MemoryClass::Txu21Standard);
}

// The row partitions are listed before the heads and have stride `heads`, while heads have stride
// 1. Both split in blocks of 1 with Reject padding, and elements stay row-major.
Layout Layout::attention_output(std::uint16_t heads, std::uint16_t row_partitions) {
  return make(saturated_tiles(product(heads, row_partitions)), 1,
              {entry(from_end(2), row_partitions, 1, Padding::Reject, heads),
               entry(from_end(3), heads, 1, Padding::Reject, std::uint16_t{1}),
               entry(from_end(1), 1, 16, Padding::Zero, kDefaultStride)},
              ElementOrder::row_major(), MemoryClass::Txu21Standard);
}

// This wrapper and the next three only pick the AMP order handed to the shared grid builders.
Layout Layout::amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                               std::uint16_t column_partitions, bool column_major) {
  return output_grid(column_block, tile_count, row_partitions, column_partitions, column_major, AmpOrder::Output);
}

// Builds the same grid as `amp_output_grid`, including the row-split case, but stores it in Left
// order.
Layout Layout::amp_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                    std::uint16_t column_partitions, bool column_major) {
  return output_grid(column_block, tile_count, row_partitions, column_partitions, column_major, AmpOrder::Left);
}

Layout Layout::amp_transposed_output_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                          std::uint16_t row_partitions, std::uint16_t column_partitions,
                                          bool column_major) {
  return transposed_output_grid(column_block, tile_count, row_partitions, column_partitions, column_major,
                                AmpOrder::TransposedOutput);
}

Layout Layout::amp_transposed_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                                               bool column_major) {
  return transposed_output_grid(column_block, tile_count, row_partitions, column_partitions, column_major,
                                AmpOrder::TransposedLeft);
}

// The caller supplies both tile count and replica count; neither is computed from the partitions.
// The last dimension is the one split into reduction_partitions blocks of inner_block,
// zero-padded. No entry has an explicit stride.
Layout Layout::amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                      std::uint16_t replicas, std::uint16_t reduction_partitions) {
  return make(tile_count, replicas,
              {entry(from_end(1), reduction_partitions, inner_block, Padding::Zero, kDefaultStride),
               entry(from_end(2), row_partitions, 1, Padding::Reject, kDefaultStride)},
              ElementOrder::amp(AmpOrder::Left), MemoryClass::Txu21Standard);
}

// Mirrors `amp_left_parallel_grid` with the reduction on FromEnd(2) and the rows on FromEnd(1).
Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions, std::uint16_t replicas,
                                                 std::uint16_t reduction_partitions) {
  return make(tile_count, replicas,
              {entry(from_end(2), reduction_partitions, inner_block, Padding::Zero, kDefaultStride),
               entry(from_end(1), row_partitions, 1, Padding::Reject, kDefaultStride)},
              ElementOrder::amp(AmpOrder::TransposedLeft), MemoryClass::Txu21Standard);
}

// Each tile takes one row partition of block 1. The last dimension stays whole in zero-padded
// blocks of column_block.
Layout Layout::amp_left(std::uint16_t column_block, std::uint16_t tile_count) {
  return make(tile_count, 1,
              {entry(from_end(2), tile_count, 1, Padding::Reject, kDefaultStride),
               entry(from_end(1), 1, column_block, Padding::Zero, kDefaultStride)},
              ElementOrder::amp(AmpOrder::Left), MemoryClass::Txu21Standard);
}

// The last dimension is split across all tiles in 64-wide blocks with stride 1. The rows form a
// single zero-padded block of row_block. The block-major order pairs row_block with a 16-wide
// column block.
Layout Layout::block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count) {
  return make(tile_count, 1,
              {entry(from_end(1), tile_count, 64, Padding::Zero, std::uint16_t{1}),
               entry(from_end(2), 1, row_block, Padding::Zero, kDefaultStride)},
              ElementOrder::block_major(BlockMajorOrder::matrix(row_block, 16)), MemoryClass::Txu21Standard);
}

// The tile count includes replicas. If the product exceeds 65535 it becomes 0, and validation then
// sees an empty tile group.
Layout Layout::block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          std::uint16_t replicas, MemoryClass memory_class) {
  return make(tiles_or_zero(product(column_partitions, row_partitions, replicas)), replicas,
              {entry(from_end(1), column_partitions, column_block, Padding::Zero, std::uint16_t{1}),
               entry(from_end(2), row_partitions, row_block, Padding::Zero, kDefaultStride)},
              ElementOrder::block_major(BlockMajorOrder::matrix(row_block, 16)), memory_class);
}

// Mirrors `block_major_matrix_storage`, with the column partitions on FromEnd(2), the rows on
// FromEnd(1) and a transposed block order.
Layout Layout::transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                                     std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                     std::uint16_t replicas, MemoryClass memory_class) {
  return make(tiles_or_zero(product(column_partitions, row_partitions, replicas)), replicas,
              {entry(from_end(2), column_partitions, column_block, Padding::Zero, std::uint16_t{1}),
               entry(from_end(1), row_partitions, row_block, Padding::Zero, kDefaultStride)},
              ElementOrder::block_major(BlockMajorOrder::transposed_matrix(row_block, 16)), memory_class);
}

// Prints the tiling, order and memory class through their own debug forms.
void debug_format(std::string& out, const Layout& layout) {
  zelvor::DebugStruct(out, "Layout")
      .field("tiling", layout.tiling)
      .field("order", layout.order)
      .field("memory_class", layout.memory_class)
      .finish();
}

}  // namespace txu_codegen::mid::layout
