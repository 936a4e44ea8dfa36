// Copy merging: consecutive local copies on one tile that continue each other byte for byte are
// fused into one, and the copy table is rebuilt in schedule order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "txu_codegen/low/graph/tile_graph.hpp"

namespace txu_codegen::low::passes {

// Fuses each run of mergeable copies of `region` (recursively into repeat bodies) into its first
// copy, lengthening it in `copies` and dropping the others from the schedule. A kernel run is a
// barrier for its tile, an exchange, checkpoint or repeat for all tiles. Returns the number of
// copies merged away; they stay in the table, no longer named.
std::size_t merge_copies(graph::BlockRegion& region, std::vector<graph::LocalCopy>& copies,
                         std::span<const graph::BlockValueId> roots);

// Moves every copy `region` names into `compacted` in first-visit order (repeat bodies at the
// repeat's position) and renumbers the region's copy operations.
void compact_copies(graph::BlockRegion& region, const std::vector<graph::LocalCopy>& copies,
                    std::vector<graph::LocalCopy>& compacted);

// Merges and, when anything merged, compacts the graph's copies, with the DEBUG event
// "merged adjacent mid copies".
void simplify(graph::TileGraph& graph);

}  // namespace txu_codegen::low::passes
