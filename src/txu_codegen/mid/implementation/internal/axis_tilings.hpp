// Lookups and edits of a tiling's entries by the tensor dimension they resolve to.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "txu_codegen/mid/layout/tiling.hpp"

namespace txu_codegen::mid::implementation::internal {

// Whether the entry tiles dimension `dimension` of a tensor of `rank` (its axis resolves to it).
inline bool tiles_dimension(const layout::AxisTiling& entry, std::size_t dimension, std::size_t rank) {
  return entry.axis.dimension(rank) == dimension;
}

// The position of the first entry that tiles the dimension.
inline std::optional<std::size_t> find_tiling(const std::vector<layout::AxisTiling>& axes, std::size_t dimension,
                                              std::size_t rank) {
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (tiles_dimension(axes[i], dimension, rank)) return i;
  }
  return std::nullopt;
}

// Removes every entry that tiles the dimension, keeping the order of the rest (entries that
// resolve to nothing stay).
inline void remove_tilings(std::vector<layout::AxisTiling>& axes, std::size_t dimension, std::size_t rank) {
  std::erase_if(axes, [&](const layout::AxisTiling& entry) { return tiles_dimension(entry, dimension, rank); });
}

}  // namespace txu_codegen::mid::implementation::internal
