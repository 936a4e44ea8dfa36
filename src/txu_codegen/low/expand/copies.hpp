// Byte spans of shard views, and the builder's entry for one view-to-view copy on one tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::low::expand::copies {

// The view's bytes in `value`'s storage, sorted by offset and merged; WrongShard when the view
// names another block value.
std::expected<std::vector<storage::ByteSpan>, storage::StorageError> view_byte_spans(const graph::BlockValue& value,
                                                                                     const graph::ShardView& view);

// The view's bytes in its logical row-major element order, not sorted; WrongShard as above.
std::expected<std::vector<storage::ByteSpan>, storage::StorageError> logical_view_byte_spans(
    const graph::BlockValue& value, const graph::ShardView& view);

// A copy waiting to enter the copy table: its tile and the copy.
using PendingCopy = std::pair<std::uint16_t, graph::LocalCopy>;

// Appends to `copies` the folded copies that move `source`'s bytes onto `destination`'s on `tile`,
// pairing them in physical span order when `physical` is set, else in logical order. Storage
// errors come back wrapped; nothing is appended then.
std::expected<void, ExpansionError> append_span_copies(std::span<const graph::BlockValue> values,
                                                       const graph::ShardView& source,
                                                       const graph::ShardView& destination, std::uint16_t tile,
                                                       std::vector<PendingCopy>& copies, bool physical);

}  // namespace txu_codegen::low::expand::copies
