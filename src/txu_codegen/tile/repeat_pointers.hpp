// The pointer slots of a repeat run on one tile: each iterated input's element blocks, placed at
// equal strides from its first block, become one pointer; the body's block value for that input is
// addressed through the pointer's slot.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "txu_codegen/low/graph/block_region.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen::tile {

struct RepeatPointers {
  std::vector<RepeatPointer> pointers;                    // slot k for iterated input k
  std::map<low::graph::BlockValueId, TileAddress> slots;  // body block value to its pointer slot
  friend bool operator==(const RepeatPointers&, const RepeatPointers&) = default;
};

std::expected<RepeatPointers, TileLoweringError> repeat_pointers(std::span<const low::graph::RepeatIterated> iterated,
                                                                 const low::PlacedAddresses& addresses);

}  // namespace txu_codegen::tile
