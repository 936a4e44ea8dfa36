// Repeat lowering.
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

namespace txu_codegen::low::expand {

std::expected<void, ExpansionError> TileGraphBuilder::build_repeat(const mid::MidOperation&, const mid::MidRepeat&,
                                                                   graph::BlockRegion&) {
  return std::unexpected(ExpansionError::invalid_repeat());
}

}  // namespace txu_codegen::low::expand
