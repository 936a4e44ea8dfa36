// Coverage gaps of a destination shard.
#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"

#include <algorithm>
#include <cstdint>

#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::copy {

using storage::ByteSpan;
using storage::StorageError;

namespace {

// Destinations up to this size find their gaps with a bitmap of covered bytes, larger ones by
// sorting the covered spans.
constexpr std::uint64_t bitmap_limit_bytes = std::uint64_t{64} << 20;

// Whether the mappings' boxes (their stored positions with `physical`, else their logical
// elements) together cover every stored position of the destination, checked on a bitmap of its
// positions. False also when the check cannot decide cheaply (a box outside the destination, a
// rank mismatch, a large destination), so the caller falls back to the byte spans.
bool covers_every_position(const ShardStorage& destination, std::span<const CopyMapping> mappings, bool physical) {
  constexpr std::uint64_t position_limit = std::uint64_t{1} << 24;
  const auto extents = destination.extents;
  const std::size_t rank = extents.size();
  if (rank == 0) return false;
  std::uint64_t positions = 1;
  for (const auto& extent : extents) positions *= extent.stored();
  if (positions == 0 || positions > position_limit) return false;
  const std::uint64_t row_length = extents[rank - 1].stored();
  std::vector<std::uint64_t> marked((positions + 63) / 64, 0);
  std::vector<std::uint32_t> index(rank, 0);
  for (const CopyMapping& mapping : mappings) {
    const auto box = mapping.destination_extents;
    if (box.size() != rank) return false;
    std::vector<std::uint32_t> from(rank);
    std::vector<std::uint32_t> to(rank);
    bool empty = false;
    for (std::size_t i = 0; i < rank; ++i) {
      const std::uint32_t end = physical ? box[i].physical_end : box[i].logical_end;
      if (box[i].start < extents[i].start || end > extents[i].physical_end || box[i].start > end) return false;
      from[i] = box[i].start - extents[i].start;
      to[i] = end - extents[i].start;
      empty = empty || from[i] == to[i];
    }
    if (empty) continue;
    // Every row of the box along the last axis, rows in row-major order.
    std::copy(from.begin(), from.end(), index.begin());
    while (true) {
      std::uint64_t row = 0;
      for (std::size_t i = 0; i + 1 < rank; ++i) row = row * extents[i].stored() + index[i];
      std::uint64_t first = row * row_length + from[rank - 1];
      const std::uint64_t last = row * row_length + to[rank - 1];
      while (first < last) {
        const std::uint64_t bit = first % 64;
        const std::uint64_t count = std::min<std::uint64_t>(64 - bit, last - first);
        marked[first / 64] |= (count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1)) << bit;
        first += count;
      }
      std::size_t axis = rank - 1;
      while (axis > 0) {
        --axis;
        if (++index[axis] < to[axis]) break;
        index[axis] = from[axis];
        if (axis == 0) goto next_mapping;
      }
      if (rank == 1) break;
    }
  next_mapping:;
  }
  for (std::uint64_t word = 0; word < positions / 64; ++word) {
    if (marked[word] != ~std::uint64_t{0}) return false;
  }
  const std::uint64_t rest = positions % 64;
  return rest == 0 || marked.back() == ((std::uint64_t{1} << rest) - 1);
}

}  // namespace

std::expected<std::vector<ByteSpan>, StorageError> uncovered_copy_bytes(const ShardStorage& destination,
                                                                        std::span<const CopyMapping> mappings,
                                                                        bool physical) {
  std::uint64_t total = destination.format->precision.element_size();
  for (const auto& extent : destination.extents) {
    if (__builtin_mul_overflow(total, static_cast<std::uint64_t>(extent.stored()), &total)) {
      return std::unexpected(StorageError::Overflow{});
    }
  }
  if (total > UINT32_MAX) return std::unexpected(StorageError::Overflow{});

  // Mappings that cover every element of a padding-free destination (the common case) leave no
  // gap; with logical coverage, any padding is a gap, so only padding-free destinations qualify.
  const bool padded = std::any_of(destination.extents.begin(), destination.extents.end(),
                                  [](const auto& extent) { return extent.physical_end != extent.logical_end; });
  if ((physical || !padded) && covers_every_position(destination, mappings, physical)) return std::vector<ByteSpan>{};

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
    ZELVOR_TRY(spans);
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
    if (__builtin_add_overflow(span.offset, span.length, &end)) return std::unexpected(StorageError::Overflow{});
    if (end > total) return std::unexpected(StorageError::InvalidView{});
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
      if (!add_gap(start, std::min(position, total))) return std::unexpected(StorageError::Overflow{});
    }
    return gaps;
  }

  std::sort(covered.begin(), covered.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  std::uint64_t covered_end = 0;
  for (const ByteSpan& span : covered) {
    if (covered_end < span.offset && !add_gap(covered_end, span.offset)) {
      return std::unexpected(StorageError::Overflow{});
    }
    covered_end = std::max<std::uint64_t>(covered_end, std::uint64_t{span.offset} + span.length);
  }
  if (covered_end < total && !add_gap(covered_end, total)) return std::unexpected(StorageError::Overflow{});
  return gaps;
}

}  // namespace txu_codegen::low::copy
