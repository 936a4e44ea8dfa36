// Matching waves and the critical-neighbourhood loop.
#include "txu_codegen/exchange/schedule_improvement.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <exception>
#include <limits>
#include <stop_token>
#include <thread>
#include <tuple>

#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/final_check_watch.hpp"
#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/repair_tile_history.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::uint64_t unreached = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view log_target = "txu_codegen::exchange";

std::size_t integer_sqrt(std::size_t n) {
  std::size_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

std::vector<std::size_t> positions_of(std::span<const std::size_t> order, std::size_t count) {
  std::vector<std::size_t> positions(count, 0);
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (order[p] < count) positions[order[p]] = p;
  }
  return positions;
}

// Marks the transfers within √m places of a chain transfer on one tile list of m transfers.
void mark_around_chain(std::span<const std::uint32_t> list, const std::vector<bool>& on_chain,
                       std::vector<std::uint8_t>& marked) {
  std::size_t const m = list.size();
  std::size_t const w = integer_sqrt(m);
  for (std::size_t k = 0; k < m; ++k) {
    if (!on_chain[list[k]]) continue;
    for (std::size_t q = k > w ? k - w : 0; q < std::min(k + w + 1, m); ++q) marked[list[q]] = 1;
  }
}

// The chain transfers and their neighbours within √m positions on every tile list.
std::vector<std::uint8_t> neighbourhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                        std::span<const std::size_t> order, std::span<const std::size_t> chain) {
  std::vector<bool> on_chain(transfers.size(), false);
  for (std::size_t const i : chain) on_chain[i] = true;
  std::vector<std::uint8_t> marked(on_chain.begin(), on_chain.end());
  // The tile lists in one array, counted and then filled in order: each transfer on the list of
  // each of its endpoint tiles, unless it is already that list's last entry.
  auto const for_each_listing = [&](auto&& visit) {
    std::vector<std::uint32_t> last(tile_count, 0xFFFFFFFFu);
    for (std::size_t const i : order) {
      auto const index = static_cast<std::uint32_t>(i);
      const PendingTransfer& t = transfers[i];
      auto const list = [&](std::uint16_t tile) {
        if (last[tile] != index) {
          last[tile] = index;
          visit(tile, index);
        }
      };
      list(t.source);
      if (t.partner) list(*t.partner);
      for (auto const& destination : t.destinations) list(destination.first);
    }
  };
  std::vector<std::size_t> start(std::size_t{tile_count} + 1, 0);
  for_each_listing([&](std::uint16_t tile, std::uint32_t) { ++start[tile + 1u]; });
  for (std::size_t tile = 0; tile < tile_count; ++tile) start[tile + 1] += start[tile];
  std::vector<std::uint32_t> lists(start.back());
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for_each_listing([&](std::uint16_t tile, std::uint32_t index) { lists[fill[tile]++] = index; });
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    mark_around_chain(std::span(lists).subspan(start[tile], start[tile + 1] - start[tile]), on_chain, marked);
  }
  return marked;
}

// The chain transfers of a complete schedule and their neighbours; nothing when fewer than two.
std::optional<std::vector<std::uint8_t>> marked_neighbourhood(std::span<const PendingTransfer> transfers,
                                                              std::uint16_t tile_count,
                                                              const MaterializedSchedule& schedule) {
  std::vector<std::uint8_t> marked = neighbourhood(transfers, tile_count, schedule.order, critical_chain(schedule));
  if (std::ranges::count(marked, 1) < 2) return std::nullopt;
  return marked;
}

// From this many transfers on, a critical-neighbourhood candidate is materialized on a thread of
// its own while the port model is still finding it.
constexpr std::size_t growing_materialization_transfers = 64;

// The schedule of one critical-neighbourhood candidate, nothing when its order is the current
// one, its horizon reaches the current one's, or its final check is certain to fail (it cannot
// replace the schedule then, and the loop ends as it would on the failed check). The schedule is
// built on a thread of its own from the order as the port model finds it, and given up when the
// order turns out to be the current one, the horizon is reached or a tile's program can no
// longer be finished (FinalCheckWatch), which also stops the port model; it is finished as a
// check here, on the calling thread. The materializing thread only ever waits for the loops of its
// appends, in which it takes part, so the calling worker may wait for it.
std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> grown_candidate(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, const MaterializedSchedule& current,
    std::span<const std::uint8_t> marked, const DependencyLists& dependencies, zelvor::WorkerPool& pool) {
  GrowingOrder growing(transfers.size());
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> grown;
  bool doomed = false;
  std::jthread materializer([&](std::stop_token stop) {
    FinalCheckWatch watch(topology, transfers, receive, tile_count);
    auto const final_check_fails = [&](const MaterializedSchedule& partial) {
      doomed = watch.doomed(partial);
      return doomed;
    };
    grown.emplace(materialize_growing_order(topology, transfers, receive, tile_count, dependencies, growing, stop,
                                            current.horizon, pool, final_check_fails));
  });
  // Ends the order however the port model returns, so that the materializer never waits for it.
  struct Finish {
    GrowingOrder& order;
    ~Finish() { order.finish(); }
  } finish{growing};
  std::vector<std::size_t> const order =
      repair_order(transfers, tile_count, current.order, marked, dependencies, &growing);
  growing.finish();
  if (order == current.order && !growing.abandoned()) {
    materializer.request_stop();
    return std::nullopt;
  }
  materializer.join();
  if (growing.abandoned()) {
    ZELVOR_EVENT(zelvor::log::Level::Debug, log_target,
                 doomed ? "critical-neighbourhood candidate cannot be finished"
                        : "critical-neighbourhood candidate reached the horizon",
                 {"transfers", transfers.size()});
    return std::nullopt;
  }
  if (*grown) {
    if (auto finished = (*grown)->builder.finish(); !finished) {
      return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
    }
  }
  return grown;
}

std::uint32_t start_key(const RepairReady& entry) { return entry.start; }
std::uint32_t bucket_rank(const RepairReady& entry) { return entry.bucket; }

static_assert(sizeof(RepairReady) == 40);

}  // namespace

// The port model as one binary heap of all entries would schedule it: an entry popped whose
// ports or endpoint work changed since it was made is put back as it is now. The queue pops
// exactly what that heap pops (BucketQueue), so the order is the same.
std::vector<std::size_t> repair_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                      std::span<const std::size_t> current, std::span<const std::uint8_t> marked,
                                      const DependencyLists& dependencies, GrowingOrder* growing) {
  std::size_t const n = transfers.size();
  // Entries hold 32-bit indices and positions.
  if (n > 0xFFFFFFFFu || current.size() > 0xFFFFFFFFu) return {current.begin(), current.end()};
  std::vector<std::uint32_t> predecessors = dependencies.predecessors;
  std::vector<std::size_t> const positions = positions_of(current, n);
  std::size_t const window = std::max<std::size_t>(integer_sqrt(n), 1);
  constexpr std::uint64_t no_continuation = std::numeric_limits<std::uint64_t>::max();
  std::vector<RepairTileState> tiles(tile_count, RepairTileState{EndpointFree{}, 0, no_continuation});
  // The destinations of every transfer without exactly one, one transfer after the other, read
  // for its entries instead of the transfer. Their count stays below 2^32, so that an entry's
  // range of them does too.
  std::vector<std::uint16_t> destination_tiles;
  std::vector<std::uint32_t> destination_addresses;
  std::vector<std::uint32_t> destination_start(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t const c = transfer_cycles(t);
    tiles[t.source].work += c;
    if (t.partner) tiles[*t.partner].work += c;
    for (auto const& destination : t.destinations) tiles[destination.first].work += c;
    if (t.destinations.size() == 1) continue;
    if (t.destinations.size() > 0xFFFFu || t.destinations.size() >= 0xFFFFFFFFu - destination_tiles.size()) {
      return {current.begin(), current.end()};
    }
    destination_start[i] = static_cast<std::uint32_t>(destination_tiles.size());
    for (auto const& [tile, address] : t.destinations) {
      destination_tiles.push_back(tile);
      destination_addresses.push_back(address);
    }
  }
  // The entry as the ports are in `state` (a tile's RepairTileState by tile).
  auto const refresh_from = [&](RepairReady entry, auto const& state) {
    const RepairTileState& source = state(entry.source);
    entry.start = source.free.send;
    entry.work = source.work;
    entry.continuations = 0;
    if (entry.partner != RepairReady::no_tile) {
      const RepairTileState& partner = state(entry.partner);
      entry.start = std::max(entry.start, partner.free.send);
      entry.work += partner.work;
    }
    if (entry.destinations == 1) {
      const RepairTileState& destination = state(entry.tile);
      entry.start = std::max(entry.start, destination.free.receive);
      entry.work += destination.work;
      if (destination.continuation == entry.destination) ++entry.continuations;
      return entry;
    }
    for (std::uint32_t d = entry.destination; d < entry.destination + entry.destinations; ++d) {
      const RepairTileState& destination = state(destination_tiles[d]);
      entry.start = std::max(entry.start, destination.free.receive);
      entry.work += destination.work;
      if (destination.continuation == destination_addresses[d]) ++entry.continuations;
    }
    return entry;
  };
  auto const now = [&](std::uint16_t tile) -> const RepairTileState& { return tiles[tile]; };
  // The entry as the ports are now.
  auto const refresh = [&](RepairReady entry) { return refresh_from(entry, now); };
  auto const entry_for = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    RepairReady entry;
    entry.index = static_cast<std::uint32_t>(i);
    entry.position = static_cast<std::uint32_t>(positions[i]);
    entry.bucket = static_cast<std::uint32_t>(positions[i] / window);
    entry.marked = marked[i] != 0;
    entry.source = t.source;
    entry.partner = t.partner.value_or(RepairReady::no_tile);
    entry.destinations = static_cast<std::uint16_t>(t.destinations.size());
    if (t.destinations.size() == 1) {
      entry.tile = t.destinations.front().first;
      entry.destination = t.destinations.front().second;
    } else {
      entry.destination = destination_start[i];
    }
    return refresh(entry);
  };
  BucketQueue<RepairReady, start_key, bucket_rank> queue;
  for (std::size_t i = 0; i < n; ++i) {
    if (predecessors[i] == 0) queue.push(entry_for(i));
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  // The queue is worked through one start cycle at a time. Ports only ever become free later, so
  // an entry of the cycle found busy beyond it (when the pops reach its rank, before that rank is
  // sorted) stays so and is certain to go back to the queue when popped, as it is then, to a
  // later cycle: it is set aside instead (`deferred`). Popping it changes nothing, and it would be
  // popped just before the first other pop of lower priority than it, the first pop below which
  // `lowest` (per pop of the cycle, the lowest entry popped so far) falls; so once the cycle is
  // done it goes back to the queue as its tiles were before that pop (`history`).
  bool in_cycle = false;
  std::uint32_t cycle = 0;
  std::vector<RepairReady> deferred;
  std::vector<RepairReady> lowest;
  // The start and bucket of each of `lowest`, the keys that decide most comparisons with it.
  std::vector<std::uint64_t> lowest_leading;
  auto const leading_keys = [](const RepairReady& entry) { return std::uint64_t{entry.start} << 32 | entry.bucket; };
  RepairTileHistory history(tile_count);
  auto const put_back_deferred = [&] {
    for (const RepairReady& entry : deferred) {
      // `lowest` only falls, so the pops from that first one on are those whose lowest is below
      // the entry: compared at the few pops that changed the entry's tiles instead of searched.
      std::uint64_t const leading = leading_keys(entry);
      auto const from_its_pop = [&](std::uint32_t pop) {
        std::uint64_t const low = lowest_leading[pop];
        return low != leading ? low > leading : lowest[pop] < entry;
      };
      auto const then = [&](std::uint16_t tile) -> const RepairTileState& {
        const RepairTileState* const before = history.before_first(tile, from_its_pop);
        return before != nullptr ? *before : tiles[tile];
      };
      queue.push(refresh_from(entry, then));
    }
    deferred.clear();
    lowest.clear();
    lowest_leading.clear();
    history.clear();
    in_cycle = false;
  };
  // Whether an entry of the cycle with at most one destination is busy beyond it: one of its
  // ports is. The entries of multicasts are popped in turn: reading their tiles once more as
  // they were would cost more than their place in the sort.
  auto const busy_beyond = [&](const RepairReady& entry) {
    if (entry.start != cycle || entry.destinations > 1) return false;
    if (tiles[entry.source].free.send > cycle) return true;
    if (entry.partner != RepairReady::no_tile && tiles[entry.partner].free.send > cycle) return true;
    return entry.destinations == 1 && tiles[entry.tile].free.receive > cycle;
  };
  while (true) {
    if (in_cycle && (queue.empty() || queue.first_key() > cycle)) {
      put_back_deferred();
      continue;
    }
    if (queue.empty()) break;
    if (!in_cycle) {
      in_cycle = true;
      cycle = queue.first_key();
    }
    std::optional<RepairReady> const popped = queue.pop_unless(busy_beyond, deferred);
    if (!popped) continue;
    RepairReady const entry = *popped;
    auto const pop = static_cast<std::uint32_t>(lowest.size());
    lowest.push_back(lowest.empty() || entry < lowest.back() ? entry : lowest.back());
    lowest_leading.push_back(leading_keys(lowest.back()));
    RepairReady const fresh = refresh(entry);
    if (!(fresh == entry)) {
      queue.push(fresh);
      continue;
    }
    std::size_t const i = entry.index;
    const PendingTransfer& t = transfers[i];
    std::uint64_t const cycles = transfer_cycles(t);
    std::uint64_t const end = std::uint64_t{entry.start} + cycles;
    if (end > 0xFFFFFFFFu || t.words > 0x3FFFFFFFu) return {current.begin(), current.end()};
    auto const end32 = static_cast<std::uint32_t>(end);
    // The tile as changed by this pop, its state before recorded first.
    auto const change = [&](std::uint16_t tile) -> RepairTileState& {
      history.record(tile, pop, tiles[tile]);
      RepairTileState& state = tiles[tile];
      state.work = state.work > cycles ? state.work - cycles : 0;
      return state;
    };
    change(entry.source).free.send = end32;
    if (entry.partner != RepairReady::no_tile) change(entry.partner).free.send = end32;
    for (auto const& [tile, address] : t.destinations) {
      RepairTileState& state = change(tile);
      state.free.receive = end32;
      std::uint64_t const next = std::uint64_t{address} + 4 * std::uint64_t{t.words};
      state.continuation = next > 0xFFFFFFFFu ? no_continuation : next;
    }
    order.push_back(i);
    if (growing != nullptr) {
      if (growing->abandoned()) return {current.begin(), current.end()};
      growing->append(i);
    }
    for (std::uint32_t const j : dependencies.successors_of(i)) {
      if (--predecessors[j] == 0) queue.push(entry_for(j));
    }
  }
  if (order.size() != n) return {current.begin(), current.end()};
  return order;
}

std::optional<std::vector<std::size_t>> critical_neighbourhood_order(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count,
                                                                     const MaterializedSchedule& schedule,
                                                                     const DependencyLists& dependencies) {
  std::optional<std::vector<std::uint8_t>> const marked = marked_neighbourhood(transfers, tile_count, schedule);
  if (!marked) return std::nullopt;
  return repair_order(transfers, tile_count, schedule.order, *marked, dependencies);
}

std::optional<std::vector<std::size_t>> critical_neighbourhood_order(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count,
                                                                     const MaterializedSchedule& schedule) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::nullopt;
  return critical_neighbourhood_order(transfers, tile_count, schedule, *dependencies);
}

std::vector<std::size_t> critical_chain(const MaterializedSchedule& schedule) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < schedule.timings.size(); ++i) {
    if (!schedule.timings[i]) continue;
    if (!last || schedule.timings[i]->end >= schedule.timings[*last]->end) last = i;
  }
  std::vector<std::size_t> chain;
  std::vector<bool> seen(schedule.timings.size(), false);
  std::optional<std::size_t> at = last;
  while (at && *at < schedule.timings.size() && schedule.timings[*at] && !seen[*at]) {
    seen[*at] = true;
    chain.push_back(*at);
    at = schedule.timings[*at]->predecessor;
  }
  return chain;
}

bool augment_ready_matching(std::uint16_t sender, WaveMatching& matching, std::span<const PendingTransfer> transfers) {
  if (matching.buckets[sender].empty()) {
    matching.distance[sender] = unreached;
    return false;
  }
  for (std::size_t const i : matching.buckets[sender]) {
    std::uint16_t const receiver = transfers[i].destinations.front().first;
    std::optional<std::uint16_t> const other = matching.receiver_sender[receiver];
    bool free = !other;
    if (!free && matching.distance[sender] != unreached && matching.distance[*other] == matching.distance[sender] + 1) {
      free = augment_ready_matching(*other, matching, transfers);
    }
    if (free) {
      matching.sender_transfer[sender] = i;
      matching.receiver_sender[receiver] = sender;
      return true;
    }
  }
  matching.distance[sender] = unreached;
  return false;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> order) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::nullopt;
  return point_to_point_matching_wave_order(transfers, tile_count, order, *dependencies);
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> order,
                                                                           const DependencyLists& dependencies) {
  std::size_t const n = transfers.size();
  if (n < 2) return std::nullopt;
  if (!std::ranges::all_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++sends[t.source];
    ++receives[t.destinations.front().first];
  }
  std::uint64_t const senders_count =
      static_cast<std::uint64_t>(std::ranges::count_if(sends, [](auto c) { return c > 0; }));
  std::uint64_t const receivers_count =
      static_cast<std::uint64_t>(std::ranges::count_if(receives, [](auto c) { return c > 0; }));
  std::uint64_t const busiest = std::max(*std::ranges::max_element(sends), *std::ranges::max_element(receives));
  std::uint64_t const m = std::max<std::uint64_t>(std::min(senders_count, receivers_count), 1);
  if (busiest > 2 * ((n + m - 1) / m)) return std::nullopt;

  for (const PendingTransfer& t : transfers) {
    if (t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0)) return std::nullopt;
  }
  std::vector<std::size_t> const position = positions_of(order, n);
  // Per transfer, its predecessors not yet placed.
  std::vector<std::uint32_t> predecessors = dependencies.predecessors;
  std::vector<std::uint64_t> send_work(tile_count, 0);
  std::vector<std::uint64_t> receive_work(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    send_work[t.source] += transfer_cycles(t);
    receive_work[t.destinations.front().first] += transfer_cycles(t);
  }
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> waves;
  waves.reserve(n);

  // Each sender's bucket holds its ready transfers not yet placed, by position first. When the
  // order is a permutation, positions differ and decide every comparison alone: a bucket then
  // stays sorted as transfers leave it, and the transfers that become ready are merged in, instead
  // of every bucket being gathered and sorted again for each wave.
  bool const distinct_positions = [&] {
    if (order.size() != n) return false;
    std::vector<bool> seen(n, false);
    for (std::size_t const i : order) {
      if (i >= n || seen[i]) return false;
      seen[i] = true;
    }
    return true;
  }();
  auto const by_position = [&](std::size_t a, std::size_t b) { return position[a] < position[b]; };
  WaveMatching matching;
  matching.buckets.resize(tile_count);
  std::vector<std::vector<std::size_t>> released(tile_count);  // per sender, made ready by the last wave
  if (distinct_positions) {
    for (std::size_t i = 0; i < n; ++i) {
      if (predecessors[i] == 0) matching.buckets[transfers[i].source].push_back(i);
    }
    for (std::vector<std::size_t>& bucket : matching.buckets) std::ranges::sort(bucket, by_position);
  }
  while (waves.size() < n) {
    if (!distinct_positions) {
      for (auto& bucket : matching.buckets) bucket.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (!placed[i] && predecessors[i] == 0) matching.buckets[transfers[i].source].push_back(i);
      }
    }
    std::vector<std::uint16_t> senders;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      std::vector<std::size_t>& bucket = matching.buckets[tile];
      if (bucket.empty()) continue;
      if (!distinct_positions) {
        std::ranges::sort(bucket, [&](std::size_t a, std::size_t b) {
          const PendingTransfer& x = transfers[a];
          const PendingTransfer& y = transfers[b];
          return std::tuple{position[a], receive_work[y.destinations.front().first], transfer_cycles(y), a} <
                 std::tuple{position[b], receive_work[x.destinations.front().first], transfer_cycles(x), b};
        });
      }
      senders.push_back(tile);
    }
    std::ranges::stable_sort(senders, [&](std::uint16_t a, std::uint16_t b) {
      return std::tuple{position[matching.buckets[a].front()], send_work[b], a} <
             std::tuple{position[matching.buckets[b].front()], send_work[a], b};
    });

    matching.sender_transfer.assign(tile_count, std::nullopt);
    matching.receiver_sender.assign(tile_count, std::nullopt);
    matching.distance.assign(tile_count, unreached);
    while (true) {
      std::deque<std::uint16_t> queue;
      for (std::uint16_t const u : senders) {
        if (!matching.sender_transfer[u]) {
          matching.distance[u] = 0;
          queue.push_back(u);
        } else {
          matching.distance[u] = unreached;
        }
      }
      bool free_receiver = false;
      while (!queue.empty()) {
        std::uint16_t const u = queue.front();
        queue.pop_front();
        for (std::size_t const i : matching.buckets[u]) {
          std::uint16_t const v = transfers[i].destinations.front().first;
          if (auto const w = matching.receiver_sender[v]) {
            if (matching.distance[*w] == unreached) {
              matching.distance[*w] = matching.distance[u] + 1;
              queue.push_back(*w);
            }
          } else {
            free_receiver = true;
          }
        }
      }
      if (!free_receiver) break;
      bool augmented = false;
      for (std::uint16_t const u : senders) {
        if (!matching.sender_transfer[u] && augment_ready_matching(u, matching, transfers)) augmented = true;
      }
      if (!augmented) break;
    }

    std::vector<std::size_t> wave;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      if (matching.sender_transfer[tile]) wave.push_back(*matching.sender_transfer[tile]);
    }
    std::ranges::sort(wave, [&](std::size_t a, std::size_t b) {
      const PendingTransfer& x = transfers[a];
      const PendingTransfer& y = transfers[b];
      return std::tuple{position[a], transfer_cycles(y), x.source, x.destinations.front().first, a} <
             std::tuple{position[b], transfer_cycles(x), y.source, y.destinations.front().first, b};
    });
    if (wave.empty()) return std::nullopt;
    for (std::size_t const i : wave) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t const c = transfer_cycles(t);
      placed[i] = true;
      waves.push_back(i);
      send_work[t.source] = send_work[t.source] > c ? send_work[t.source] - c : 0;
      std::uint16_t const d = t.destinations.front().first;
      receive_work[d] = receive_work[d] > c ? receive_work[d] - c : 0;
      for (std::uint32_t const j : dependencies.successors_of(i)) {
        if (--predecessors[j] == 0 && distinct_positions) released[transfers[j].source].push_back(j);
      }
    }
    if (!distinct_positions) continue;
    for (std::size_t const i : wave) {
      // A sender is matched once per wave: its one placed transfer leaves its bucket.
      std::vector<std::size_t>& bucket = matching.buckets[transfers[i].source];
      auto const at = std::ranges::lower_bound(bucket, i, by_position);
      assert(at != bucket.end() && *at == i);
      bucket.erase(at);
    }
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      std::vector<std::size_t>& fresh = released[tile];
      if (fresh.empty()) continue;
      std::vector<std::size_t>& bucket = matching.buckets[tile];
      std::ranges::sort(fresh, by_position);
      auto const middle = static_cast<std::ptrdiff_t>(bucket.size());
      bucket.insert(bucket.end(), fresh.begin(), fresh.end());
      std::inplace_merge(bucket.begin(), bucket.begin() + middle, bucket.end(), by_position);
      fresh.clear();
    }
  }
  return waves;
}

namespace {

// The candidate of the matching-wave order, when it has a strictly smaller horizon than `current`.
std::optional<MaterializedSchedule> wave_candidate(const txu_exchange::Topology& topology,
                                                   std::span<const PendingTransfer> transfers,
                                                   const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                                   const MaterializedSchedule& current,
                                                   const DependencyLists& dependencies, zelvor::WorkerPool& pool) {
  auto const waves = point_to_point_matching_wave_order(transfers, tile_count, current.order, dependencies);
  if (!waves) return std::nullopt;
  auto candidate = materialize_schedule_order(topology, transfers, receive, tile_count, *waves, false, pool);
  if (!candidate || candidate->horizon >= current.horizon) return std::nullopt;
  return std::move(*candidate);
}

// One critical-neighbourhood step from `current`: its candidate when that has a strictly smaller
// horizon, nothing when the loop ends here (too few transfers marked, the candidate is the current
// order, fails or does not improve).
std::optional<MaterializedSchedule> neighbourhood_step(const txu_exchange::Topology& topology,
                                                       std::span<const PendingTransfer> transfers,
                                                       const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                                       const MaterializedSchedule& current,
                                                       const DependencyLists& dependencies, zelvor::WorkerPool& pool) {
  std::optional<std::vector<std::uint8_t>> const marked = marked_neighbourhood(transfers, tile_count, current);
  if (!marked) return std::nullopt;
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> candidate;
  if (transfers.size() >= growing_materialization_transfers) {
    candidate = grown_candidate(topology, transfers, receive, tile_count, current, *marked, dependencies, pool);
  } else {
    std::vector<std::size_t> const order = repair_order(transfers, tile_count, current.order, *marked, dependencies);
    if (order != current.order) {
      candidate = materialize_schedule_order(topology, transfers, receive, tile_count, order, false, pool);
    }
  }
  if (!candidate || !*candidate || (*candidate)->horizon >= current.horizon) return std::nullopt;
  return std::move(**candidate);
}

}  // namespace

OptimizedSchedule improve_pending_schedule(const txu_exchange::Topology& topology,
                                           std::span<const PendingTransfer> transfers,
                                           const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                           MaterializedSchedule schedule, zelvor::WorkerPool& pool,
                                           std::optional<DependencyLists> dependencies) {
  OptimizedSchedule result{std::move(schedule), "full-duplex", 0, 0, 0};
  result.initial_horizon = result.schedule.horizon;
  result.endpoint_lower_bound = endpoint_work_lower_bound(transfers, tile_count);

  // Both candidates read the phase's dependency lists; nothing improves a phase of fewer than two
  // transfers or one too large for the lists.
  if (transfers.size() < 2) return result;
  if (!dependencies) dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return result;

  // The wave candidate and the first neighbourhood step from the greedy schedule read only that
  // schedule, so they are made side by side. The step is the loop's first one when the waves do
  // not replace the schedule; otherwise it is dropped and the loop starts from the waves. The
  // step's events are kept and handed on by this thread only when the step is the loop's, or
  // before its failure, which ends the improvement.
  std::optional<MaterializedSchedule> waves;
  std::optional<MaterializedSchedule> step;
  zelvor::log::RecordedEvents step_events;
  std::exception_ptr step_failure;
  pool.parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      waves = wave_candidate(topology, transfers, receive, tile_count, result.schedule, *dependencies, pool);
      return;
    }
    zelvor::log::Recording const recording(step_events);
    try {
      step = neighbourhood_step(topology, transfers, receive, tile_count, result.schedule, *dependencies, pool);
    } catch (...) {
      step_failure = std::current_exception();
    }
  });
  if (step_failure) {
    step_events.deliver();
    std::rethrow_exception(step_failure);
  }
  if (waves) {
    result.schedule = std::move(*waves);
    result.kind = "matching-waves";
    step = neighbourhood_step(topology, transfers, receive, tile_count, result.schedule, *dependencies, pool);
  } else {
    step_events.deliver();
  }
  while (step) {
    result.schedule = std::move(*step);
    ++result.improvements;
    result.kind = "critical-neighborhood";
    step = neighbourhood_step(topology, transfers, receive, tile_count, result.schedule, *dependencies, pool);
  }
  return result;
}

}  // namespace txu_codegen::exchange
