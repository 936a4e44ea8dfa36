// The bytes of a destination shard that a set of copy mappings leaves unwritten, widened to whole
// 8-byte words, so that they can be cleared before the copies run.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::low::copy {

// The storage of one shard as the storage functions take it: its format and its extents. Borrowed.
struct ShardStorage {
  const mid::layout::TensorFormat* format = nullptr;
  std::span<const mid::layout::ShardExtent> extents;
};

// One source-view-to-destination-view mapping of a conversion. Borrowed from the builder.
struct CopyMapping {
  ShardStorage source;
  std::span<const mid::layout::ShardExtent> source_extents;
  std::span<const mid::layout::ShardExtent> destination_extents;
};

// The stretches of `destination` that no mapping's destination extents write, in ascending order,
// each widened to whole 8-byte words and limited to the shard's size; adjacent or overlapping
// stretches come back as one. With `physical` the mappings cover their destination extents with
// padding, else only their logical elements.
std::expected<std::vector<storage::ByteSpan>, storage::StorageError> uncovered_copy_bytes(
    const ShardStorage& destination, std::span<const CopyMapping> mappings, bool physical);

}  // namespace txu_codegen::low::copy
