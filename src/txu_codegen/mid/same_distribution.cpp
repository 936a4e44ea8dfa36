// Same-distribution test over resolved layouts.
#include "txu_codegen/mid/same_distribution.hpp"

#include <cstddef>

#include "txu_codegen/mid/resolved.hpp"

namespace txu_codegen::mid {

// Cheap shape and tile-count checks run before resolving, and a layout that fails to resolve
// counts as differently distributed. Each dimension's extents must then match, with tile strides
// compared only where that dimension is split.
bool same_distribution(const layout::TensorType& a, const layout::TensorType& b) {
  if (a.shape != b.shape) return false;
  if (a.format.layout.tiling.tile_count != b.format.layout.tiling.tile_count) return false;
  auto resolved_a = a.format.layout.resolve(a.shape);
  if (!resolved_a) return false;
  auto resolved_b = b.format.layout.resolve(b.shape);
  if (!resolved_b) return false;
  if (resolved_a->padded_dimensions != resolved_b->padded_dimensions) return false;
  // A linear layout has no per-dimension axes to compare, so it makes the answer false.
  if (resolved_a->linear_block || resolved_b->linear_block) return false;
  if (resolved_a->axes.size() != resolved_b->axes.size()) return false;
  for (std::size_t axis = 0; axis < resolved_a->axes.size(); ++axis) {
    if (!resolved_a->axes[axis].same_partitioning(resolved_b->axes[axis])) return false;
  }
  return true;
}

}  // namespace txu_codegen::mid
