// The builder's state.
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

#include <cassert>

namespace txu_codegen::low::expand {

TileGraphBuilder::TileGraphBuilder(std::uint16_t tiles, std::size_t mid_value_count)
    : value_shards(mid_value_count), tile_count(tiles) {}

const graph::BlockValue& TileGraphBuilder::value(graph::BlockValueId id) const {
  assert(id.index < values.size());
  return values[id.index];
}

}  // namespace txu_codegen::low::expand
