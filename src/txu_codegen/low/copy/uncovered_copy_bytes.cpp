// Coverage gaps of a destination shard.
#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"

#include <algorithm>
#include <cstdint>

#include "txu_codegen/storage/byte_spans.hpp"

namespace txu_codegen::low::copy {

using storage::ByteSpan;
using storage::StorageError;

std::expected<std::vector<ByteSpan>, StorageError> uncovered_copy_bytes(const ShardStorage& destination,
                                                                       std::span<const CopyMapping> mappings,
                                                                       bool physical) {
  std::uint64_t total = destination.format->precision.element_size();
  for (const auto& extent : destination.extents) {
    if (__builtin_mul_overflow(total, static_cast<std::uint64_t>(extent.stored()), &total)) {
      return std::unexpected(StorageError::overflow());
    }
  }
  if (total > UINT32_MAX) return std::unexpected(StorageError::overflow());

  std::vector<ByteSpan> covered;
  for (const CopyMapping& mapping : mappings) {
    std::expected<std::vector<ByteSpan>, StorageError> spans;
    if (physical) {
      spans = storage::physical_byte_spans(*destination.format, destination.extents, mapping.destination_extents);
    } else {
      std::vector<mid::layout::ShardExtent> logical(mapping.destination_extents.begin(),
                                                    mapping.destination_extents.end());
      for (auto& extent : logical) extent.physical_end = extent.logical_end;
      spans = storage::byte_spans(*destination.format, destination.extents, logical, false);
    }
    if (!spans) return std::unexpected(spans.error());
    covered.insert(covered.end(), spans->begin(), spans->end());
  }
  std::sort(covered.begin(), covered.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  covered.push_back(ByteSpan{static_cast<std::uint32_t>(total), 0});

  std::vector<ByteSpan> gaps;
  std::uint64_t covered_end = 0;
  for (const ByteSpan& span : covered) {
    std::uint32_t end = 0;
    if (__builtin_add_overflow(span.offset, span.length, &end)) return std::unexpected(StorageError::overflow());
    if (end > total) return std::unexpected(StorageError::invalid_view());
    if (covered_end < span.offset) {
      const std::uint64_t gap_start = covered_end & ~std::uint64_t{7};
      std::uint64_t gap_end = (static_cast<std::uint64_t>(span.offset) + 7) & ~std::uint64_t{7};
      if (gap_end > UINT32_MAX) return std::unexpected(StorageError::overflow());
      gap_end = std::min(gap_end, total);
      if (gaps.empty() || static_cast<std::uint64_t>(gaps.back().offset) + gaps.back().length < gap_start) {
        gaps.push_back(ByteSpan{static_cast<std::uint32_t>(gap_start), static_cast<std::uint32_t>(gap_end - gap_start)});
      } else {
        gaps.back().length = static_cast<std::uint32_t>(gap_end - gaps.back().offset);
      }
    }
    covered_end = std::max<std::uint64_t>(covered_end, end);
  }
  return gaps;
}

}  // namespace txu_codegen::low::copy
