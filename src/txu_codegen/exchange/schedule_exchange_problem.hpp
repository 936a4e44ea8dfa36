// Scheduling one phase of an exchange-schedule snapshot from scratch on the first tiles of the
// T1472 topology, keeping every recorded transfer width: the entry of exact phase replay.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// A scheduled snapshot phase: a physical phase without row patches, and the name of the schedule
// the scheduler selected.
struct ExchangeScheduleRun : PhysicalExchangePhase {
  std::string_view kind;

  friend bool operator==(const ExchangeScheduleRun&, const ExchangeScheduleRun&) = default;
};

// The first `tile_count` logical tiles of the T1472 map (1 to 1472, else InvalidSnapshot).
std::expected<txu_exchange::Topology, ExchangeLoweringError> snapshot_topology(std::uint16_t tile_count);

// Schedules `problem` on `tile_count` (1 to 1472) logical tiles numbered as in the T1472 map.
// Fails on an invalid tile count or snapshot transfer before scheduling anything. The scheduler's
// parallel work runs on `pool`.
std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, zelvor::WorkerPool& pool);

}  // namespace txu_codegen::exchange
