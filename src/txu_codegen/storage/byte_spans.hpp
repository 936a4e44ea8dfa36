// The byte ranges that a view (a sub-box of a shard, padding included) occupies in the shard's
// tile-memory storage: in the view's element order, or sorted and coalesced.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::storage {

// A shard is described by its format (element order and precision) and its extents, one per
// dimension; a view by extents with the same axes, in the same order. Along each dimension the
// shard stores physical_end - start positions; positions are relative to the shard's start.

// InvalidView unless the view has one extent per shard dimension, on the same axis, with
// shard start <= view start <= view logical end <= view physical end <= shard physical end.
// Logs an ERROR event when the view does not fit.
std::expected<void, StorageError> validate_view(const mid::layout::TensorFormat& format,
                                                std::span<const mid::layout::ShardExtent> shard,
                                                std::span<const mid::layout::ShardExtent> view);

// The view's spans in its logical element order (row-major over the view), merged where
// consecutive elements are adjacent in storage. With `allow_column_wise`, orders whose 32-byte
// groups run down columns walk the last two dimensions swapped, which gives fewer, longer spans.
std::expected<std::vector<ByteSpan>, StorageError> byte_spans(const mid::layout::TensorFormat& format,
                                                              std::span<const mid::layout::ShardExtent> shard,
                                                              std::span<const mid::layout::ShardExtent> view,
                                                              bool allow_column_wise);

// The view's spans sorted by offset and coalesced.
std::expected<std::vector<ByteSpan>, StorageError> physical_byte_spans(const mid::layout::TensorFormat& format,
                                                                       std::span<const mid::layout::ShardExtent> shard,
                                                                       std::span<const mid::layout::ShardExtent> view);

}  // namespace txu_codegen::storage
