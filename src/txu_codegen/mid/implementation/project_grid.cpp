// Tile-grid projection.
#include "txu_codegen/mid/implementation/project_grid.hpp"

#include <vector>

#include "zelvor/integer.hpp"

namespace txu_codegen::mid::implementation {

// Walks the grid's tiling entries in order, sending each one either to an operand axis with its
// precomputed stride or into the replica count, and keeps the grid's tile count and starting
// replicas.
std::optional<layout::TensorTiling> project_grid(const layout::TensorType& grid, std::size_t operand_rank,
                                                 std::size_t grid_axis, std::uint16_t operand_axis) {
  const layout::TensorTiling& tiling = grid.format.layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  const std::size_t rank = grid.shape.rank();
  layout::TensorTiling projected{tiling.tile_count, tiling.replicas, {}};
  for (std::size_t e = 0; e < tiling.axes.size(); ++e) {
    const layout::AxisTiling& entry = tiling.axes[e];
    const std::optional<std::size_t> index = entry.axis.dimension(rank);
    if (!index) return std::nullopt;
    std::optional<std::size_t> target;
    if (*index == grid_axis) {
      target = operand_axis;
    } else if (rank <= grid_axis + 2 && *index + 2 < rank && rank - *index <= operand_rank) {
      target = operand_rank - (rank - *index);
    }
    if (!target) {
      // Its partitions multiply into the replicas, failing on 16-bit overflow.
      const std::optional<std::uint16_t> replicas =
          zelvor::checked_mul<std::uint16_t>(projected.replicas, entry.partitions);
      if (!replicas) return std::nullopt;
      projected.replicas = *replicas;
      continue;
    }
    // Strides are indexed like `tiling.axes`, so `e` selects this entry's stride.
    const std::optional<std::uint16_t> stride = zelvor::checked_u16((*strides)[e]);
    const std::optional<std::uint16_t> axis = zelvor::checked_u16(*target);
    if (!stride || !axis) return std::nullopt;
    layout::AxisTiling carried = entry;
    carried.axis = layout::TensorAxis::from_start(*axis);
    carried.tile_stride = *stride;
    projected.axes.push_back(carried);
  }
  return projected;
}

}  // namespace txu_codegen::mid::implementation
