// Per-tile local tensors.
#include "txu_codegen/estimate/analysis/local_tensor.hpp"

#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::analysis {

std::optional<txu_codegen::mid::layout::TensorType> local_tensor(
    const txu_codegen::mid::layout::TensorType& tensor_type) {
  // Resolving the layout against the full shape yields per-axis extents and, for linear layouts,
  // the block description.
  auto resolved = tensor_type.format.layout.resolve(tensor_type.shape);
  if (!resolved) return std::nullopt;
  // Keeps the format unchanged and replaces only the shape with the per-tile one.
  txu_codegen::mid::layout::TensorType local{graph::TensorShape{}, tensor_type.format};
  if (resolved->linear_block) {
    // The element count can exceed 32 bits, so a narrowing that fails gives nothing rather than a
    // truncated dimension.
    const std::optional<std::uint32_t> elements = zelvor::checked_u32(resolved->maximum_tile_elements());
    if (!elements) return std::nullopt;
    local.shape.dimensions.push_back(*elements);
    return local;
  }
  local.shape.dimensions.reserve(resolved->axes.size());
  for (const txu_codegen::mid::resolved::ResolvedAxis& axis : resolved->axes) {
    // Non-linear layouts get one dimension per resolved axis, in axis order.
    local.shape.dimensions.push_back(axis.maximum_extent());
  }
  return local;
}

}  // namespace txu_codegen::estimate::analysis
