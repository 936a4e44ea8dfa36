// Projection of the tile graph's single schedule into one ordered work list per tile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::low::lower_to_tiles {

// One work list per tile 0 .. tile_count - 1: exchange phases and (when `include_checkpoints`)
// checkpoints on every tile, kernel runs and local copies on their own tile, and every repeat as
// one repeat run per tile appended to `repeat_runs` (those of nested repeats first).
std::vector<TileWorkList> project(const graph::BlockRegion& region, std::uint16_t tile_count,
                                  std::vector<RepeatRun>& repeat_runs, bool include_checkpoints);

// The projected program of a whole graph.
LowProgram project(std::shared_ptr<const graph::TileGraph> graph, bool include_checkpoints);

}  // namespace txu_codegen::low::lower_to_tiles
