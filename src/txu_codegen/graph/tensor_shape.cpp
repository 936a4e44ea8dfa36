// Element counts, debug form and hashing of tensor shapes.
#include "txu_codegen/graph/tensor_shape.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::graph {

std::uint64_t TensorShape::elements() const {
  std::uint64_t product = 1;
  // saturating_mul holds the product at the 64-bit maximum instead of wrapping; an empty dimension
  // list leaves 1.
  for (std::uint32_t dimension : dimensions) product = zelvor::saturating_mul(product, dimension);
  return product;
}

void debug_format(std::string& out, const TensorShape& shape) { zelvor::write_debug(out, shape.dimensions); }

}  // namespace txu_codegen::graph

// Folds the dimensions into a seed starting at 0, so shapes that compare equal hash equally.
std::size_t std::hash<txu_codegen::graph::TensorShape>::operator()(
    const txu_codegen::graph::TensorShape& shape) const noexcept {
  std::size_t seed = 0;
  txu_codegen::internal::hash_range(seed, shape.dimensions);
  return seed;
}
