// Coverage gaps of a destination shard.
#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"

#include <algorithm>
#include <cstdint>

#include "txu_codegen/storage/byte_spans.hpp"

namespace txu_codegen::low::copy {

using storage::ByteSpan;
using storage::StorageError;

namespace {

// Destinations up to this size find their gaps with a bitmap of covered bytes, larger ones by
// sorting the covered spans.
constexpr std::uint64_t bitmap_limit_bytes = std::uint64_t{64} << 20;

}  // namespace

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
  std::vector<ByteSpan> gaps;
  const auto add_gap = [&gaps, total](std::uint64_t start, std::uint64_t next_covered) -> bool {
    const std::uint64_t gap_start = start & ~std::uint64_t{7};
    std::uint64_t gap_end = (next_covered + 7) & ~std::uint64_t{7};
    if (gap_end > UINT32_MAX) return false;
    gap_end = std::min(gap_end, total);
    if (gaps.empty() || static_cast<std::uint64_t>(gaps.back().offset) + gaps.back().length < gap_start) {
      gaps.push_back(ByteSpan{static_cast<std::uint32_t>(gap_start), static_cast<std::uint32_t>(gap_end - gap_start)});
    } else {
      gaps.back().length = static_cast<std::uint32_t>(gap_end - gaps.back().offset);
    }
    return true;
  };
  for (const ByteSpan& span : covered) {
    std::uint32_t end = 0;
    if (__builtin_add_overflow(span.offset, span.length, &end)) return std::unexpected(StorageError::overflow());
    if (end > total) return std::unexpected(StorageError::invalid_view());
  }

  if (total <= bitmap_limit_bytes) {
    // Mark the covered bytes, then walk the uncovered runs in address order.
    std::vector<std::uint64_t> marked((total + 63) / 64, 0);
    for (const ByteSpan& span : covered) {
      std::uint64_t from = span.offset;
      const std::uint64_t to = std::uint64_t{span.offset} + span.length;
      while (from < to) {
        const std::uint64_t bit = from % 64;
        const std::uint64_t count = std::min<std::uint64_t>(64 - bit, to - from);
        marked[from / 64] |= (count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1)) << bit;
        from += count;
      }
    }
    const auto covered_at = [&](std::uint64_t byte) { return (marked[byte / 64] >> (byte % 64)) & 1; };
    std::uint64_t position = 0;
    while (position < total) {
      // Skip covered bytes a word at a time where possible.
      if (position % 64 == 0 && marked[position / 64] == ~std::uint64_t{0}) {
        position += 64;
        continue;
      }
      if (covered_at(position)) {
        ++position;
        continue;
      }
      const std::uint64_t start = position;
      while (position < total) {
        if (position % 64 == 0 && marked[position / 64] == 0) {
          position += 64;
          continue;
        }
        if (covered_at(position)) break;
        ++position;
      }
      if (!add_gap(start, std::min(position, total))) return std::unexpected(StorageError::overflow());
    }
    return gaps;
  }

  std::sort(covered.begin(), covered.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  std::uint64_t covered_end = 0;
  for (const ByteSpan& span : covered) {
    if (covered_end < span.offset && !add_gap(covered_end, span.offset)) {
      return std::unexpected(StorageError::overflow());
    }
    covered_end = std::max<std::uint64_t>(covered_end, std::uint64_t{span.offset} + span.length);
  }
  if (covered_end < total && !add_gap(covered_end, total)) return std::unexpected(StorageError::overflow());
  return gaps;
}

}  // namespace txu_codegen::low::copy
