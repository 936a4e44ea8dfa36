// Appending pending transfers to a phase: route, addresses, the memory-safe offset search and the
// records; replaying an append order.
#include "txu_codegen/exchange/materialized_schedule.hpp"

#include <algorithm>
#include <functional>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/parallel_replay.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

// Destinations per task of a transfer's memory look-ups and records on the pool.
constexpr std::size_t destination_grain = 16;

std::unexpected<ExchangeLoweringError> fail(txu_exchange::ExchangeError error) {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::Exchange{error});
}

// Writes a receive address into a receiver row: into its first PIC pointer control, or into the
// pointer half of its first SENDPICP that carries one.
std::expected<void, txu_exchange::ExchangeError> patch_receive_address(txu_exchange::TransferRow& row,
                                                                       std::uint32_t address) {
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(txu_exchange::ExchangeError::Address{address});
  std::size_t i = 0;
  while (i < row.size()) {
    std::uint32_t const word = row[i];
    if (word < 0xF0000000u) {
      if ((word & 0xFC040000u) == 0x60000000u) {
        row[i] = (word & 0x63F80000u) | (address / 4);
        return {};
      }
      ++i;
      continue;
    }
    if ((word & 0x08000000u) != 0) {
      i += 2;
      continue;
    }
    if (i + 1 >= row.size()) {
      return std::unexpected(txu_exchange::ExchangeError::Schedule{txu_exchange::rule::truncated_sendpicp_payload});
    }
    row[i + 1] = (row[i + 1] & ~0x3FFFFu) | (address / 4);
    return {};
  }
  return std::unexpected(txu_exchange::ExchangeError::Address{address});
}

}  // namespace

std::expected<TransferRoute, ExchangeLoweringError> route_transfer(const txu_exchange::Topology& topology,
                                                                   const PendingTransfer& t,
                                                                   const ReceiveConfiguration& receive) {
  if (t.source_elements.empty() || t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0)) {
    return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  }

  std::uint32_t const count = t.words >> static_cast<std::uint8_t>(t.width);
  std::vector<std::uint16_t> receivers;
  receivers.reserve(t.destinations.size());
  for (const auto& destination : t.destinations) receivers.push_back(destination.first);
  std::vector<std::uint16_t> held;
  txu_exchange::TransferRows rows;
  bool point_route = false;
  if (t.width == ExchangeItemWidth::Paired64) {
    auto const partner = topology.paired_logical(t.source);
    if (!partner) return fail(partner.error());
    auto paired = topology.paired_multicast(t.source, receivers, count);
    if (!paired) return fail(paired.error());
    rows = std::move(*paired);
    held = {*partner};
  } else if (t.destinations.size() == 1 && receive.receive_counts[t.destinations[0].first] == 1 &&
             receive.preset_addresses[t.destinations[0].first] == t.destinations[0].second) {
    // The point-to-point receiver row keeps PIC value 0 as its receive pointer: the device takes
    // value 0 as "use the tile's preset receive address", which the tile code sets for the phase
    // from the receive configuration with the control word 0x438080A4.
    auto point = topology.point_to_point(t.source, t.destinations[0].first, count);
    if (!point) return fail(point.error());
    auto const physical = topology.physical(t.source);
    if (!physical) return fail(physical.error());
    auto receiver = txu_exchange::finalize_point_receiver(point->receiver, *physical);
    if (!receiver) return fail(receiver.error());
    rows.sender_row = point->sender_row;
    rows.receiver_rows = {*receiver};
    point_route = true;
  } else {
    auto multicast = topology.multicast(t.source, receivers, count, 0);
    if (!multicast) return fail(multicast.error());
    rows = std::move(*multicast);
  }

  if (auto patched = txu_exchange::patch_sender_address(rows.sender_row, t.source_addresses.front()); !patched) {
    return fail(patched.error());
  }
  if (!point_route) {
    for (std::size_t j = 0; j < t.destinations.size() && j < rows.receiver_rows.size(); ++j) {
      if (auto patched = patch_receive_address(rows.receiver_rows[j], t.destinations[j].second); !patched) {
        return fail(patched.error());
      }
    }
  }
  return TransferRoute{std::move(rows), std::move(held), std::move(receivers), count};
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count,
                                           zelvor::WorkerPool& pool)
    : builder(tile_count, pool),
      endpoint_free(tile_count),
      memory(tile_count),
      activities(tile_count),
      sent_chunks(tile_count),
      timings(transfer_count) {
  order.reserve(transfer_count);
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t index, std::uint32_t earliest, bool validate,
    LastUserTable& last_users) {
  ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                    append_unordered(topology, transfers, receive, index, earliest, validate, last_users));
  order.push_back(index);
  return end;
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append_unordered(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t index, std::uint32_t earliest, bool validate,
    LastUserTable& last_users) {
  // Activities name their transfer with 32 bits: refused before anything changes.
  if (index > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
  const PendingTransfer& t = transfers[index];
  std::uint8_t const width_code = static_cast<std::uint8_t>(t.width);

  // Critical endpoint: the endpoint whose port frees last (lowest tile on ties), or the source
  // when the earliest bound is later still.
  std::uint16_t critical = t.source;
  std::uint32_t critical_cycle = endpoint_free[t.source].send;
  auto const consider = [&](std::uint16_t tile, std::uint32_t cycle) {
    if (cycle > critical_cycle || (cycle == critical_cycle && tile < critical)) {
      critical = tile;
      critical_cycle = cycle;
    }
  };
  if (t.partner) consider(*t.partner, endpoint_free[*t.partner].send);
  for (const auto& destination : t.destinations) consider(destination.first, endpoint_free[destination.first].receive);
  if (earliest > critical_cycle) critical = t.source;
  bool const sending_critical = critical == t.source || (t.partner && critical == *t.partner);
  std::optional<std::size_t> const predecessor =
      sending_critical ? last_users[critical].sender : last_users[critical].receiver;

  ZELVOR_TRY_ASSIGN(TransferRoute const route, route_transfer(topology, t, receive));
  auto const& [rows, held, receivers, count] = route;

  // With many destinations, their memory look-ups and records run on the pool: each reads and
  // writes only its own tile's memory, activities and endpoint, and a largest delay is the same
  // in any order. Destinations are distinct tiles once the builder has placed the transfer.
  std::size_t const destination_count = t.destinations.size();
  bool const on_pool = destination_count >= builder.parallel_receivers();
  // The chunk is called directly when the destinations stay on this thread: wrapping it for the
  // pool costs an allocation per call, two per append.
  auto const for_destinations = [&](auto&& chunk) {
    if (on_pool) {
      builder.pool().for_chunks(destination_count, destination_grain, chunk);
    } else {
      chunk(std::size_t{0}, destination_count);
    }
  };

  // The destination ranges and their elements, made in the first round of the search.
  std::vector<std::vector<ExchangeMemoryElement>> destination_elements(destination_count);
  std::vector<std::optional<std::uint32_t>> destination_delays(destination_count);

  // Offset search: the builder's earliest offset, pushed past conflicting memory accesses, until
  // both agree.
  std::uint32_t bound = earliest;
  txu_exchange::PhaseTransferTiming timing;
  bool first_round = true;
  while (true) {
    auto const offset = validate
                            ? builder.earliest_transfer_offset(t.source, held, receivers, rows, count, bound)
                            : builder.earliest_transfer_offset_deferred(t.source, held, receivers, rows, count, bound);
    if (!offset) return fail(offset.error());
    auto found = builder.transfer_timing_at(t.source, receivers, rows, *offset, count);
    if (!found) return fail(found.error());
    std::optional<std::uint32_t> delay =
        memory[t.source].write_intervals.delay(t.source_elements, found->send_start, found->sender_end);
    for_destinations([&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [tile, address] = t.destinations[i];
        if (first_round) destination_elements[i] = memory_elements(address, word_range_end(address, t.words));
        destination_delays[i] = memory[tile].read_intervals.delay(destination_elements[i], found->pointer_cycles[i],
                                                                  found->receive_ends[i]);
      }
    });
    first_round = false;
    for (std::optional<std::uint32_t> const d : destination_delays) {
      if (d) delay = std::max(delay.value_or(0), *d);
    }
    std::uint32_t candidate = *offset;
    if (delay && __builtin_add_overflow(*offset, *delay, &candidate)) {
      return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    // Without a memory delay the transfer stays at the builder's offset: the builder's search
    // returns its own result again when started there, and the timing there is the one just
    // computed, so another round would only repeat this one.
    if (candidate == bound || !delay) {
      bound = candidate;
      timing = std::move(*found);
      break;
    }
    bound = candidate;
  }

  auto placed = builder.append_transfer_at(t.source, held, receivers, rows, bound, count);
  if (!placed) return fail(placed.error());
  timing = std::move(*placed);
  std::uint32_t end = timing.send_end;
  for (std::uint32_t const payload_end : timing.payload_ends) end = std::max(end, payload_end);

  // Records.
  memory[t.source].read_intervals.add(t.source_elements, timing.send_start, timing.sender_end);
  memory[t.source].reads.push_back(MemoryAccess{t.source_elements, timing.send_start, timing.sender_end});
  sent_chunks[t.source].emplace_back(t.source_shard, t.source_offset);
  auto const transfer = static_cast<std::uint32_t>(index);
  auto const destinations = static_cast<std::uint16_t>(t.destinations.size());
  activities[t.source].push_back(ExchangeActivity{transfer, timing.send_start, timing.send_end, timing.sender_end,
                                                  t.source_addresses.front(), t.words, destinations,
                                                  ExchangeActivityKind::Send, width_code});
  if (t.partner) {
    activities[*t.partner].push_back(ExchangeActivity{transfer, timing.send_start, timing.sender_end, timing.sender_end,
                                                      t.source_addresses.front(), t.words, destinations,
                                                      ExchangeActivityKind::PartnerBusy, width_code});
  }
  endpoint_free[t.source].send = timing.send_end;
  if (t.partner) {
    endpoint_free[*t.partner].send = timing.sender_end;
    last_users[*t.partner].sender = index;
  }
  last_users[t.source].sender = index;
  for_destinations([&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const auto& [tile, address] = t.destinations[i];
      TileMemorySchedule& tile_memory = memory[tile];
      tile_memory.write_intervals.add(destination_elements[i], timing.pointer_cycles[i], timing.receive_ends[i]);
      tile_memory.writes.push_back(
          MemoryAccess{std::move(destination_elements[i]), timing.pointer_cycles[i], timing.receive_ends[i]});
      activities[tile].push_back(ExchangeActivity{transfer, timing.pointer_cycles[i], timing.payload_ends[i],
                                                  timing.receive_ends[i], address, t.words, destinations,
                                                  ExchangeActivityKind::Receive, width_code});
      endpoint_free[tile].receive = timing.payload_ends[i];
      last_users[tile].receiver = index;
    }
  });
  timings[index] = ScheduledTransferTiming{predecessor, timing.send_start, end, critical};
  return end;
}

namespace {

// From this many transfers on, a fixed order is replayed on the pool; below, setting up the
// dataflow costs more than it saves.
constexpr std::size_t parallel_replay_transfers = 256;

std::unexpected<ExchangeLoweringError> ended_early() {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::Invariant{"exchange order ended early"});
}

// The schedule of the order whose entry at each position `next` gives (from the schedule so far),
// with its horizon but not finished as a check; the order ends early where `next` gives nothing.
// A transfer may start once its predecessors in `dependencies` have ended.
template <class Next>
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_in_order(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, const DependencyLists& dependencies,
    zelvor::WorkerPool& pool, Next&& next) {
  MaterializedSchedule schedule(tile_count, transfers.size(), pool);
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  // Per transfer, its predecessors not yet appended and the latest end of those appended.
  std::vector<std::uint32_t> waiting = dependencies.predecessors;
  std::vector<std::uint32_t> earliest(transfers.size(), 0);
  std::vector<bool> appended(transfers.size(), false);
  auto const not_topological = [] {
    return std::unexpected(ExchangeLoweringError::Invariant{"exchange order is not a topological permutation"});
  };
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    std::optional<std::size_t> const r = next(position, std::as_const(schedule));
    if (!r) return ended_early();
    if (*r >= transfers.size() || appended[*r] || waiting[*r] != 0) return not_topological();
    ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                      schedule.append(topology, transfers, receive, *r, earliest[*r], validate, last_users));
    appended[*r] = true;
    for (std::uint32_t const j : dependencies.successors_of(*r)) {
      --waiting[j];
      earliest[j] = std::max(earliest[j], end);
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::size_t> order, bool validate,
    zelvor::WorkerPool& pool) {
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::Overflow{});
  if (transfers.size() >= parallel_replay_transfers) {
    auto parallel = materialize_order_in_parallel(topology, transfers, receive, tile_count, order, validate, pool);
    if (parallel) {
      if (auto finished = parallel->builder.finish(); !finished) return fail(finished.error());
      return std::move(*parallel);
    }
  }
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  auto schedule = materialize_in_order(
      topology, transfers, receive, tile_count, validate, *dependencies, pool,
      [&](std::size_t position, const MaterializedSchedule&) -> std::optional<std::size_t> { return order[position]; });
  if (!schedule) return schedule;
  if (auto finished = schedule->builder.finish(); !finished) return fail(finished.error());
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_growing_order(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, const DependencyLists& dependencies,
    GrowingOrder& order, std::stop_token stop, std::uint32_t horizon_limit, zelvor::WorkerPool& pool,
    const std::function<bool(const MaterializedSchedule&)>& doomed) {
  // The horizon is the largest tile horizon: read every this many appends.
  constexpr std::size_t horizon_check_appends = 64;
  auto const reached = [&](const MaterializedSchedule& schedule) {
    if (schedule.builder.event_cycles() < horizon_limit) return false;
    order.abandon();
    return true;
  };
  auto schedule = materialize_in_order(
      topology, transfers, receive, tile_count, false, dependencies, pool,
      [&](std::size_t position, const MaterializedSchedule& partial) -> std::optional<std::size_t> {
        if (stop.stop_requested()) return std::nullopt;
        if (position % horizon_check_appends == 0 && reached(partial)) return std::nullopt;
        if (position > 0 && doomed && doomed(partial)) {
          order.abandon();
          return std::nullopt;
        }
        return order.at(position);
      });
  if (schedule && reached(*schedule)) return ended_early();
  return schedule;
}

}  // namespace txu_codegen::exchange
