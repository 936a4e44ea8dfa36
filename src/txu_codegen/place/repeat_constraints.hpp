// The storage constraints of repeats: carried values and invariants share storage with their body
// arguments, and the element blocks of an iterated input are laid out as one strided allocation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/placement_error.hpp"

namespace txu_codegen::place {

// The element blocks of one iterated repeat input on one tile: block i lies stride * i bytes after
// the first.
struct IteratedGroup {
  std::vector<low::graph::BlockValueId> blocks;  // in iteration order, never empty
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};

// Joins two block values into one alias group after checking them; fails as placement does for a
// value outside the graph or on another tile.
using AliasUnion =
    std::function<std::expected<void, PlacementError>(low::graph::BlockValueId, low::graph::BlockValueId)>;

// Applies the repeats of `list` (on `tile`), recursing into their bodies: unions of carried
// values, of invariants with their arguments and of each iterated input's first block with its
// argument; appends one IteratedGroup per iterated input. An empty iterated block list fails
// with IteratedStride.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, std::uint16_t tile,
                                                               const AliasUnion& unite,
                                                               std::vector<IteratedGroup>& iterated);

}  // namespace txu_codegen::place
