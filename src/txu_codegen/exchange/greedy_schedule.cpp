// The greedy list scheduler and the scheduling entry points of a phase.
#include "txu_codegen/exchange/greedy_schedule.hpp"

#include <algorithm>
#include <optional>
#include <stop_token>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange";

// From this many transfers on, the validated greedy pass is started beside the unvalidated one.
constexpr std::size_t speculative_validation_transfers = 64;

std::uint64_t endpoint_work(const TransferScheduler& state, const PendingTransfer& t) {
  std::uint64_t work = state.remaining_work[t.source];
  if (t.partner) work += state.remaining_work[*t.partner];
  for (const auto& destination : t.destinations) work += state.remaining_work[destination.first];
  return work;
}

void push(TransferScheduler& state, ReadyTransfer entry) {
  state.heap.push_back(entry);
  std::push_heap(state.heap.begin(), state.heap.end());
}

ReadyTransfer entry_for(const TransferScheduler& state, std::span<const PendingTransfer> transfers, std::size_t i,
                        std::uint32_t ready) {
  const PendingTransfer& t = transfers[i];
  return ReadyTransfer{endpoint_work(state, t), t.destinations.size(), i, ready, transfer_cycles(t), t.source};
}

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

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop) {
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  TransferScheduler state;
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
    if (stop.stop_requested()) return std::unexpected(ExchangeLoweringError::invariant("greedy exchange schedule stopped"));
    std::pop_heap(state.heap.begin(), state.heap.end());
    ReadyTransfer const entry = state.heap.back();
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
      push(state, ReadyTransfer{work, t.destinations.size(), i, start, entry.cycles, t.source});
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
    if (!finished) return std::unexpected(ExchangeLoweringError::from_exchange(finished.error()));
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
  auto greedy = materialize_greedy_schedule(topology, transfers, receive, tile_count);
  if (!greedy) return std::unexpected(greedy.error());
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(*greedy));
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count) {
  auto receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());
  auto optimized = optimize_pending_schedule(topology, transfers, *receive, tile_count);
  if (!optimized) return std::unexpected(optimized.error());
  return ScheduledPending{std::move(transfers),
                          std::move(receive->receive_counts),
                          std::move(receive->preset_addresses),
                          std::move(optimized->schedule),
                          optimized->kind,
                          optimized->improvements,
                          optimized->initial_horizon,
                          optimized->endpoint_lower_bound};
}

}  // namespace txu_codegen::exchange
