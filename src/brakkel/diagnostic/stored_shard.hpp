// The shard element list of a stored shard: the byte spans of its logical region (padding cut off)
// in the shard's own storage order, paired with the logical indices of the whole tensor.
#pragma once

#include <span>
#include <vector>

#include "brakkel/diagnostic/shard_elements.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "zelvor/error.hpp"

namespace brakkel::diagnostic {

// `storage` is the shard's block value, `extents` its extents in the tensor of logical `shape`
// stored in `precision`. A storage error comes back as an error with the same message.
zelvor::Result<std::vector<ShardElement>> stored_shard_elements(
    const txu_codegen::low::graph::BlockValue& storage, std::span<const txu_codegen::mid::layout::ShardExtent> extents,
    const txu_codegen::graph::TensorShape& shape, txu_codegen::mid::layout::Precision precision);

}  // namespace brakkel::diagnostic
