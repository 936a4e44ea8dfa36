// The replay of a recorded schedule recipe step by step on copies, as the schedule cache did it
// before it replayed in place: every paired alternative of the phase, a replayed copy of the
// transfer list, the recorded order materialized and checked, its builder finished again and every
// normalised row compared. Tests compare the cache's replay with it.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::testing {

// The reused phase, nothing when the replay does not apply, or the error of a failed step.
inline std::expected<std::optional<reuse::PhaseSelection>, ExchangeLoweringError> copying_replay(
    const reuse::ScheduleRecipe& recipe, const txu_exchange::Topology& topology,
    const std::vector<PendingTransfer>& pending, std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(auto const alternatives, paired_transfer_alternatives(pending, topology, tile_count));
  auto replayed = recipe.replay(pending, alternatives);
  if (!replayed) return std::nullopt;
  ZELVOR_TRY_ASSIGN(auto receive, receive_configuration(*replayed, tile_count));
  ZELVOR_TRY_ASSIGN(auto schedule, materialize_schedule_order(topology, *replayed, receive, tile_count, recipe.order,
                                                              recipe.validated, zelvor::WorkerPool::shared_default()));
  auto finished = schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  if (reuse::normalized_rows(*finished) != recipe.rows) return std::nullopt;
  std::uint32_t const horizon = schedule.horizon;
  std::uint32_t const bound = endpoint_work_lower_bound(*replayed, tile_count);
  return reuse::PhaseSelection{
      ScheduledPending{std::move(*replayed), std::move(receive.receive_counts), std::move(receive.preset_addresses),
                       std::move(schedule), "reused", 0, horizon, bound},
      std::move(*finished), std::nullopt};
}

}  // namespace txu_codegen::exchange::testing
