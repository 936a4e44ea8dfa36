// The tensor one tile holds of a distributed tensor.
#pragma once

#include <optional>

#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::estimate::analysis {

// The largest per-tile shard as a tensor of the same format: one dimension per axis (its largest
// stored length, padding included), or for a linear layout the single dimension of the largest
// tile's element count. Nothing when the layout does not resolve or a linear tile holds more than
// 2^32 - 1 elements.
std::optional<txu_codegen::mid::layout::TensorType> local_tensor(
    const txu_codegen::mid::layout::TensorType& tensor_type);

}  // namespace txu_codegen::estimate::analysis
