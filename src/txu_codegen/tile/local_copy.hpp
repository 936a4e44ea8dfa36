// A tile-local copy as a call of a copy routine at placed addresses: strided copies by 8-byte
// words, long copies in 48-byte chunks, then words and half-words.
#pragma once

#include <expected>

#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen::tile {

std::expected<ComputeStep, TileLoweringError> lower_local_copy(const low::graph::TileGraph& graph,
                                                               const low::PlacedAddresses& addresses,
                                                               const low::graph::LocalCopy& copy);

}  // namespace txu_codegen::tile
