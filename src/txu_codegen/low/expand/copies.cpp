// Span functions of shard views and view-to-view local copies.
#include "txu_codegen/low/expand/copies.hpp"

#include <cassert>

#include "txu_codegen/low/copy/copy_spans.hpp"
#include "txu_codegen/storage/byte_spans.hpp"

namespace txu_codegen::low::expand::copies {

using storage::ByteSpan;
using storage::StorageError;

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const graph::BlockValue& value,
                                                                   const graph::ShardView& view) {
  // A view that names another block value is refused before any span is computed.
  if (view.shard != value.id) return std::unexpected(StorageError::WrongShard{});
  return storage::physical_byte_spans(value.tensor.format, value.extents, view.extents);
}

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const graph::BlockValue& value,
                                                                           const graph::ShardView& view) {
  if (view.shard != value.id) return std::unexpected(StorageError::WrongShard{});
  // The `false` argument is what separates this from the physical spans: the result follows
  // logical row-major order and is not sorted.
  return storage::byte_spans(value.tensor.format, value.extents, view.extents, false);
}

std::expected<void, ExpansionError> append_span_copies(std::span<const graph::BlockValue> values,
                                                       const graph::ShardView& source,
                                                       const graph::ShardView& destination, std::uint16_t tile,
                                                       std::vector<PendingCopy>& copies, bool physical) {
  assert(source.shard.index < values.size() && destination.shard.index < values.size());
  // Both sides use the same span function, so source and destination spans pair up either both
  // physically or both logically, never mixed.
  const auto spans = physical ? view_byte_spans : logical_view_byte_spans;
  auto source_spans = spans(values[source.shard.index], source);
  if (!source_spans) return std::unexpected(ExpansionError::Storage{source_spans.error()});
  auto destination_spans = spans(values[destination.shard.index], destination);
  if (!destination_spans) return std::unexpected(ExpansionError::Storage{destination_spans.error()});
  // `from_spans` folds the paired span lists into copy records, and a failure there is reported as
  // a storage error like the span failures.
  auto folded = graph::LocalCopy::from_spans(source.shard, destination.shard, *source_spans, *destination_spans);
  if (!folded) return std::unexpected(ExpansionError::Storage{folded.error()});
  // Every failure returns before this point, so `copies` only grows on success, and each folded
  // copy is tagged with the same `tile`.
  copies.reserve(copies.size() + folded->size());
  for (graph::LocalCopy& copy : *folded) copies.emplace_back(tile, std::move(copy));
  return {};
}

}  // namespace txu_codegen::low::expand::copies
