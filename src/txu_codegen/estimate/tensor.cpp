// The largest per-tile shard of a tensor in bytes.
#include "txu_codegen/estimate/tensor.hpp"

#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::tensor {

std::uint64_t maximum_shard_bytes(const txu_codegen::mid::layout::TensorType& tensor_type) {
  auto resolved = tensor_type.format.layout.resolve(tensor_type.shape);
  if (!resolved) return zelvor::u64_max;
  return zelvor::saturating_mul(resolved->maximum_tile_elements(), tensor_type.format.precision.element_size());
}

}  // namespace txu_codegen::estimate::tensor
