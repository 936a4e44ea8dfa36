// Projection of a tensor's tile grid onto an operand of another rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid::implementation {

// The grid's tiling seen by an operand of `operand_rank` axes: the entry of grid axis `grid_axis`
// becomes an entry of operand axis `operand_axis`; when the kept axis is one of the grid's last two,
// batch entries align from the end; every other entry turns into replication. Carried entries name
// their axis from the start and their computed tile stride, so each tile keeps the part of the grid
// it had. Nothing when the strides cannot be computed, an entry names no axis of the grid, a stride
// or the replicas exceed 16 bits.
std::optional<layout::TensorTiling> project_grid(const layout::TensorType& grid, std::size_t operand_rank,
                                                 std::size_t grid_axis, std::uint16_t operand_axis);

}  // namespace txu_codegen::mid::implementation
