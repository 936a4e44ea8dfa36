// Which logical element of a stored tensor lies at which byte offset of one of its shards, from the
// byte spans that hold the shard's logical region in row-major order of that region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/storage/byte_span.hpp"

namespace brakkel::diagnostic {

struct ShardElement {
  std::size_t index = 0;     // row-major index in the whole tensor's logical shape
  std::uint32_t offset = 0;  // byte offset from the shard's first byte

  friend bool operator==(const ShardElement&, const ShardElement&) = default;
};

// The view of a shard's logical region: its extents with the padding cut off.
std::vector<txu_codegen::mid::layout::ShardExtent> logical_region(
    std::span<const txu_codegen::mid::layout::ShardExtent> extents);

// Pairs every element of the spans (taken `element_size` bytes at a time, in span order) with the
// logical index of the element at that position of the region, walked row-major over the region.
std::vector<ShardElement> shard_element_list(std::span<const txu_codegen::storage::ByteSpan> spans,
                                             std::uint32_t element_size, const txu_codegen::graph::TensorShape& shape,
                                             std::span<const txu_codegen::mid::layout::ShardExtent> extents);

}  // namespace brakkel::diagnostic
