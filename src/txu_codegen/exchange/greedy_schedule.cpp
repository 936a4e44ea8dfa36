// The greedy list scheduler and the scheduling entry points of a phase.
#include "txu_codegen/exchange/greedy_schedule.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <stop_token>

#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/ready_groups.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange";

// From this many transfers on, the validated greedy pass is started beside the unvalidated one.
constexpr std::size_t speculative_validation_transfers = 64;

}  // namespace

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    std::uint64_t const c = transfer_cycles(t);
    if (t.source < tile_count) send[t.source] += c;
    if (t.partner && *t.partner < tile_count) send[*t.partner] += c;
    for (const auto& destination : t.destinations) {
      if (destination.first < tile_count) receive[destination.first] += c;
    }
  }
  std::uint64_t largest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) largest = std::max({largest, send[tile], receive[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, 0xFFFFFFFFu));
}

namespace {

// What a greedy pass starts from: the endpoint work of every tile and the memory dependencies.
struct GreedySetup {
  std::vector<std::uint64_t> remaining_work;  // per tile
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::uint64_t> unscheduled_predecessors;
  bool has_multicast = false;
};

GreedySetup greedy_setup(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  GreedySetup setup;
  setup.remaining_work.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) {
      assert(tile < tile_count &&
             "every endpoint of a pending transfer, pair partner included, is a tile of the phase");
      setup.remaining_work[tile] += transfer_cycles(t);
    }
  }
  setup.successors.resize(transfers.size());
  setup.unscheduled_predecessors.assign(transfers.size(), 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    setup.successors[a].push_back(b);
    ++setup.unscheduled_predecessors[b];
  }
  setup.has_multicast =
      std::ranges::any_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  return setup;
}

std::unexpected<ExchangeLoweringError> stopped() {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::Invariant{"greedy exchange schedule stopped"});
}

// The greedy pass with one queue entry per transfer, each checked when popped, over a phase with
// multicasts, whose appends change the endpoint work of queued entries.
std::expected<MaterializedSchedule, ExchangeLoweringError> entry_greedy_pass(const txu_exchange::Topology& topology,
                                                                             std::span<const PendingTransfer> transfers,
                                                                             const ReceiveConfiguration& receive,
                                                                             std::uint16_t tile_count, bool validate,
                                                                             std::stop_token stop, GreedySetup setup) {
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  assert(setup.has_multicast);
  auto& [remaining_work, successors, unscheduled_predecessors, has_multicast] = setup;
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  // The destination tiles of every multicast, one transfer after the other, read for its entries
  // instead of the transfer.
  std::vector<std::uint16_t> multicast_tiles;
  std::vector<std::uint32_t> multicast_start(transfers.size(), 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (transfers[i].destinations.size() < 2) continue;
    if (multicast_tiles.size() > 0xFFFFFFFFu - transfers[i].destinations.size()) {
      return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    multicast_start[i] = static_cast<std::uint32_t>(multicast_tiles.size());
    for (const auto& destination : transfers[i].destinations) multicast_tiles.push_back(destination.first);
  }

  auto const entry_for = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t work = remaining_work[t.source];
    if (t.partner) work += remaining_work[*t.partner];
    for (const auto& destination : t.destinations) work += remaining_work[destination.first];
    return ReadyTransfer{work,
                         static_cast<std::uint32_t>(t.destinations.size()),
                         static_cast<std::uint32_t>(i),
                         ready[i],
                         transfer_cycles(t),
                         t.source,
                         t.partner.value_or(ReadyTransfer::no_tile),
                         t.destinations.size() == 1 ? t.destinations.front().first
                         : t.destinations.empty()   ? 0u
                                                    : multicast_start[i]};
  };
  BucketQueue<ReadyTransfer, ready_key> queue;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (unscheduled_predecessors[i] == 0) queue.push(entry_for(i));
  }

  while (!queue.empty()) {
    if (stop.stop_requested()) return stopped();
    ReadyTransfer entry = queue.pop();
    std::size_t const i = entry.index;
    // The cycle at which all its ports are free, and beside it the work an entry made now would
    // carry, so that a stale entry is replaced after one pass over the endpoints. A lone
    // destination is in the entry, the tiles of a multicast in multicast_tiles.
    std::uint32_t start = std::max(ready[i], schedule.endpoint_free[entry.source].send);
    std::uint64_t work = remaining_work[entry.source];
    if (entry.partner != ReadyTransfer::no_tile) {
      start = std::max(start, schedule.endpoint_free[entry.partner].send);
      work += remaining_work[entry.partner];
    }
    if (entry.destinations == 1) {
      start = std::max(start, schedule.endpoint_free[entry.destination].receive);
      work += remaining_work[entry.destination];
    } else {
      for (std::uint32_t d = entry.destination; d < entry.destination + entry.destinations; ++d) {
        std::uint16_t const tile = multicast_tiles[d];
        start = std::max(start, schedule.endpoint_free[tile].receive);
        work += remaining_work[tile];
      }
    }
    if (entry.ready != start) {
      entry.ready = start;
      entry.work = work;
      queue.push(entry);
      continue;
    }
    ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                      schedule.append(topology, transfers, receive, i, ready[i], validate, last_users));
    const PendingTransfer& t = transfers[i];
    std::uint64_t const c = transfer_cycles(t);
    for (std::uint16_t const tile : t.tiles()) remaining_work[tile] = remaining_work[tile] > c ? remaining_work[tile] - c : 0;
    for (std::size_t const j : successors[i]) {
      ready[j] = std::max(ready[j], end);
      if (--unscheduled_predecessors[j] == 0) queue.push(entry_for(j));
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The greedy pass with one queue entry per transfer over a phase without multicasts, where the
// endpoint work of every transfer stays what it was at the start: the entries are RankedReady,
// each transfer ranked once by ReadyTransfer's order of its entry with the ready cycle left
// out, so that the queue pops the entries entry_greedy_pass's queue would pop and the pass
// appends the same transfers in the same order. An entry's stored cycle is never below its
// dependency-ready cycle (it is that cycle or a start found later), so a port busy beyond the
// stored cycle moves the entry to that port's free cycle without reading the transfer.
std::expected<MaterializedSchedule, ExchangeLoweringError> ranked_greedy_pass(const txu_exchange::Topology& topology,
                                                                              std::span<const PendingTransfer> transfers,
                                                                              const ReceiveConfiguration& receive,
                                                                              std::uint16_t tile_count, bool validate,
                                                                              std::stop_token stop,
                                                                              const GreedySetup& setup) {
  assert(!setup.has_multicast);
  constexpr std::uint16_t no_tile = RankedReady::no_tile;
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint64_t> unscheduled_predecessors = setup.unscheduled_predecessors;
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  std::vector<EndpointFree>& free = schedule.endpoint_free;

  // The transfers by rank: their entries at one ready cycle in ReadyTransfer's order, highest first.
  std::vector<std::uint32_t> by_rank(transfers.size());
  {
    std::vector<ReadyTransfer> entries(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t work = setup.remaining_work[t.source];
      if (t.partner) work += setup.remaining_work[*t.partner];
      if (!t.destinations.empty()) work += setup.remaining_work[t.destinations.front().first];
      entries[i] = ReadyTransfer{.work = work,
                                 .destinations = static_cast<std::uint32_t>(t.destinations.size()),
                                 .index = static_cast<std::uint32_t>(i),
                                 .cycles = transfer_cycles(t),
                                 .source = t.source};
    }
    std::ranges::sort(entries, [](const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; });
    for (std::size_t r = 0; r < entries.size(); ++r) by_rank[r] = entries[r].index;
  }
  std::vector<std::uint32_t> rank_of(transfers.size());
  for (std::size_t r = 0; r < by_rank.size(); ++r) rank_of[by_rank[r]] = static_cast<std::uint32_t>(r);

  auto const entry_for = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    return RankedReady{(std::uint64_t{ready[i]} << 32) | rank_of[i], t.source, t.partner.value_or(no_tile),
                       t.destinations.empty() ? no_tile : t.destinations.front().first};
  };
  BucketQueue<RankedReady, ranked_ready_key> queue;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (unscheduled_predecessors[i] == 0) queue.push(entry_for(i));
  }

  while (!queue.empty()) {
    if (stop.stop_requested()) return stopped();
    RankedReady entry = queue.pop();
    std::uint32_t const stored = entry.ready();
    // The cycle at which all its ports are free.
    std::uint32_t busy = free[entry.source].send;
    if (entry.partner != no_tile) busy = std::max(busy, free[entry.partner].send);
    if (entry.destination != no_tile) busy = std::max(busy, free[entry.destination].receive);
    std::size_t i = 0;
    std::uint32_t start = busy;
    if (busy <= stored) {
      i = by_rank[entry.rank()];
      start = std::max(ready[i], busy);
    }
    if (start != stored) {
      entry.order = (std::uint64_t{start} << 32) | entry.rank();
      queue.push(entry);
      continue;
    }
    ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                      schedule.append(topology, transfers, receive, i, ready[i], validate, last_users));
    for (std::size_t const j : setup.successors[i]) {
      ready[j] = std::max(ready[j], end);
      if (--unscheduled_predecessors[j] == 0) queue.push(entry_for(j));
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The greedy pass over a phase without multicasts, with one queue entry per group of ready
// transfers that share their endpoints and dependency-ready cycle (ReadyGroups): the entry of a
// group stands for its best transfer and is checked when popped like a transfer's own entry.
// Without multicasts the endpoint work never changes, so an entry is stale only by its start
// cycle; and as long as no append frees a port earlier than it was, start cycles only grow. Then
// an entry that is popped and found current is the transfer of highest priority by its current
// start cycle, in the pass with an entry per transfer as in this one, and both append the same
// transfers in the same order. An append that frees a port earlier (placed in a gap before the
// port's last use) ends this pass without a schedule, and the caller runs the other.
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> grouped_greedy_pass(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop,
    const GreedySetup& setup) {
  assert(!setup.has_multicast);
  constexpr std::uint16_t no_tile = ReadyGroupKey::no_tile;
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint64_t> unscheduled_predecessors = setup.unscheduled_predecessors;
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  std::vector<EndpointFree>& free = schedule.endpoint_free;
  auto const start_of = [&](const ReadyGroupKey& key) {
    std::uint32_t start = std::max(key.ready, free[key.source].send);
    if (key.partner != no_tile) start = std::max(start, free[key.partner].send);
    if (key.destination != no_tile) start = std::max(start, free[key.destination].receive);
    return start;
  };
  ReadyGroups groups;
  BucketQueue<ReadyGroupEntry, group_ready_key> queue;
  auto const push_best = [&](std::uint32_t g) {
    ReadyGroups::Group& group = groups[g];
    ReadyGroups::Member const best = group.members.front();
    queue.push(ReadyGroupEntry{group.work, start_of(group.key), best.cycles, best.index, g, ++group.generation,
                               group.key.source, group.destinations});
  };
  auto const release = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    ReadyGroupKey const key{ready[i], t.source, t.partner.value_or(no_tile),
                            t.destinations.empty() ? no_tile : t.destinations.front().first};
    std::uint64_t work = setup.remaining_work[t.source];
    if (t.partner) work += setup.remaining_work[*t.partner];
    if (!t.destinations.empty()) work += setup.remaining_work[key.destination];
    auto const [group, best] = groups.add(key, work, static_cast<std::uint16_t>(t.destinations.size()),
                                          {transfer_cycles(t), static_cast<std::uint32_t>(i)});
    if (best) push_best(group);
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (unscheduled_predecessors[i] == 0) release(i);
  }

  while (!queue.empty()) {
    if (stop.stop_requested()) return stopped();
    ReadyGroupEntry entry = queue.pop();
    ReadyGroups::Group& group = groups[entry.group];
    if (entry.generation != group.generation) continue;  // replaced by an entry of a better transfer
    ReadyGroupKey const key = group.key;
    std::uint32_t const start = start_of(key);
    if (entry.ready != start) {
      entry.ready = start;
      queue.push(entry);
      continue;
    }
    std::size_t const i = entry.index;
    assert(group.members.front().index == i);
    EndpointFree const source_before = free[key.source];
    EndpointFree const partner_before = key.partner != no_tile ? free[key.partner] : EndpointFree{};
    EndpointFree const destination_before = key.destination != no_tile ? free[key.destination] : EndpointFree{};
    ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                      schedule.append(topology, transfers, receive, i, ready[i], validate, last_users));
    if (free[key.source].send < source_before.send ||
        (key.partner != no_tile && free[key.partner].send < partner_before.send) ||
        (key.destination != no_tile && free[key.destination].receive < destination_before.receive)) {
      return std::nullopt;
    }
    groups.pop_best(entry.group);
    if (!groups[entry.group].members.empty()) push_best(entry.group);
    for (std::size_t const j : setup.successors[i]) {
      ready[j] = std::max(ready[j], end);
      if (--unscheduled_predecessors[j] == 0) release(j);
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop) {
  if (transfers.size() > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
  GreedySetup setup = greedy_setup(transfers, tile_count);
  if (!setup.has_multicast) {
    ZELVOR_TRY_ASSIGN(auto grouped,
                      grouped_greedy_pass(topology, transfers, receive, tile_count, validate, stop, setup));
    if (grouped) return std::move(*grouped);
    return ranked_greedy_pass(topology, transfers, receive, tile_count, validate, stop, setup);
  }
  return entry_greedy_pass(topology, transfers, receive, tile_count, validate, stop, std::move(setup));
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  // The validated pass is needed only when the unvalidated one cannot be finished for SENDPICP
  // alignment. In large phases it runs beside the unvalidated pass and is stopped as soon as that
  // one settles without it; both passes are deterministic, so the outcome is that of running
  // them one after the other.
  std::stop_source stop_validated;
  bool needs_validation = false;
  auto const unvalidated_pass = [&]() -> std::expected<MaterializedSchedule, ExchangeLoweringError> {
    auto greedy = materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, false);
    if (!greedy) {
      stop_validated.request_stop();
      return std::unexpected(greedy.error());
    }
    auto const finished = greedy->builder.finish();
    needs_validation = !finished && finished.error().is_rule(txu_exchange::rule::sendpicp_instruction_alignment);
    if (!needs_validation) stop_validated.request_stop();
    if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
    return std::move(*greedy);
  };
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> unvalidated;
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> validated;
  if (transfers.size() >= speculative_validation_transfers) {
    zelvor::WorkerPool::shared_default().parallel_for(2, [&](std::size_t pass) {
      if (pass == 0) {
        unvalidated.emplace(unvalidated_pass());
      } else {
        validated.emplace(materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, true,
                                                           stop_validated.get_token()));
      }
    });
  } else {
    unvalidated.emplace(unvalidated_pass());
  }
  if (!needs_validation) return std::move(*unvalidated);
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target,
               "retrying exchange schedule with incremental instruction-alignment validation",
               {"transfers", transfers.size()});
  if (!validated) return materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, true);
  return std::move(*validated);
}

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(MaterializedSchedule greedy, materialize_greedy_schedule(topology, transfers, receive, tile_count));
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(greedy));
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  ZELVOR_TRY_ASSIGN(OptimizedSchedule optimized, optimize_pending_schedule(topology, transfers, receive, tile_count));
  return ScheduledPending{std::move(transfers),
                          std::move(receive.receive_counts),
                          std::move(receive.preset_addresses),
                          std::move(optimized.schedule),
                          optimized.kind,
                          optimized.improvements,
                          optimized.initial_horizon,
                          optimized.endpoint_lower_bound};
}

}  // namespace txu_codegen::exchange
