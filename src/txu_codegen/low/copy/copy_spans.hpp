// Pairing of source and destination byte spans piece by piece, and the folding of the pieces into
// contiguous and strided copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/low/copy/copy_operation.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::copy {

// Walks both span lists together, skipping empty spans, and calls
// `visit(source_offset, destination_offset, length)` for every piece that lies inside one source
// span and one destination span, in walk order. InvalidView when the lists cover different byte
// counts (or exactly one is empty); Overflow when a cursor passes 2^32 - 1 (after visiting the
// piece). Allocates nothing.
template <class Visitor>
std::expected<void, storage::StorageError> for_each_copy_span(std::span<const storage::ByteSpan> source,
                                                              std::span<const storage::ByteSpan> destination,
                                                              Visitor&& visit) {
  std::size_t si = 0;
  std::size_t di = 0;
  const auto skip_empty = [](std::span<const storage::ByteSpan> spans, std::size_t& i) {
    while (i < spans.size() && spans[i].length == 0) ++i;
  };
  skip_empty(source, si);
  skip_empty(destination, di);
  const bool source_left = si < source.size();
  const bool destination_left = di < destination.size();
  if (!source_left && !destination_left) return {};
  if (source_left != destination_left) return std::unexpected(storage::StorageError::InvalidView{});

  std::uint32_t source_offset = source[si].offset;
  std::uint32_t source_remaining = source[si].length;
  std::uint32_t destination_offset = destination[di].offset;
  std::uint32_t destination_remaining = destination[di].length;
  while (true) {
    const std::uint32_t length = std::min(source_remaining, destination_remaining);
    visit(source_offset, destination_offset, length);
    if (__builtin_add_overflow(source_offset, length, &source_offset) ||
        __builtin_add_overflow(destination_offset, length, &destination_offset)) {
      return std::unexpected(storage::StorageError::Overflow{});
    }
    source_remaining -= length;
    destination_remaining -= length;
    if (source_remaining == 0) {
      ++si;
      skip_empty(source, si);
      if (si < source.size()) {
        source_offset = source[si].offset;
        source_remaining = source[si].length;
      }
    }
    if (destination_remaining == 0) {
      ++di;
      skip_empty(destination, di);
      if (di < destination.size()) {
        destination_offset = destination[di].offset;
        destination_remaining = destination[di].length;
      }
    }
    if (source_remaining > 0 && destination_remaining > 0) continue;
    if (source_remaining == 0 && destination_remaining == 0) return {};
    return std::unexpected(storage::StorageError::InvalidView{});
  }
}

// One copy without its block values: offsets, byte count and pattern.
struct CopyPiece {
  std::uint32_t source_offset = 0;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  CopyPattern pattern;
  friend bool operator==(const CopyPiece&, const CopyPiece&) = default;
};

// The pairing walk's pieces folded: runs of equal pieces of whole 8-byte words at constant
// positive source and destination steps, at most 512 bytes in all, become one copy (contiguous
// when adjacent on both sides, else strided); everything else stays one copy per piece.
std::expected<std::vector<CopyPiece>, storage::StorageError> fold_copy_spans(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination);

template <class V>
std::expected<std::vector<CopyOperation<V>>, storage::StorageError> CopyOperation<V>::from_spans(
    V source, V destination, std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans) {
  ZELVOR_TRY_ASSIGN(auto pieces, fold_copy_spans(source_spans, destination_spans));
  std::vector<CopyOperation<V>> copies;
  copies.reserve(pieces.size());
  for (CopyPiece& piece : pieces) {
    copies.push_back(CopyOperation<V>{source, piece.source_offset, destination, piece.destination_offset, piece.bytes,
                                      std::move(piece.pattern)});
  }
  return copies;
}

}  // namespace txu_codegen::low::copy
