// The greedy pass as it was before its bucket queue, one binary heap of every queued entry: the
// reference the pass is compared with in tests and benchmarks, kept as it was written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::testing {
namespace heap_pass {

struct HeapEntry {
  std::uint64_t work = 0;  // remaining work over the endpoint tiles when the entry was made
  std::size_t destinations = 0;
  std::size_t index = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint16_t source = 0;

  // Lower priority: a later ready cycle, then less work, fewer destinations, fewer cycles, a
  // higher source tile, a higher index.
  friend bool operator<(const HeapEntry& a, const HeapEntry& b) {
    if (a.ready != b.ready) return a.ready > b.ready;
    if (a.work != b.work) return a.work < b.work;
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.cycles != b.cycles) return a.cycles < b.cycles;
    if (a.source != b.source) return a.source > b.source;
    return a.index > b.index;
  }
};

// The state of one greedy pass over a phase's transfers.
struct HeapPassState {
  std::vector<std::uint64_t> remaining_work;  // per tile
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::uint64_t> unscheduled_predecessors;
  std::vector<std::uint32_t> ready;
  std::vector<HeapEntry> heap;  // a max-heap by HeapEntry's order
  std::size_t scheduled = 0;
  bool has_multicast = false;
};

inline std::uint64_t endpoint_work(const HeapPassState& state, const PendingTransfer& t) {
  std::uint64_t work = state.remaining_work[t.source];
  if (t.partner) work += state.remaining_work[*t.partner];
  for (const auto& destination : t.destinations) work += state.remaining_work[destination.first];
  return work;
}

inline void push(HeapPassState& state, HeapEntry entry) {
  state.heap.push_back(entry);
  std::push_heap(state.heap.begin(), state.heap.end());
}

inline HeapEntry entry_for(const HeapPassState& state, std::span<const PendingTransfer> transfers, std::size_t i,
                           std::uint32_t ready) {
  const PendingTransfer& t = transfers[i];
  return HeapEntry{endpoint_work(state, t), t.destinations.size(), i, ready, transfer_cycles(t), t.source};
}

inline std::expected<MaterializedSchedule, ExchangeLoweringError> heap_greedy_pass(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate) {
  MaterializedSchedule schedule(tile_count, transfers.size(), zelvor::WorkerPool::shared_default());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  HeapPassState state;
  state.remaining_work.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) state.remaining_work[tile] += transfer_cycles(t);
  }
  state.successors.resize(transfers.size());
  state.unscheduled_predecessors.assign(transfers.size(), 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    state.successors[a].push_back(b);
    ++state.unscheduled_predecessors[b];
  }
  state.has_multicast =
      std::ranges::any_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  state.ready.assign(transfers.size(), 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (state.unscheduled_predecessors[i] == 0) push(state, entry_for(state, transfers, i, 0));
  }

  while (!state.heap.empty()) {
    std::pop_heap(state.heap.begin(), state.heap.end());
    HeapEntry const entry = state.heap.back();
    state.heap.pop_back();
    std::size_t const i = entry.index;
    const PendingTransfer& t = transfers[i];
    // The cycle at which all its ports are free, and beside it the work an entry made now would
    // carry, so that a stale entry is replaced after one pass over the endpoints.
    std::uint32_t start = std::max(state.ready[i], schedule.endpoint_free[t.source].send);
    std::uint64_t work = state.remaining_work[t.source];
    if (t.partner) {
      start = std::max(start, schedule.endpoint_free[*t.partner].send);
      work += state.remaining_work[*t.partner];
    }
    for (const auto& destination : t.destinations) {
      start = std::max(start, schedule.endpoint_free[destination.first].receive);
      work += state.remaining_work[destination.first];
    }
    if (entry.ready != start) {
      push(state, HeapEntry{work, t.destinations.size(), i, start, entry.cycles, t.source});
      continue;
    }
    auto const end = schedule.append(topology, transfers, receive, i, state.ready[i], validate, last_users);
    if (!end) return std::unexpected(end.error());
    ++state.scheduled;
    if (state.has_multicast) {
      std::uint64_t const c = transfer_cycles(t);
      for (std::uint16_t const tile : t.tiles()) {
        state.remaining_work[tile] = state.remaining_work[tile] > c ? state.remaining_work[tile] - c : 0;
      }
    }
    for (std::size_t const j : state.successors[i]) {
      state.ready[j] = std::max(state.ready[j], *end);
      if (--state.unscheduled_predecessors[j] == 0) push(state, entry_for(state, transfers, j, state.ready[j]));
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace heap_pass

using heap_pass::heap_greedy_pass;

}  // namespace txu_codegen::exchange::testing
