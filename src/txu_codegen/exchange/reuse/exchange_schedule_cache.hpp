// The per-finalist memory of exchange scheduling decisions: a phase lowered again after its data
// moved replays the recorded widths and append order and is reused when its rows, address fields
// cleared, come out the same; otherwise it is scheduled from scratch (ordinary against paired
// widths) and its decisions recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/reuse/schedule_recipe.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange::reuse {

class ExchangeScheduleCache {
 public:
  // Schedules the pending transfers of `phase` (taken over), reusing the recorded decisions
  // where they still produce the same rows.
  std::expected<ScheduledPending, ExchangeLoweringError> select(low::graph::ExchangePhaseId phase,
                                                                const txu_exchange::Topology& topology,
                                                                std::vector<PendingTransfer> pending,
                                                                std::uint16_t tile_count);

  const std::map<low::graph::ExchangePhaseId, ScheduleRecipe>& recipes() const { return recipes_; }

 private:
  std::map<low::graph::ExchangePhaseId, ScheduleRecipe> recipes_;
};

}  // namespace txu_codegen::exchange::reuse
