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

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// The largest per-tile send or receive load in cycles: a lower bound of every schedule's horizon.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// One greedy pass: appends every transfer once its memory predecessors are appended, always the
// queued one of highest priority (ReadyTransfer's order). An entry is checked when popped: when
// its ports are free only later than its ready cycle, it goes back with that cycle and the
// endpoints' current work; otherwise it is appended. Validates every offset search when
// `validate` is set. Appends spread the destinations of large multicasts over `pool`. With
// TileGroups::SideBySide, a large phase without memory dependencies whose tiles fall into groups
// that exchange nothing with each other is scheduled group by group side by side on `pool`; the
// schedule is the same.
enum class TileGroups { Whole, SideBySide };
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, zelvor::WorkerPool& pool,
    TileGroups groups = TileGroups::Whole);

// The unvalidated greedy schedule, or the validated one when the former cannot be finished for
// SENDPICP alignment; an error of the unvalidated pass or of any other rule of its final check is
// the phase's. Where nothing but alignment can fail, the unvalidated pass stops as soon as that
// failure is certain. In large phases the two passes run side by side on `pool`.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool);

// The greedy schedule, then the improvement searches; their parallel work runs on `pool`.
std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool);

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count,
                                                                              zelvor::WorkerPool& pool);

}  // namespace txu_codegen::exchange
