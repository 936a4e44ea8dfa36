// The entries of the greedy exchange pass: ready transfers in priority order, queued in a
// BucketQueue by their ready cycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"

namespace txu_codegen::exchange {

// The greedy pass's priority rule, in one place: `ready_entry` makes an entry of a transfer from
// what the rule reads and `lower_ready_priority` orders entries; both queue disciplines of the pass
// (internal/entry_runs, internal/ranked_runs) append in this order. The pass over a phase without
// multicasts ranks each transfer once by this order with the ready cycle left out: a rule must keep
// everything but the ready cycle fixed per transfer there (the endpoint work only drops where a
// phase has multicasts).

// The order of ready queue entries: `a` has lower priority than `b` when it is ready later, then
// with less work, fewer destinations, fewer cycles, a higher source tile, a higher index.
template <class Entry>
bool lower_ready_priority(const Entry& a, const Entry& b) {
  if (a.ready != b.ready) return a.ready > b.ready;
  if (a.work != b.work) return a.work < b.work;
  if (a.destinations != b.destinations) return a.destinations < b.destinations;
  if (a.cycles != b.cycles) return a.cycles < b.cycles;
  if (a.source != b.source) return a.source > b.source;
  return a.index > b.index;
}

// An entry of the greedy pass: a transfer with the cycle its ports were last found free and the
// work of its endpoint tiles then, the fields that break ties, and its sending partner and where
// its destination tiles are, so that it can be checked again without reading the transfer.
struct ReadyTransfer {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint64_t work = 0;  // remaining work over the endpoint tiles when the entry was made
  std::uint32_t destinations = 0;
  std::uint32_t index = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;  // the paired sender, if any
  // With one destination its tile; with more, where their tiles start in the pass's list of the
  // destination tiles of all transfers.
  std::uint32_t destination = 0;

  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) { return lower_ready_priority(a, b); }
};

static_assert(sizeof(ReadyTransfer) == 32, "two entries to a cache line");

// The entry of transfer `t` (index `index`) at cycle `ready` whose endpoint tiles have `work` left,
// with its one destination tile where it has one.
inline ReadyTransfer ready_entry(const PendingTransfer& t, std::size_t index, std::uint32_t ready, std::uint64_t work) {
  return ReadyTransfer{.work = work,
                       .destinations = static_cast<std::uint32_t>(t.destinations.size()),
                       .index = static_cast<std::uint32_t>(index),
                       .ready = ready,
                       .cycles = transfer_cycles(t),
                       .source = t.source,
                       .partner = t.partner.value_or(ReadyTransfer::no_tile),
                       .destination = t.destinations.size() == 1 ? t.destinations.front().first : 0u};
}

inline std::uint32_t ready_key(const ReadyTransfer& entry) { return entry.ready; }

// A queue entry of the greedy pass over a phase with multicasts that stands for a run of entries
// of transfers with the same endpoints, stored cycle and work: `head` is the first of them in
// ReadyTransfer's order, the transfers [begin, end) of the pass's list are all of them in that order.
struct ReadyRun {
  ReadyTransfer head;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  friend bool operator<(const ReadyRun& a, const ReadyRun& b) { return a.head < b.head; }
};

inline std::uint32_t ready_run_key(const ReadyRun& run) { return run.head.ready; }

// An entry of the greedy pass over a phase without multicasts, where a transfer's endpoint work
// never changes: everything ReadyTransfer orders by after the ready cycle is then one fixed rank
// per transfer (rank 0 first), and the order is that of `order`, the ready cycle above the rank.
// It stands for a run of transfers with the same endpoints and the same stored cycle: the ranks
// [begin, end) of the pass's list, ascending, the entry's rank the first of them.
struct RankedRun {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint64_t order = 0;  // the cycle its ports were last found free << 32 | its first rank
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t last = 0;  // its last rank
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;      // the paired sender, if any
  std::uint16_t destination = no_tile;  // the destination tile, if any

  std::uint32_t ready() const { return static_cast<std::uint32_t>(order >> 32); }
  std::uint32_t rank() const { return static_cast<std::uint32_t>(order); }

  friend bool operator<(const RankedRun& a, const RankedRun& b) { return a.order > b.order; }
};

static_assert(sizeof(RankedRun) == 32, "two entries to a cache line");

inline std::uint32_t ranked_run_key(const RankedRun& entry) { return entry.ready(); }

}  // namespace txu_codegen::exchange
