// The critical-neighbourhood re-list-scheduling as it was before its bucket queue, one binary
// heap of every queued entry: the reference the step is compared with in tests and benchmarks,
// kept as it was written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"

namespace txu_codegen::exchange::testing {
namespace heap_repair {

// Takes the floor of the square root by counting up, so it runs in about √n steps; for n = 10 it
// stops at 3 because 4 * 4 = 16 exceeds 10.
inline std::size_t integer_sqrt(std::size_t n) {
  std::size_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// Inverts the order into a position per transfer index; indices at or past `count` are skipped,
// and a transfer missing from the order keeps position 0.
inline std::vector<std::size_t> positions_of(std::span<const std::size_t> order, std::size_t count) {
  std::vector<std::size_t> positions(count, 0);
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (order[p] < count) positions[order[p]] = p;
  }
  return positions;
}

struct Dependencies {
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::uint64_t> predecessors;
};

// Each pair from memory_dependencies means the first transfer must come before the second, so the
// second's predecessor count goes up once per pair and a repeated pair is counted on both sides
// alike.
inline Dependencies dependencies_of(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  Dependencies d;
  d.successors.resize(transfers.size());
  d.predecessors.assign(transfers.size(), 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    d.successors[a].push_back(b);
    ++d.predecessors[b];
  }
  return d;
}

// A heap entry of the critical-neighbourhood re-list-scheduling.
struct RepairReady {
  std::size_t bucket = 0;
  std::size_t continuations = 0;
  std::uint64_t work = 0;
  std::size_t position = 0;
  std::size_t index = 0;
  std::uint32_t start = 0;
  bool marked = false;

  // The pass uses equality to spot a stale heap entry by comparing it with one rebuilt from the
  // current port model.
  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  // Lower priority: a later start, a later bucket, fewer continuations, unmarked, less work, a
  // later position, a higher index.
  friend bool operator<(const RepairReady& a, const RepairReady& b) {
    if (a.start != b.start) return a.start > b.start;
    // Positions are grouped into buckets of the window size, so the current order only steers
    // choices between entries with the same start, and only coarsely.
    if (a.bucket != b.bucket) return a.bucket > b.bucket;
    if (a.continuations != b.continuations) return a.continuations < b.continuations;
    if (a.marked != b.marked) return !a.marked;
    if (a.work != b.work) return a.work < b.work;
    if (a.position != b.position) return a.position > b.position;
    return a.index > b.index;
  }
};

// The port model of the re-list-scheduling.
struct PortModel {
  std::vector<EndpointFree> free;                          // per tile
  std::vector<std::optional<std::uint32_t>> continuation;  // per tile: where a continuing receive writes
  std::vector<std::uint64_t> remaining_work;               // per tile
};

// Start is the latest of the source's and partner's send ports and each destination's receive
// port; work sums the endpoints' remaining work. A destination counts as a continuation when it
// writes exactly where that tile's last modelled receive ended.
inline RepairReady repair_ready(std::size_t index, std::span<const PendingTransfer> transfers, const PortModel& ports,
                                std::span<const std::size_t> positions, std::size_t window,
                                std::span<const std::uint8_t> marked) {
  const PendingTransfer& t = transfers[index];
  RepairReady entry;
  entry.index = index;
  entry.position = positions[index];
  // The window is at least 1 here even if a caller passes 0, so the division cannot be by zero.
  entry.bucket = entry.position / std::max<std::size_t>(window, 1);
  entry.marked = marked[index] != 0;
  entry.start = ports.free[t.source].send;
  entry.work = ports.remaining_work[t.source];
  if (t.partner) {
    entry.start = std::max(entry.start, ports.free[*t.partner].send);
    entry.work += ports.remaining_work[*t.partner];
  }
  for (auto const& [tile, address] : t.destinations) {
    entry.start = std::max(entry.start, ports.free[tile].receive);
    entry.work += ports.remaining_work[tile];
    if (ports.continuation[tile] == address) ++entry.continuations;
  }
  return entry;
}

// The order the port model proposes around the marked transfers, or the current order.
inline std::vector<std::size_t> heap_repair_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                                  std::span<const std::size_t> current,
                                                  std::span<const std::uint8_t> marked) {
  std::size_t const n = transfers.size();
  Dependencies deps = dependencies_of(transfers, tile_count);
  std::vector<std::size_t> const positions = positions_of(current, n);
  // With n = 100 transfers the window is 10, so positions 0 to 9 form bucket 0.
  std::size_t const window = std::max<std::size_t>(integer_sqrt(n), 1);
  PortModel ports;
  ports.free.assign(tile_count, EndpointFree{});
  ports.continuation.assign(tile_count, std::nullopt);
  ports.remaining_work.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) ports.remaining_work[tile] += transfer_cycles(t);
  }
  std::vector<RepairReady> heap;
  auto const push = [&heap](RepairReady entry) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end());
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (deps.predecessors[i] == 0) push(repair_ready(i, transfers, ports, positions, window, marked));
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    RepairReady const entry = heap.back();
    heap.pop_back();
    // Starts and work change as other transfers are placed, so a popped entry is rebuilt; if it
    // differs it goes back into the heap and only an entry that is still current is placed.
    RepairReady const fresh = repair_ready(entry.index, transfers, ports, positions, window, marked);
    if (!(fresh == entry)) {
      push(fresh);
      continue;
    }
    const PendingTransfer& t = transfers[entry.index];
    std::uint64_t const cycles = transfer_cycles(t);
    std::uint64_t const end = std::uint64_t{entry.start} + cycles;
    // An end cycle past 32 bits, or a word count whose byte length would not fit in 32 bits,
    // abandons the proposal and keeps the current order.
    if (end > 0xFFFFFFFFu || t.words > 0x3FFFFFFFu) return {current.begin(), current.end()};
    auto const end32 = static_cast<std::uint32_t>(end);
    ports.free[t.source].send = end32;
    // A paired transfer also occupies its partner's send port until the same end cycle.
    if (t.partner) ports.free[*t.partner].send = end32;
    for (auto const& [tile, address] : t.destinations) {
      ports.free[tile].receive = end32;
      // The next contiguous write on a tile is four bytes per word past the address: 8 words at
      // 0x60000 continue at 0x60020.
      std::uint64_t const next = std::uint64_t{address} + 4 * std::uint64_t{t.words};
      ports.continuation[tile] =
          next > 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(next));
    }
    for (std::uint16_t const tile : t.tiles()) {
      // Remaining work is lowered by the transfer's cycles and held at zero instead of wrapping.
      ports.remaining_work[tile] = ports.remaining_work[tile] > cycles ? ports.remaining_work[tile] - cycles : 0;
    }
    order.push_back(entry.index);
    for (std::size_t const j : deps.successors[entry.index]) {
      if (--deps.predecessors[j] == 0) push(repair_ready(j, transfers, ports, positions, window, marked));
    }
  }
  // Fewer than n placed transfers means some predecessor count never reached zero, so the current
  // order is kept.
  if (order.size() != n) return {current.begin(), current.end()};
  return order;
}

// The chain transfers and their neighbours within √m positions on every tile list.
inline std::vector<std::uint8_t> neighbourhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                               std::span<const std::size_t> order, std::span<const std::size_t> chain) {
  std::vector<bool> on_chain(transfers.size(), false);
  for (std::size_t const i : chain) on_chain[i] = true;
  std::vector<std::uint8_t> marked(on_chain.begin(), on_chain.end());
  std::vector<std::vector<std::size_t>> lists(tile_count);
  for (std::size_t const i : order) {
    for (std::uint16_t const tile : transfers[i].tiles()) {
      // A transfer whose tiles() names a tile twice in a row is listed once on that tile.
      if (lists[tile].empty() || lists[tile].back() != i) lists[tile].push_back(i);
    }
  }
  for (const std::vector<std::size_t>& list : lists) {
    std::size_t const m = list.size();
    std::size_t const w = integer_sqrt(m);
    for (std::size_t k = 0; k < m; ++k) {
      if (!on_chain[list[k]]) continue;
      for (std::size_t q = k > w ? k - w : 0; q < std::min(k + w + 1, m); ++q) marked[list[q]] = 1;
    }
  }
  return marked;
}

inline std::optional<std::vector<std::size_t>> heap_critical_neighbourhood_order(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count, const MaterializedSchedule& schedule) {
  std::vector<std::size_t> const chain = critical_chain(schedule);
  std::vector<std::uint8_t> const marked = neighbourhood(transfers, tile_count, schedule.order, chain);
  // With fewer than two marked transfers there is nothing to reorder, so no order is proposed.
  if (std::ranges::count(marked, 1) < 2) return std::nullopt;
  return heap_repair_order(transfers, tile_count, schedule.order, marked);
}

}  // namespace heap_repair

using heap_repair::heap_critical_neighbourhood_order;
using heap_repair::heap_repair_order;

}  // namespace txu_codegen::exchange::testing
