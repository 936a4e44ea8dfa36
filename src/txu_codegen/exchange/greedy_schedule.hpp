// Greedy list scheduling of one exchange phase: ready transfers (all memory predecessors
// appended) are appended in priority order to a materialized schedule, with one validated retry
// when the phase cannot be finished for SENDPICP alignment; then the improvement searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange {

// A heap entry of the greedy pass.
struct ReadyTransfer {
  std::uint64_t work = 0;  // remaining work over the endpoint tiles when the entry was made
  std::size_t destinations = 0;
  std::size_t index = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint16_t source = 0;

  // Lower priority: a later ready cycle, then less work, fewer destinations, fewer cycles, a
  // higher source tile, a higher index.
  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.ready != b.ready) return a.ready > b.ready;
    if (a.work != b.work) return a.work < b.work;
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.cycles != b.cycles) return a.cycles < b.cycles;
    if (a.source != b.source) return a.source > b.source;
    return a.index > b.index;
  }
};

// The state of one greedy pass over a phase's transfers.
struct TransferScheduler {
  std::vector<std::uint64_t> remaining_work;  // per tile
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::uint64_t> unscheduled_predecessors;
  std::vector<std::uint32_t> ready;
  std::vector<ReadyTransfer> heap;  // a max-heap by ReadyTransfer's order
  std::size_t scheduled = 0;
  bool has_multicast = false;
};

// The largest per-tile send or receive load in cycles: a lower bound of every schedule's horizon.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// One greedy pass, validating every offset search when `validate` is set. A pass asked to stop
// ends early with an error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop = {});

// The unvalidated greedy schedule, or the validated one when the former cannot be finished for
// SENDPICP alignment.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count);

}  // namespace txu_codegen::exchange
