// The per-finalist memory of exchange scheduling decisions: a phase lowered again after its data
// moved replays the recorded widths and append order and is reused when its rows, address fields
// cleared, come out the same; otherwise it is scheduled from scratch (ordinary against paired
// widths) and its decisions recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/reuse/schedule_recipe.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange::reuse {

// A scheduled phase with its finished programs (the schedule's builder finished once) and the
// recipe to record for it: the decisions of a fresh schedule, none when the recorded recipe was
// reused.
struct PhaseSelection {
  ScheduledPending scheduled;
  txu_exchange::PhasePrograms programs;
  std::optional<ScheduleRecipe> recipe;
};

// The scheduling of one phase against its recorded recipe (null: none), which it only reads:
// phases are independent, so different phases may be selected on different threads at once. Its
// parallel work runs on `pool`.
std::expected<PhaseSelection, ExchangeLoweringError> select_phase(const ScheduleRecipe* recipe,
                                                                  low::graph::ExchangePhaseId phase,
                                                                  const txu_exchange::Topology& topology,
                                                                  std::vector<PendingTransfer> pending,
                                                                  std::uint16_t tile_count, zelvor::WorkerPool& pool);

class ExchangeScheduleCache {
 public:
  // Schedules the pending transfers of `phase` (taken over), reusing the recorded decisions
  // where they still produce the same rows; the scheduling's parallel work runs on `pool`.
  std::expected<ScheduledPending, ExchangeLoweringError> select(low::graph::ExchangePhaseId phase,
                                                                const txu_exchange::Topology& topology,
                                                                std::vector<PendingTransfer> pending,
                                                                std::uint16_t tile_count, zelvor::WorkerPool& pool);

  // The recipe of a phase, null when it has none.
  const ScheduleRecipe* find(low::graph::ExchangePhaseId phase) const;
  // Records the recipe of a phase, replacing any earlier one.
  void record(low::graph::ExchangePhaseId phase, ScheduleRecipe recipe);

  const std::map<low::graph::ExchangePhaseId, ScheduleRecipe>& recipes() const { return recipes_; }

 private:
  std::map<low::graph::ExchangePhaseId, ScheduleRecipe> recipes_;
};

}  // namespace txu_codegen::exchange::reuse
