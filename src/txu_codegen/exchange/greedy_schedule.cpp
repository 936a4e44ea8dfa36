// The greedy list scheduler and the scheduling entry points of a phase.
#include "txu_codegen/exchange/greedy_schedule.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <stop_token>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/log.hpp"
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

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop) {
  if (transfers.size() > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint64_t> remaining_work(tile_count, 0);  // per tile
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) {
      assert(tile < tile_count && "every endpoint of a pending transfer, pair partner included, is a tile of the phase");
      remaining_work[tile] += transfer_cycles(t);
    }
  }
  std::vector<std::vector<std::size_t>> successors(transfers.size());
  std::vector<std::uint64_t> unscheduled_predecessors(transfers.size(), 0);
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    successors[a].push_back(b);
    ++unscheduled_predecessors[b];
  }
  bool const has_multicast =
      std::ranges::any_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  // The destination tiles of every multicast, one transfer after the other, read for its entries
  // instead of the transfer.
  std::vector<std::uint16_t> multicast_tiles;
  std::vector<std::uint32_t> multicast_start(has_multicast ? transfers.size() : 0, 0);
  if (has_multicast) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (transfers[i].destinations.size() < 2) continue;
      if (multicast_tiles.size() > 0xFFFFFFFFu - transfers[i].destinations.size()) {
        return std::unexpected(ExchangeLoweringError::overflow());
      }
      multicast_start[i] = static_cast<std::uint32_t>(multicast_tiles.size());
      for (const auto& destination : transfers[i].destinations) multicast_tiles.push_back(destination.first);
    }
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
    if (stop.stop_requested()) return std::unexpected(ExchangeLoweringError::invariant("greedy exchange schedule stopped"));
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
    auto const end = schedule.append(topology, transfers, receive, i, ready[i], validate, last_users);
    if (!end) return std::unexpected(end.error());
    if (has_multicast) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t const c = transfer_cycles(t);
      for (std::uint16_t const tile : t.tiles()) remaining_work[tile] = remaining_work[tile] > c ? remaining_work[tile] - c : 0;
    }
    for (std::size_t const j : successors[i]) {
      ready[j] = std::max(ready[j], *end);
      if (--unscheduled_predecessors[j] == 0) queue.push(entry_for(j));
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
