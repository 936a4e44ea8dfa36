// Short builders of tilings, layouts and tensor types for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "txu_codegen/mid/layout.hpp"

namespace txu_codegen::testing {

// `partitions` partitions of `axis` in blocks of `block` elements, padded with zeros to whole blocks
// when `padding` says so.
inline mid::layout::AxisTiling split(mid::layout::TensorAxis axis, std::uint16_t partitions, std::uint32_t block = 1,
                                     mid::layout::Padding padding = mid::layout::Padding::Reject,
                                     std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return mid::layout::AxisTiling{axis, partitions, 1, block, block, 1, padding, tile_stride};
}

inline mid::layout::Layout tiled(std::uint16_t tile_count, std::uint16_t replicas,
                                 std::vector<mid::layout::AxisTiling> axes,
                                 mid::layout::ElementOrder order = mid::layout::ElementOrder::row_major(),
                                 mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard) {
  return mid::layout::Layout{mid::layout::TensorTiling{tile_count, replicas, std::move(axes)}, order, memory_class};
}

// The whole tensor as one flat sequence dealt out in blocks of `block` elements over the tiles.
inline mid::layout::Layout linear(std::uint16_t tile_count, std::uint32_t block,
                                  mid::layout::ElementOrder order = mid::layout::ElementOrder::row_major()) {
  return tiled(tile_count, 1, {split(mid::layout::TensorAxis::linear(), 1, block)}, order);
}

// The whole tensor on one tile.
inline mid::layout::Layout whole(std::uint16_t tile_count = 1,
                                 mid::layout::ElementOrder order = mid::layout::ElementOrder::row_major(),
                                 mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard) {
  return tiled(tile_count, tile_count, {}, order, memory_class);
}

inline mid::layout::TensorType typed(graph::TensorShape shape, mid::layout::Layout layout,
                                     mid::layout::Precision precision = mid::layout::Precision::f16()) {
  return mid::layout::TensorType{std::move(shape), mid::layout::TensorFormat{precision, std::move(layout)}};
}

}  // namespace txu_codegen::testing
