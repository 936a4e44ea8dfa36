// A tensor layout: its tiling over a tile group, the element order inside every shard and the
// tile-memory class; the named layouts of operators and inputs; validation against a shape.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout/element_order.hpp"
#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tiling.hpp"

namespace txu_codegen::mid::resolved {
struct ResolvedLayout;
}

namespace txu_codegen::mid::layout {

struct Layout {
  TensorTiling tiling;
  ElementOrder order;
  MemoryClass memory_class = MemoryClass::Txu21Standard;

  // Named layouts. Every entry they build has one padding group, shard padding multiple 1 and a
  // padding multiple equal to its block size. Argument meanings follow the operator that uses them.
  static Layout attention_key(std::uint16_t heads, std::uint16_t key_row_partitions);
  static Layout attention_output(std::uint16_t heads, std::uint16_t row_partitions);
  static Layout amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                std::uint16_t column_partitions, bool column_major);
  static Layout amp_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                     std::uint16_t column_partitions, bool column_major);
  static Layout amp_transposed_output_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                           std::uint16_t row_partitions, std::uint16_t column_partitions,
                                           bool column_major);
  static Layout amp_transposed_left_result_grid(std::uint32_t column_block, std::uint16_t tile_count,
                                                std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                bool column_major);
  static Layout amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                       std::uint16_t row_partitions, std::uint16_t replicas,
                                       std::uint16_t reduction_partitions);
  static Layout amp_transposed_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                  std::uint16_t row_partitions, std::uint16_t replicas,
                                                  std::uint16_t reduction_partitions);
  static Layout amp_left(std::uint16_t column_block, std::uint16_t tile_count);
  static Layout block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count);
  static Layout block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                           std::uint16_t column_partitions, std::uint16_t row_partitions,
                                           std::uint16_t replicas, MemoryClass memory_class);
  static Layout transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block,
                                                      std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                      std::uint16_t replicas, MemoryClass memory_class);

  // Validates the tiling against the shape and returns the padded dimensions.
  std::expected<std::vector<std::uint32_t>, LayoutError> padded_shape(const graph::TensorShape& shape) const;

  // Applies the layout to a shape (include "txu_codegen/mid/resolved.hpp" to call).
  std::expected<resolved::ResolvedLayout, LayoutError> resolve(const graph::TensorShape& shape) const;

  // The shard of every tile, in tile order (include "txu_codegen/mid/resolved.hpp" to call).
  std::expected<std::vector<TileShard>, LayoutError> shard_extents(const graph::TensorShape& shape) const;

  friend bool operator==(const Layout&, const Layout&) = default;
  // Order first, then tiling, then memory class.
  friend std::strong_ordering operator<=>(const Layout& a, const Layout& b) {
    if (auto c = a.order <=> b.order; c != 0) return c;
    if (auto c = a.tiling <=> b.tiling; c != 0) return c;
    return a.memory_class <=> b.memory_class;
  }
};

void debug_format(std::string& out, const Layout& layout);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::Layout> {
  std::size_t operator()(const txu_codegen::mid::layout::Layout& l) const noexcept {
    return txu_codegen::internal::hash_values(l.tiling, l.order, l.memory_class);
  }
};
