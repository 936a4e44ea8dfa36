// Scheduling a snapshot phase with the from-scratch scheduler.
#include "txu_codegen/exchange/schedule_exchange_problem.hpp"

#include <fmt/core.h>

#include <utility>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::exchange {

std::expected<txu_exchange::Topology, ExchangeLoweringError> snapshot_topology(std::uint16_t tile_count) {
  txu_exchange::Topology const full = txu_exchange::Topology::t1472();
  // Zero is refused, and so is any count above the full map, which also keeps `begin() +
  // tile_count` below inside the id list.
  if (tile_count == 0 || tile_count > full.tile_count()) {
    return std::unexpected(
        ExchangeLoweringError::InvalidSnapshot{fmt::format("tile count {} is outside the T1472 topology", tile_count)});
  }
  // Logical tile k takes the k-th physical id of the full map, so a smaller snapshot numbers its
  // tiles exactly as the first tiles of the full topology.
  std::vector<std::uint16_t> ids(full.physical_ids().begin(), full.physical_ids().begin() + tile_count);
  auto topology = txu_exchange::Topology::create(std::move(ids));
  // Even a valid prefix may be refused by Topology::create; that error is wrapped as Exchange.
  if (!topology) return std::unexpected(ExchangeLoweringError::Exchange{topology.error()});
  return std::move(*topology);
}

std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, zelvor::WorkerPool& pool) {
  // The steps run in this order, and the first failure ends the call with its error. The tile
  // count is therefore checked before the transfers, and both are checked before any scheduling.
  ZELVOR_TRY_ASSIGN(auto const topology, snapshot_topology(tile_count));

  ZELVOR_TRY_ASSIGN(auto const pending, pending_from_problem(problem, tile_count));
  ZELVOR_TRY_ASSIGN(auto receive, receive_configuration(pending, tile_count));
  ZELVOR_TRY_ASSIGN(auto optimized, optimize_pending_schedule(topology, pending, receive, tile_count, pool));
  MaterializedSchedule& schedule = optimized.schedule;
  auto finished = schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  // The finished rows must reach exactly the horizon the schedule computed; a mismatch is reported
  // as an Invariant error naming the phase.
  if (finished->maximum_horizon != schedule.horizon) {
    return std::unexpected(
        ExchangeLoweringError::Invariant{fmt::format("phase {} row horizon {} differs from scheduled horizon {}",
                                                     problem.phase, finished->maximum_horizon, schedule.horizon)});
  }

  ExchangeScheduleRun run;
  run.phase = low::graph::ExchangePhaseId{problem.phase};
  run.active.reserve(finished->programs.size());
  run.rows.reserve(finished->programs.size());
  // Rows stay indexed by tile: each program is moved out, a tile without one gets the inactive
  // program, and `active` records which tiles had a program.
  for (auto& program : finished->programs) {
    run.active.push_back(program.has_value());
    run.rows.push_back(program ? std::move(*program) : inactive_exchange_program());
  }
  run.receive_addresses = std::move(receive.preset_addresses);
  run.tile_horizons = std::move(finished->horizons);
  run.activities = std::move(schedule.activities);
  // One empty patch list per row, since a scratch run has no patches.
  run.row_patches.resize(run.rows.size());
  run.horizon = schedule.horizon;
  run.kind = optimized.kind;
  return run;
}

}  // namespace txu_codegen::exchange
