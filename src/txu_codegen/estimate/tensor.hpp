// Per-tile size estimates of tensors.
#pragma once

#include <cstdint>

#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::estimate::tensor {

// Bytes of the tensor's largest per-tile shard, padding included; saturates, and is u64::MAX when
// the layout does not resolve against the shape.
std::uint64_t maximum_shard_bytes(const txu_codegen::mid::layout::TensorType& tensor_type);

}  // namespace txu_codegen::estimate::tensor
