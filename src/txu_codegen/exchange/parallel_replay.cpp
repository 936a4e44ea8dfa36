// Parallel replay of an append order: the transfers before each one on its tiles, then the appends
// as a dataflow on the pool.
#include "txu_codegen/exchange/parallel_replay.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Pairs (key, item) grouped by key in one array: the items of key k are
// items[start[k] .. start[k + 1]), in the order the pairs were given.
struct Groups {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> items;

  Groups(std::size_t keys, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) : start(keys + 1, 0) {
    for (auto const& [key, item] : pairs) ++start[key + 1];
    for (std::size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
    items.resize(start.back());
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (auto const& [key, item] : pairs) items[fill[key]++] = item;
  }

  std::span<const std::uint32_t> of(std::size_t key) const {
    return std::span(items).subspan(start[key], start[key + 1] - start[key]);
  }
};

}  // namespace

std::optional<MaterializedSchedule> materialize_order_in_parallel(const txu_exchange::Topology& topology,
                                                                  std::span<const PendingTransfer> transfers,
                                                                  const ReceiveConfiguration& receive,
                                                                  std::uint16_t tile_count,
                                                                  std::span<const std::size_t> order, bool validate,
                                                                  zelvor::WorkerPool& pool) {
  std::size_t const n = transfers.size();
  if (order.size() != n || n >= none) return std::nullopt;
  // The position of every transfer in the order: a permutation, or nothing.
  std::vector<std::uint32_t> position(n, none);
  for (std::size_t p = 0; p < n; ++p) {
    if (order[p] >= n || position[order[p]] != none) return std::nullopt;
    position[order[p]] = static_cast<std::uint32_t>(p);
  }
  // Memory predecessors, which must come first in the order; their completions bound the start.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> memory_edges;  // (later, earlier)
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    if (position[a] > position[b]) return std::nullopt;
    memory_edges.emplace_back(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(a));
  }
  Groups const predecessors(n, memory_edges);

  // What each transfer waits for: the last transfer before it on each of its tiles, and its
  // memory predecessors (each once).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (earlier, later)
  std::vector<std::uint32_t> last_on_tile(tile_count, none);
  std::vector<std::uint32_t> seen_by(n, none);  // the later transfer an edge from this one was last made for
  std::vector<std::atomic<std::uint32_t>> waiting(n);
  for (std::size_t const i : order) {
    const PendingTransfer& t = transfers[i];
    // The append holds the pair partner of a paired transfer: without one named, its tiles are unknown.
    if (t.width == ExchangeItemWidth::Paired64 && !t.partner) return std::nullopt;
    auto const later = static_cast<std::uint32_t>(i);
    std::uint32_t count = 0;
    auto const after = [&](std::uint32_t earlier) {
      if (earlier == none || seen_by[earlier] == later) return;
      seen_by[earlier] = later;
      edges.emplace_back(earlier, later);
      ++count;
    };
    auto const on_tile = [&](std::uint16_t tile) {
      if (tile >= tile_count) return;
      after(last_on_tile[tile]);
      last_on_tile[tile] = later;
    };
    on_tile(t.source);
    if (t.partner) on_tile(*t.partner);
    for (auto const& destination : t.destinations) on_tile(destination.first);
    for (std::uint32_t const p : predecessors.of(i)) after(p);
    waiting[i].store(count, std::memory_order_relaxed);
  }
  Groups const successors(n, edges);
  std::vector<std::uint32_t> roots;
  for (std::size_t const i : order) {
    if (waiting[i].load(std::memory_order_relaxed) == 0) roots.push_back(static_cast<std::uint32_t>(i));
  }

  MaterializedSchedule schedule(tile_count, n, pool);
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint32_t> completion(n, 0);
  std::atomic<bool> failed{false};
  pool.parallel_for_each_fed(roots, [&](std::uint32_t i, zelvor::WorkerPool::Feeder& feeder) {
    if (failed.load(std::memory_order_relaxed)) return;
    std::uint32_t earliest = 0;
    for (std::uint32_t const p : predecessors.of(i)) earliest = std::max(earliest, completion[p]);
    auto const end = schedule.append_unordered(topology, transfers, receive, i, earliest, validate, last_users);
    if (!end) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    completion[i] = *end;
    for (std::uint32_t const s : successors.of(i)) {
      if (waiting[s].fetch_sub(1, std::memory_order_acq_rel) == 1) feeder.add(s);
    }
  });
  if (failed.load(std::memory_order_relaxed)) return std::nullopt;
  schedule.order.assign(order.begin(), order.end());
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace txu_codegen::exchange
