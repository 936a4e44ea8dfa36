// Short builders of extents, views, block values and runs for tile-graph tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::low::testing {

inline mid::layout::ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return {axis, start, end, end};
}
inline mid::layout::ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                                       std::uint32_t physical_end) {
  return {axis, start, logical_end, physical_end};
}

// Extents [0, d) on every axis of `dims`.
inline std::vector<mid::layout::ShardExtent> full_extents(const std::vector<std::uint32_t>& dims) {
  std::vector<mid::layout::ShardExtent> extents;
  for (std::size_t i = 0; i < dims.size(); ++i) extents.push_back(extent(static_cast<std::uint16_t>(i), 0, dims[i]));
  return extents;
}

// Appends a block value to the builder's table as it is and returns its id.
inline graph::BlockValueId add_block(expand::TileGraphBuilder& builder, mid::layout::TensorType tensor,
                                     std::vector<mid::layout::ShardExtent> extents, std::uint16_t tile = 0,
                                     graph::BlockOrigin origin = graph::BlockOrigin::scratch()) {
  const graph::BlockValueId id{static_cast<std::uint32_t>(builder.values.size())};
  builder.values.push_back(graph::BlockValue{std::move(tensor), std::move(extents), origin, id, tile});
  return id;
}

// A whole-tensor row-major F16 block of shape `dims` on `tile`.
inline graph::BlockValueId add_row_major(expand::TileGraphBuilder& builder, std::vector<std::uint32_t> dims,
                                         std::uint16_t tile = 0,
                                         mid::layout::Precision precision = mid::layout::Precision::f16()) {
  auto extents = full_extents(dims);
  return add_block(builder,
                   txu_codegen::testing::typed(txu_codegen::graph::TensorShape(std::move(dims)),
                                               txu_codegen::testing::whole(), precision),
                   std::move(extents), tile);
}

inline graph::ShardView whole_view(const expand::TileGraphBuilder& builder, graph::BlockValueId id) {
  return graph::ShardView{id, builder.value(id).extents};
}

}  // namespace txu_codegen::low::testing
