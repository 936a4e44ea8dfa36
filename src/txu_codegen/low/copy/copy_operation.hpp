// A tile-local copy between two block values of one tile, contiguous or strided; offsets are
// counted from the start of each block value's storage.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::copy {

namespace copy_pattern {

// One run of `bytes` bytes.
struct Contiguous {
  friend bool operator==(const Contiguous&, const Contiguous&) = default;
};

// `rows` runs of `row_bytes` bytes; run r starts at source_offset + r * source_stride and lands at
// destination_offset + r * destination_stride.
struct Strided {
  std::uint32_t rows = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
  friend bool operator==(const Strided&, const Strided&) = default;
};

}  // namespace copy_pattern

struct CopyPattern : internal::VariantRecord<copy_pattern::Contiguous, copy_pattern::Strided> {
  using Contiguous = copy_pattern::Contiguous;
  using Strided = copy_pattern::Strided;

  using VariantRecord::VariantRecord;

  friend bool operator==(const CopyPattern&, const CopyPattern&) = default;
};

inline void debug_format(std::string& out, const CopyPattern& pattern) {
  if (const auto* strided = pattern.get_if<CopyPattern::Strided>()) {
    zelvor::DebugStruct(out, "Strided")
        .field("rows", strided->rows)
        .field("row_bytes", strided->row_bytes)
        .field("source_stride", strided->source_stride)
        .field("destination_stride", strided->destination_stride)
        .finish();
  } else {
    out += "Contiguous";
  }
}

// Generic over the identifier of the values it connects; the tile graph uses BlockValueId.
template <class V>
struct CopyOperation {
  V source;
  std::uint32_t source_offset = 0;
  V destination;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;  // total bytes moved (Strided: rows * row_bytes)
  CopyPattern pattern;

  // The copies that move the bytes of `source_spans` onto those of `destination_spans`, byte k to
  // byte k, folded (defined in copy_spans.hpp).
  static std::expected<std::vector<CopyOperation>, storage::StorageError> from_spans(
      V source, V destination, std::span<const storage::ByteSpan> source_spans,
      std::span<const storage::ByteSpan> destination_spans);

  friend bool operator==(const CopyOperation&, const CopyOperation&) = default;
};

template <class V>
void debug_format(std::string& out, const CopyOperation<V>& copy) {
  zelvor::DebugStruct(out, "CopyOperation")
      .field("source", copy.source)
      .field("source_offset", copy.source_offset)
      .field("destination", copy.destination)
      .field("destination_offset", copy.destination_offset)
      .field("bytes", copy.bytes)
      .field("pattern", copy.pattern)
      .finish();
}

}  // namespace txu_codegen::low::copy
