// Preparing, coalescing and re-addressing the pending transfers of a phase.
#include "txu_codegen/exchange/prepare_transfers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::exchange {
namespace {

using low::graph::BlockValueId;

// Words are four bytes, so a chunk never carries more bytes than a pending transfer may hold in
// words.
constexpr std::uint32_t max_chunk_bytes = max_pending_words * 4;

// An id outside the graph's value list is treated as an internal fault: the process aborts instead
// of returning an error.
const low::graph::BlockValue& block_of(std::span<const low::graph::BlockValue> values, BlockValueId id) {
  if (id.index >= values.size()) {
    std::fprintf(stderr, "internal exchange error: block value %u is not in the tile graph\n", id.index);
    std::abort();
  }
  return values[id.index];
}

std::expected<std::vector<storage::ByteSpan>, ExchangeLoweringError> spans_of(const low::graph::BlockValue& block,
                                                                              const low::graph::ShardView& view,
                                                                              bool physical_order) {
  // Source and destinations are always split in the same order, chosen once per exchange, so their
  // spans line up byte for byte.
  auto spans = physical_order ? storage::physical_byte_spans(block.tensor.format, block.extents, view.extents)
                              : storage::byte_spans(block.tensor.format, block.extents, view.extents, false);
  if (!spans) return std::unexpected(ExchangeLoweringError::Storage{spans.error()});
  return std::move(*spans);
}

std::expected<std::uint32_t, ExchangeLoweringError> total_bytes(std::span<const storage::ByteSpan> spans) {
  std::uint32_t total = 0;
  for (const storage::ByteSpan& span : spans) {
    // The running sum is checked at each span, so totals above 32 bits are rejected; an empty list
    // gives 0.
    if (__builtin_add_overflow(total, span.length, &total)) return std::unexpected(ExchangeLoweringError::Overflow{});
  }
  return total;
}

// Returns true when the sum fits in 32 bits, with the result in `out`.
bool add(std::uint32_t a, std::uint32_t b, std::uint32_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Whether `next` continues `last` on the source and every destination within the word bound.
bool continues(const PendingTransfer& last, const PendingTransfer& next) {
  // Only pieces of one source shard with the same source tile and width can merge.
  if (last.source != next.source || last.width != next.width || last.source_shard != next.source_shard) return false;
  // The step is the byte length of `last`. It is computed in 64 bits so that a large word count
  // cannot wrap before the check; for example, 16 words give a step of 64 bytes.
  std::uint64_t const bytes = std::uint64_t{last.words} * 4;
  if (bytes > 0xFFFFFFFFu) return false;
  auto const step = static_cast<std::uint32_t>(bytes);
  std::uint32_t sum = 0;
  // `next` must start exactly where `last` ends in the shard: with a 64-byte step, an offset of 0
  // must be followed by 64.
  if (!add(last.source_offset, step, sum) || sum != next.source_offset) return false;
  if (last.destinations.size() != next.destinations.size() ||
      last.source_addresses.size() != next.source_addresses.size()) {
    return false;
  }
  for (std::size_t i = 0; i < last.source_addresses.size(); ++i) {
    if (!add(last.source_addresses[i], step, sum) || sum != next.source_addresses[i]) return false;
  }
  for (std::size_t i = 0; i < last.destinations.size(); ++i) {
    // Destinations must name the same tiles in the same order, and each address must advance by
    // the same step, so one merged transfer still writes every destination in a single contiguous
    // run.
    if (last.destinations[i].first != next.destinations[i].first) return false;
    if (!add(last.destinations[i].second, step, sum) || sum != next.destinations[i].second) return false;
  }
  // The merged word count must stay within the pending-transfer bound, so a long contiguous run
  // ends up as several transfers.
  return add(last.words, next.words, sum) && sum <= max_pending_words;
}

}  // namespace

RepeatIterations repeat_iterations(const low::LowProgram& program) {
  RepeatIterations iterations;
  for (const low::RepeatRun& run : program.repeat_runs) {
    // A later run that names the same argument replaces the earlier block list.
    for (const low::graph::RepeatIterated& iterated : run.iterated) iterations[iterated.argument] = iterated.blocks;
  }
  return iterations;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    std::span<const low::graph::BlockValue> values, const place::Placement& placement,
    const low::graph::LogicalExchange& exchange) {
  const low::graph::BlockValue& source = block_of(values, exchange.source.shard);
  // The span order is decided once from the graph values and used for the source and for every
  // destination.
  bool const physical_order = exchange.span_order(values);
  auto const base = placement.addresses.find(source.id);
  if (base == placement.addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});

  struct Destination {
    std::uint16_t tile;
    std::uint32_t address;
    std::vector<storage::ByteSpan> spans;
    std::size_t span = 0;
    std::uint32_t offset = 0;
  };
  std::vector<Destination> destinations;
  destinations.reserve(exchange.destinations.size());
  for (const low::graph::ShardView& view : exchange.destinations) {
    const low::graph::BlockValue& block = block_of(values, view.shard);
    // A destination backed by shared storage cannot receive an exchange.
    if (block.origin.kind == low::graph::BlockOrigin::Kind::SharedStorage) {
      return std::unexpected(ExchangeLoweringError::InvalidDestination{});
    }
    auto const address = placement.addresses.find(block.id);
    if (address == placement.addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
    ZELVOR_TRY_ASSIGN(auto spans, spans_of(block, view, physical_order));
    destinations.push_back(Destination{block.tile, address->second, std::move(spans)});
  }
  // An exchange without destinations is rejected as a size mismatch.
  if (destinations.empty()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});

  ZELVOR_TRY_ASSIGN(auto const source_spans, spans_of(source, exchange.source, physical_order));
  ZELVOR_TRY_ASSIGN(auto const source_total, total_bytes(source_spans));
  for (const Destination& destination : destinations) {
    ZELVOR_TRY_ASSIGN(auto const total, total_bytes(destination.spans));
    // Every destination must take exactly as many bytes as the source sends; the chunk loop below
    // relies on this.
    if (total != source_total) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
  }

  std::vector<PendingTransfer> transfers;
  std::size_t span = 0;
  std::uint32_t offset = 0;
  while (span < source_spans.size()) {
    const storage::ByteSpan& current = source_spans[span];
    // Source spans must be non-empty and start on a word boundary.
    if (current.length == 0 || current.offset % 4 != 0) {
      return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
    }
    // A chunk ends at the nearest of three limits: the end of the current source span, the chunk
    // cap, and the end of any destination's current span. For example, a 24-byte source span
    // against destination spans of 8 and 16 bytes yields chunks of 8 and 16 bytes.
    std::uint32_t chunk = std::min(current.length - offset, max_chunk_bytes);
    for (const Destination& destination : destinations) {
      // A destination that has used up all its spans while source bytes remain means the layouts
      // disagree.
      if (destination.span >= destination.spans.size()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
      const storage::ByteSpan& target = destination.spans[destination.span];
      if (target.offset % 4 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
      chunk = std::min(chunk, target.length - destination.offset);
    }
    // Word transfers need a non-zero whole number of words, so a span length that is not a
    // multiple of 4 fails here.
    if (chunk == 0 || chunk % 4 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});

    std::uint32_t address = 0;
    // The source address is the shard's placed base, plus the span's offset within the shard, plus
    // the progress inside that span.
    if (!add(current.offset, base->second, address) || !add(address, offset, address)) {
      return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    PendingTransfer transfer;
    transfer.source = source.tile;
    for (const Destination& destination : destinations) {
      std::uint32_t at = 0;
      if (!add(destination.address, destination.spans[destination.span].offset, at) ||
          !add(at, destination.offset, at)) {
        return std::unexpected(ExchangeLoweringError::Overflow{});
      }
      transfer.destinations.emplace_back(destination.tile, at);
    }
    // The offset within the source shard is used to recognize contiguous pieces when coalescing
    // and to re-address repeat iterations.
    std::uint32_t shard_offset = 0;
    if (!add(current.offset, offset, shard_offset)) return std::unexpected(ExchangeLoweringError::Overflow{});
    transfer.words = chunk / 4;
    // There is a single source address for now; `attach_repeat_source_addresses` may replace it
    // with one address per iteration.
    transfer.source_addresses = {address};
    transfer.source_elements = memory_elements(address, word_range_end(address, transfer.words));
    transfer.source_shard = source.id;
    transfer.source_offset = shard_offset;
    transfers.push_back(std::move(transfer));

    offset += chunk;
    if (offset == current.length) {
      ++span;
      offset = 0;
    }
    // Destinations advance by the same chunk. One that reaches the end of its last span now points
    // past its list, which the check at the top of the loop or the final check catches.
    for (Destination& destination : destinations) {
      destination.offset += chunk;
      if (destination.offset == destination.spans[destination.span].length) {
        ++destination.span;
        destination.offset = 0;
      }
    }
  }
  for (const Destination& destination : destinations) {
    // Every destination must finish exactly at the end of its last span; leftover bytes mean the
    // source and destination layouts disagree.
    if (destination.span != destination.spans.size() || destination.offset != 0) {
      return std::unexpected(ExchangeLoweringError::SizeMismatch{});
    }
  }
  return transfers;
}

std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  // Compacted in place: the kept transfers move towards the front, so no second buffer of the
  // list's size is allocated.
  std::size_t kept = 0;
  // A transfer is compared with the last kept one, which may already be merged, so a run of three
  // contiguous pieces folds into one while the word bound allows.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (kept > 0 && continues(transfers[kept - 1], transfers[i])) {
      // Only the word count grows here. Source elements are not recomputed, and
      // `attach_repeat_source_addresses` refreshes them for each transfer.
      transfers[kept - 1].words += transfers[i].words;
    } else {
      if (kept != i) transfers[kept] = std::move(transfers[i]);
      ++kept;
    }
  }
  // Drops the moved-from tail behind the kept transfers.
  transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(kept), transfers.end());
  return transfers;
}

std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(std::vector<PendingTransfer>& transfers,
                                                                          const RepeatIterations& iterations,
                                                                          const place::Placement& placement) {
  for (PendingTransfer& transfer : transfers) {
    // With no repeat iterations, the lookup is skipped and every transfer just has its source
    // elements refreshed.
    auto const found = iterations.empty() ? iterations.end() : iterations.find(transfer.source_shard);
    if (found == iterations.end()) {
      transfer.refresh_source_elements();
      continue;
    }
    std::vector<std::uint32_t> addresses;
    addresses.reserve(found->second.size());
    for (BlockValueId const block : found->second) {
      auto const at = placement.addresses.find(block);
      if (at == placement.addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
      std::uint32_t address = 0;
      // Each iteration block keeps the same offset within its shard. For example, blocks placed at
      // 0x1000 and 0x2000 with a shard offset of 64 give 0x1040 and 0x2040.
      if (!add(at->second, transfer.source_offset, address)) return std::unexpected(ExchangeLoweringError::Overflow{});
      addresses.push_back(address);
    }
    // The first iteration's address must equal the address already computed from the placed shard;
    // otherwise the repeated rows cannot share one transfer shape.
    if (addresses.empty() || addresses.front() != transfer.source_addresses.front()) {
      return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
    }
    transfer.source_addresses = std::move(addresses);
    transfer.refresh_source_elements();
  }
  return {};
}

}  // namespace txu_codegen::exchange
