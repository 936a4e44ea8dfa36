// Extraction of per-tile exchange traffic and its conflict score under a placement.
#include "txu_codegen/place/exchange/exchange_conflicts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::place::exchange {
namespace {

using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::ShardView;
using zelvor::u128;

// Interleaved elements are numbered after this many standard elements (0x80000 >> 14 = 32), so
// numbering follows address order.
constexpr std::uint32_t standard_elements = 0x80000 >> 14;
constexpr std::uint64_t address_limit = 0xFFFFFFFF;

// Broken internal invariants abort the process instead of returning a StorageError.
[[noreturn]] void invariant_failed(const char* what, std::uint32_t value) {
  std::fprintf(stderr, "internal exchange conflict error: %s %u\n", what, value);
  std::abort();
}

// The memory elements an access touches are consecutive in address order: numbered here with
// the standard elements first, then the interleaved ones.
std::uint32_t linear_element(std::uint32_t address) {
  txu_codegen::exchange::ExchangeMemoryElement const element = txu_codegen::exchange::memory_element(address);
  return element.interleaved ? standard_elements + element.index : element.index;
}

// The first and last element of an access, and its unrounded length.
struct ElementRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t weight = 0;
};

class Scorer {
 public:
  explicit Scorer(const Placement& placement) : placement_(placement) {}

  // Conflict counts weighted send–receive pairs whose element ranges overlap. Example: a send of
  // weight 4 in element 0 and a receive of weight 8 in element 2 give 4 × 8 = 32 pairs, all
  // disjoint, so the conflict is 0.
  u128 conflict(const Traffic& traffic) {
    u128 const sent = collect(traffic.sends, sends_);
    u128 const received = collect(traffic.receives, receives_);
    // With no nonempty sends or no nonempty receives there are no pairs, and the collected totals
    // are discarded.
    if (sends_.empty() || receives_.empty()) return 0;
    // Every pair conflicts except those lying wholly before one another.
    return sent * received - disjoint_before(receives_, sends_) - disjoint_before(sends_, receives_);
  }

 private:
  // Every accessed shard must have an address in the placement; a missing one aborts.
  std::uint32_t address(std::uint32_t shard) const {
    auto const found = placement_.addresses.find(BlockValueId{shard});
    if (found == placement_.addresses.end()) invariant_failed("unplaced shard", shard);
    return found->second;
  }

  // The element ranges of `accesses` (zero-length ones touch nothing) sorted by last element;
  // returns their total weight.
  u128 collect(const std::vector<Access>& accesses, std::vector<ElementRange>& ranges) const {
    ranges.clear();
    u128 total = 0;
    for (const Access& access : accesses) {
      if (access.span.length == 0) continue;
      // The start is clamped to the address limit, and the length is rounded up to 4 bytes.
      // Example: 5 bytes becomes 8, so the last element comes from start + 7, while the weight
      // stays 5.
      std::uint64_t const start = std::min(std::uint64_t{address(access.shard)} + access.span.offset, address_limit);
      std::uint64_t const rounded =
          std::min((std::uint64_t{access.span.length} + 3) & ~std::uint64_t{3}, address_limit);
      std::uint64_t const end = std::min(start + rounded, address_limit);
      // A start clamped at the limit leaves end equal to start, and the access is skipped.
      if (end <= start) continue;
      ranges.push_back({linear_element(static_cast<std::uint32_t>(start)),
                        linear_element(static_cast<std::uint32_t>(end - 1)), access.span.length});
      total += access.span.length;
    }
    // disjoint_before's lower_bound needs the ranges sorted by last element.
    std::ranges::sort(ranges, {}, &ElementRange::last);
    return total;
  }

  // Σ a.weight × b.weight over pairs where b ends before a starts; `before` is sorted by last.
  u128 disjoint_before(const std::vector<ElementRange>& after, const std::vector<ElementRange>& before) {
    // prefix_[k] is the total weight of the first k ranges of `before`; the buffer is reused
    // across calls.
    prefix_.resize(before.size() + 1);
    prefix_[0] = 0;
    for (std::size_t i = 0; i < before.size(); ++i) prefix_[i + 1] = prefix_[i] + before[i].weight;
    u128 sum = 0;
    for (const ElementRange& a : after) {
      // lower_bound finds the first range whose last element is at or past a's first. Only those
      // before it end strictly earlier, so ranges sharing an element count as conflicting.
      auto const ended = std::ranges::lower_bound(before, a.first, {}, &ElementRange::last);
      sum += prefix_[static_cast<std::size_t>(ended - before.begin())] * a.weight;
    }
    return sum;
  }

  const Placement& placement_;
  std::vector<ElementRange> sends_;
  std::vector<ElementRange> receives_;
  std::vector<u128> prefix_;
};

}  // namespace

std::expected<ExchangeConflicts, storage::StorageError> ExchangeConflicts::create(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  ExchangeConflicts conflicts;
  // per_tile is indexed by tile. `touched` lists tiles that gained accesses in the current phase,
  // so only those are collected and reset.
  std::vector<Traffic> per_tile(graph.tile_count);
  std::vector<std::uint16_t> touched;
  auto const append = [&](const ShardView& view, bool send) -> std::expected<void, storage::StorageError> {
    if (view.shard.index >= graph.values.size()) invariant_failed("view of missing block value", view.shard.index);
    const BlockValue& value = graph.values[view.shard.index];
    if (value.tile >= graph.tile_count) invariant_failed("block value on missing tile", value.tile);
    // The view must name the same shard as the value stored at its index; otherwise WrongShard.
    if (view.shard != value.id) return std::unexpected(storage::StorageError::WrongShard{});
    ZELVOR_TRY_ASSIGN(auto spans, storage::physical_byte_spans(value.tensor.format, value.extents, view.extents));
    Traffic& traffic = per_tile[value.tile];
    // A tile is recorded in `touched` on its first access within the phase, so it appears there
    // once.
    if (traffic.sends.empty() && traffic.receives.empty()) touched.push_back(value.tile);
    std::vector<Access>& accesses = send ? traffic.sends : traffic.receives;
    for (const storage::ByteSpan& span : spans) accesses.push_back({span, view.shard.index});
    return {};
  };
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const low::graph::LogicalExchange& exchange : phase.transfers) {
      // The source view counts as a send; each destination view counts as a receive.
      ZELVOR_TRY(append(exchange.source, true));
      for (const ShardView& destination : exchange.destinations) {
        ZELVOR_TRY(append(destination, false));
      }
    }
    // Sorting puts the traffic entries within each phase in tile order.
    std::ranges::sort(touched);
    for (std::uint16_t const tile : touched) {
      Traffic& traffic = per_tile[tile];
      // Only tiles that both send and receive in the phase can conflict; all other tiles' traffic
      // is dropped.
      if (!traffic.sends.empty() && !traffic.receives.empty()) {
        conflicts.traffic.push_back(std::move(traffic));
      }
      // Resetting the traffic, including entries that were moved from, leaves per_tile empty for
      // the next phase.
      traffic = Traffic{};
    }
    touched.clear();
  }
  return conflicts;
}

// The score is the sum of each entry's independent conflict; one Scorer reuses its buffers for
// every entry.
zelvor::u128 ExchangeConflicts::score(const Placement& placement) const {
  Scorer scorer(placement);
  u128 total = 0;
  for (const Traffic& entry : traffic) total += scorer.conflict(entry);
  return total;
}

}  // namespace txu_codegen::place::exchange
