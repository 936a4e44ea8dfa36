// View validation, the element offsets of every storage order and the span walks, with the
// shortcuts for whole shards and single block-major row blocks.
#include "txu_codegen/storage/byte_spans.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "txu_codegen/storage/internal/checked.hpp"
#include "txu_codegen/storage/internal/shard_storage.hpp"
#include "txu_codegen/storage/matrix_order.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::storage {

using internal::Checked;
using internal::ShardStorage;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;

namespace {

constexpr std::string_view kTarget = "txu_codegen::storage";
constexpr std::uint32_t kUnlimited = std::numeric_limits<std::uint32_t>::max();

bool view_fits(std::span<const ShardExtent> shard, std::span<const ShardExtent> view) {
  if (view.size() != shard.size()) return false;
  for (std::size_t k = 0; k < shard.size(); ++k) {
    const ShardExtent& s = shard[k];
    const ShardExtent& v = view[k];
    if (v.axis != s.axis || s.start > v.start || v.start > v.logical_end || v.logical_end > v.physical_end ||
        v.physical_end > s.physical_end) {
      return false;
    }
  }
  return true;
}

std::expected<void, StorageError> checked_view(const TensorFormat& format, std::span<const ShardExtent> shard,
                                               std::span<const ShardExtent> view) {
  if (view_fits(shard, view)) return {};
  ZELVOR_EVENT(zelvor::log::Level::Error, kTarget, "tensor view falls outside its storage shard",
               {"layout", zelvor::debug_string(format.layout)},
               {"shard_extents", zelvor::debug_string(std::vector<ShardExtent>(shard.begin(), shard.end()))},
               {"view_extents", zelvor::debug_string(std::vector<ShardExtent>(view.begin(), view.end()))});
  return std::unexpected(StorageError::InvalidView{});
}

struct Walk {
  bool column_wise = false;
  std::uint32_t unit = kUnlimited;  // elements contiguous in aligned groups along the innermost walked dimension
};

Walk walk_of(const ElementOrder& order, std::uint32_t group, bool allow_column_wise, std::size_t rank) {
  const bool may_swap = allow_column_wise && rank >= 2;
  if (order.is_row_major()) return Walk{false, kUnlimited};
  if (auto block = order.as_block_major()) {
    if (block->kind == BlockMajorOrder::Kind::Matrix) return may_swap ? Walk{true, group} : Walk{false, 1};
    return Walk{false, group};
  }
  switch (*order.as_amp()) {
    case AmpOrder::TransposedLeft:
      return may_swap ? Walk{true, group} : Walk{false, 1};
    case AmpOrder::TransposedOutput:
      return may_swap ? Walk{true, 2} : Walk{false, 1};
    case AmpOrder::Left:
    case AmpOrder::TransposedRight:
      return Walk{false, group};
    case AmpOrder::Output:
      return Walk{false, 2};
  }
  return Walk{false, 1};
}

// Appends a span, growing the last one when this one starts where it ends.
std::expected<void, StorageError> push_span(std::vector<ByteSpan>& spans, ByteSpan span) {
  if (!spans.empty() && spans.back().offset + static_cast<std::uint64_t>(spans.back().length) == span.offset) {
    const Checked length = Checked(spans.back().length) + span.length;
    if (length.overflowed()) return std::unexpected(StorageError::Overflow{});
    spans.back().length = length.value();
    return {};
  }
  spans.push_back(span);
  return {};
}

// Output panels store each row's aligned 16 columns (TransposedOutput: each column's aligned 16
// rows) as one contiguous, permuted group. When only the set of bytes matters, a run that covers
// such a group whole can take it at once, starting at the group's first element (slot 0).
std::uint32_t set_group(const ElementOrder& order, bool column_wise) {
  if (auto amp = order.as_amp()) {
    if (*amp == AmpOrder::Output && !column_wise) return 16;
    if (*amp == AmpOrder::TransposedOutput && column_wise) return 16;
  }
  return 0;
}

// The spans of a validated view, walking its elements in row-major order of the walked
// dimensions (the last two swapped when walking column-wise), one run at a time. With
// `by_set_groups` the spans only need to cover the right bytes, in any order.
std::expected<std::vector<ByteSpan>, StorageError> walk_spans(const TensorFormat& format,
                                                              std::span<const ShardExtent> shard,
                                                              std::span<const ShardExtent> view, bool allow_column_wise,
                                                              bool by_set_groups) {
  const ShardStorage storage(format, shard);
  const std::size_t n = view.size();
  const Walk walk = walk_of(storage.order(), storage.group(), allow_column_wise, n);
  const std::uint32_t group_run = by_set_groups ? set_group(storage.order(), walk.column_wise) : 0;
  // Storage that is valid as a whole takes the fast offsets; otherwise every offset is checked
  // and the first failure is the result.
  const bool validated = storage.validated_bytes().has_value();

  // Walked dimension i is shard dimension dimension_of[i].
  std::vector<std::size_t> dimension_of(n);
  for (std::size_t i = 0; i < n; ++i) dimension_of[i] = i;
  if (walk.column_wise) std::swap(dimension_of[n - 2], dimension_of[n - 1]);

  std::vector<std::uint32_t> walked_sizes(n);
  std::vector<std::uint32_t> first_position(n);  // shard position of the view's first element
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const ShardExtent& v = view[dimension_of[i]];
    walked_sizes[i] = v.physical_end - v.start;
    if (__builtin_mul_overflow(total, std::uint64_t{walked_sizes[i]}, &total)) {
      return std::unexpected(StorageError::Overflow{});
    }
  }
  for (std::size_t k = 0; k < n; ++k) first_position[k] = view[k].start - shard[k].start;

  std::vector<ByteSpan> spans;
  if (total == 0) return spans;

  const std::uint32_t element_size = storage.element_size();
  const std::size_t innermost = n == 0 ? 0 : dimension_of[n - 1];
  std::vector<std::uint32_t> coordinates(n, 0);  // walked coordinates, last fastest
  std::vector<std::uint32_t> position = first_position;
  while (true) {
    for (std::size_t i = 0; i < n; ++i) position[dimension_of[i]] = first_position[dimension_of[i]] + coordinates[i];
    std::uint32_t offset = 0;
    if (validated) {
      offset = static_cast<std::uint32_t>(storage.fast_offset(position));
    } else {
      ZELVOR_TRY_ASSIGN(auto checked, storage.element_offset(position));
      offset = checked;
    }
    const std::uint32_t rest = n == 0 ? 1 : walked_sizes[n - 1] - coordinates[n - 1];
    std::uint32_t run = rest;
    if (n > 0) {
      const std::uint32_t y = position[innermost];
      if (group_run != 0 && y % group_run == 0 && rest >= group_run) {
        run = group_run;
      } else if (walk.unit != kUnlimited) {
        run = std::min(rest, walk.unit - y % walk.unit);
      }
    }
    const Checked byte_offset = Checked(offset) * element_size;
    const Checked byte_length = Checked(run) * element_size;
    if (byte_offset.overflowed() || byte_length.overflowed()) return std::unexpected(StorageError::Overflow{});
    ZELVOR_TRY(push_span(spans, ByteSpan{byte_offset.value(), byte_length.value()}));
    if (n == 0) break;
    // Advance by the run, carrying into the outer walked dimensions.
    coordinates[n - 1] += run;
    std::size_t i = n - 1;
    while (coordinates[i] == walked_sizes[i]) {
      coordinates[i] = 0;
      if (i == 0) return spans;
      --i;
      ++coordinates[i];
    }
  }
  return spans;
}

bool covers_shard(std::span<const ShardExtent> shard, std::span<const ShardExtent> view) {
  for (std::size_t k = 0; k < shard.size(); ++k) {
    if (view[k].start != shard[k].start || view[k].physical_end != shard[k].physical_end) return false;
  }
  return true;
}

// Sorts disjoint spans and merges the touching ones. Many spans over a small shard are collected
// in a bitmap of the shard's elements instead of being sorted; both give the maximal runs.
std::expected<std::vector<ByteSpan>, StorageError> sort_and_coalesce(std::vector<ByteSpan> spans,
                                                                     std::optional<std::uint64_t> shard_bytes,
                                                                     std::uint32_t element_size) {
  const std::uint64_t elements = shard_bytes.value_or(0) / element_size;
  const std::uint64_t words = (elements + 63) / 64;
  std::vector<ByteSpan> coalesced;
  if (shard_bytes && spans.size() >= 64 && words <= spans.size() * 4) {
    std::vector<std::uint64_t> bits(words, 0);
    for (const ByteSpan& span : spans) {
      std::uint64_t first = span.offset / element_size;
      const std::uint64_t end = first + span.length / element_size;
      while (first < end) {
        const std::uint64_t bit = first % 64;
        const std::uint64_t take = std::min<std::uint64_t>(64 - bit, end - first);
        const std::uint64_t mask = take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1) << bit;
        bits[first / 64] |= mask;
        first += take;
      }
    }
    std::uint64_t element = 0;
    while (element < elements) {
      // Skip clear bits, then measure the run of set bits.
      std::uint64_t word = bits[element / 64] >> (element % 64);
      if (word == 0) {
        element = (element / 64 + 1) * 64;
        continue;
      }
      element += static_cast<std::uint64_t>(__builtin_ctzll(word));
      const std::uint64_t start = element;
      while (element < elements) {
        const std::uint64_t ones = ~(bits[element / 64] >> (element % 64));
        const std::uint64_t available = 64 - element % 64;
        const std::uint64_t run = ones == 0 ? available : std::min<std::uint64_t>(available, __builtin_ctzll(ones));
        element += run;
        if (run < available) break;
      }
      coalesced.push_back(ByteSpan{static_cast<std::uint32_t>(start * element_size),
                                   static_cast<std::uint32_t>((element - start) * element_size)});
    }
    return coalesced;
  }
  std::sort(spans.begin(), spans.end());
  coalesced.reserve(spans.size());
  for (const ByteSpan& span : spans) {
    ZELVOR_TRY(push_span(coalesced, span));
  }
  return coalesced;
}

// A view of block-major storage that covers exactly one row block (row_block positions starting
// at a multiple of it, along the order's row dimension), whole column blocks along the other
// matrix dimension, and the whole of every leading dimension: one contiguous range per leading
// slice. Nothing when the view is not of that form.
std::optional<std::vector<ByteSpan>> row_block_spans(const TensorFormat& format, std::span<const ShardExtent> shard,
                                                     std::span<const ShardExtent> view, std::uint64_t shard_bytes) {
  const std::optional<BlockMajorOrder> block = format.layout.order.as_block_major();
  const std::size_t n = shard.size();
  if (!block || n < 2 || block->row_block == 0 || block->column_block == 0 || shard_bytes == 0) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k + 2 < n; ++k) {
    if (view[k].start != shard[k].start || view[k].physical_end != shard[k].physical_end) return std::nullopt;
  }
  const bool transposed = block->kind == BlockMajorOrder::Kind::TransposedMatrix;
  const std::size_t row_dimension = transposed ? n - 1 : n - 2;
  const std::size_t column_dimension = transposed ? n - 2 : n - 1;
  const std::uint32_t row_block = block->row_block;
  const std::uint32_t column_block = block->column_block;
  const std::uint32_t row_position = view[row_dimension].start - shard[row_dimension].start;
  const std::uint32_t row_count = view[row_dimension].physical_end - view[row_dimension].start;
  const std::uint32_t column_position = view[column_dimension].start - shard[column_dimension].start;
  const std::uint32_t column_count = view[column_dimension].physical_end - view[column_dimension].start;
  if (row_count != row_block || row_position % row_block != 0 || column_count == 0 ||
      column_count % column_block != 0 || column_position % column_block != 0) {
    return std::nullopt;
  }
  // The whole shard's bytes fit in 32 bits (checked by the caller), so every offset below does.
  const std::uint64_t element_size = format.precision.element_size();
  const std::uint64_t stored_columns = shard[column_dimension].physical_end - shard[column_dimension].start;
  const std::uint64_t slice_elements =
      std::uint64_t{shard[n - 2].physical_end - shard[n - 2].start} * (shard[n - 1].physical_end - shard[n - 1].start);
  std::uint64_t slices = 1;
  for (std::size_t k = 0; k + 2 < n; ++k) slices *= shard[k].physical_end - shard[k].start;
  const std::uint64_t in_slice =
      (std::uint64_t{row_position} / row_block * stored_columns + column_position) * row_block;
  const std::uint64_t length = std::uint64_t{row_block} * column_count * element_size;

  std::vector<ByteSpan> spans;
  for (std::uint64_t slice = 0; slice < slices; ++slice) {
    const std::uint64_t offset = (slice * slice_elements + in_slice) * element_size;
    // Touching spans merge; the lengths stay within the shard's 32-bit byte count.
    (void)push_span(spans, ByteSpan{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
  }
  return spans;
}

}  // namespace

std::expected<void, StorageError> validate_view(const TensorFormat& format, std::span<const ShardExtent> shard,
                                                std::span<const ShardExtent> view) {
  return checked_view(format, shard, view);
}

std::expected<std::vector<ByteSpan>, StorageError> byte_spans(const TensorFormat& format,
                                                              std::span<const ShardExtent> shard,
                                                              std::span<const ShardExtent> view,
                                                              bool allow_column_wise) {
  ZELVOR_TRY(checked_view(format, shard, view));
  return walk_spans(format, shard, view, allow_column_wise, false);
}

std::expected<std::vector<ByteSpan>, StorageError> physical_byte_spans(const TensorFormat& format,
                                                                       std::span<const ShardExtent> shard,
                                                                       std::span<const ShardExtent> view) {
  ZELVOR_TRY(checked_view(format, shard, view));

  // The whole shard is one span, unless the order cannot hold it (the walk would fail on the first
  // element with the same error) or it is empty (no spans).
  const ShardStorage storage(format, shard);
  const std::expected<std::uint64_t, StorageError> bytes = storage.validated_bytes();
  if (covers_shard(shard, view)) {
    ZELVOR_TRY(bytes);
    if (*bytes == 0) return std::vector<ByteSpan>{};
    return std::vector<ByteSpan>{ByteSpan{0, static_cast<std::uint32_t>(*bytes)}};
  }
  if (bytes) {
    if (auto spans = row_block_spans(format, shard, view, *bytes)) return *std::move(spans);
  }
  ZELVOR_TRY_ASSIGN(auto spans, walk_spans(format, shard, view, true, true));
  return sort_and_coalesce(std::move(spans), bytes ? std::optional(*bytes) : std::nullopt, storage.element_size());
}

}  // namespace txu_codegen::storage
