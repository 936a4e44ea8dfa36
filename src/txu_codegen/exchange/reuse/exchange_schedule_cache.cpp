// The schedule cache: replay and comparison, the fresh ordinary/paired choice and the recipe.
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"

#include <algorithm>
#include <optional>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::reuse {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange::reuse";

// The reused phase, nothing when the replay does not apply, or the error of a failed step.
std::expected<std::optional<PhaseSelection>, ExchangeLoweringError> try_replay(
    const ScheduleRecipe& recipe, const txu_exchange::Topology& topology, const std::vector<PendingTransfer>& pending,
    std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(auto const alternatives, paired_transfer_alternatives(pending, topology, tile_count));
  auto replayed = recipe.replay(pending, alternatives);
  if (!replayed) return std::nullopt;
  ZELVOR_TRY_ASSIGN(auto receive, receive_configuration(*replayed, tile_count));
  ZELVOR_TRY_ASSIGN(auto schedule, materialize_schedule_order(topology, *replayed, receive, tile_count, recipe.order,
                                                              recipe.validated));
  auto finished = schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  if (normalized_rows(*finished) != recipe.rows) return std::nullopt;
  std::uint32_t const horizon = schedule.horizon;
  std::uint32_t const bound = endpoint_work_lower_bound(*replayed, tile_count);
  return PhaseSelection{
      ScheduledPending{std::move(*replayed), std::move(receive.receive_counts), std::move(receive.preset_addresses),
                       std::move(schedule), "reused", 0, horizon, bound},
      std::move(*finished), std::nullopt};
}

}  // namespace

std::expected<PhaseSelection, ExchangeLoweringError> select_phase(const ScheduleRecipe* recipe,
                                                                  low::graph::ExchangePhaseId phase,
                                                                  const txu_exchange::Topology& topology,
                                                                  std::vector<PendingTransfer> pending,
                                                                  std::uint16_t tile_count) {
  if (recipe != nullptr && recipe->widths.size() == pending.size()) {
    auto reused = try_replay(*recipe, topology, pending, tile_count);
    if (!reused) {
      ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "exchange choices require reoptimization after placement",
                   {"phase", phase.index}, {"error", reused.error().message()});
    } else if (*reused) {
      ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "reused exchange optimization after validating relocated rows",
                   {"phase", phase.index});
      return std::move(**reused);
    }
  }

  ZELVOR_TRY_ASSIGN(auto const alternatives, paired_transfer_alternatives(pending, topology, tile_count));
  auto const candidates = static_cast<std::size_t>(
      std::ranges::count_if(alternatives, [](const auto& alternative) { return alternative.has_value(); }));
  std::expected<ScheduledPending, ExchangeLoweringError> selected = std::unexpected(ExchangeLoweringError::Overflow{});
  if (candidates == 0) {
    selected = optimize_owned_pending(topology, std::move(pending), tile_count);
    ZELVOR_TRY(selected);
  } else {
    std::vector<PendingTransfer> paired_list = select_transfer_widths(pending, alternatives);
    // The two schedules are independent of each other, so they are computed side by side.
    std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> ordinary;
    std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> paired;
    zelvor::WorkerPool::shared_default().parallel_for(2, [&](std::size_t list) {
      if (list == 0) {
        ordinary.emplace(optimize_owned_pending(topology, std::move(pending), tile_count));
      } else {
        paired.emplace(optimize_owned_pending(topology, std::move(paired_list), tile_count));
      }
    });
    ZELVOR_TRY(*ordinary);
    if (!*paired) {
      ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "paired exchange candidate is not encodable",
                   {"phase", phase.index}, {"error", paired->error().message()});
      selected = std::move(*ordinary);
    } else {
      std::uint32_t const ordinary_horizon = (*ordinary)->schedule.horizon;
      std::uint32_t const paired_horizon = (*paired)->schedule.horizon;
      bool const use_paired = paired_horizon < ordinary_horizon;
      ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "compared ordinary and paired exchange schedules",
                   {"phase", phase.index}, {"candidates", candidates}, {"ordinary_horizon", ordinary_horizon},
                   {"paired_horizon", paired_horizon}, {"use_paired", use_paired});
      selected = use_paired ? std::move(*paired) : std::move(*ordinary);
    }
  }

  ScheduleRecipe fresh;
  fresh.widths.reserve(selected->transfers.size());
  for (const PendingTransfer& t : selected->transfers) fresh.widths.push_back(t.width);
  fresh.order = selected->schedule.order;
  fresh.validated = selected->schedule.validated;
  auto finished = selected->schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  fresh.rows = normalized_rows(*finished);
  return PhaseSelection{std::move(*selected), std::move(*finished), std::move(fresh)};
}

std::expected<ScheduledPending, ExchangeLoweringError> ExchangeScheduleCache::select(
    low::graph::ExchangePhaseId phase, const txu_exchange::Topology& topology, std::vector<PendingTransfer> pending,
    std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(auto selection, select_phase(find(phase), phase, topology, std::move(pending), tile_count));
  if (selection.recipe) record(phase, std::move(*selection.recipe));
  return std::move(selection.scheduled);
}

const ScheduleRecipe* ExchangeScheduleCache::find(low::graph::ExchangePhaseId phase) const {
  auto const found = recipes_.find(phase);
  return found == recipes_.end() ? nullptr : &found->second;
}

void ExchangeScheduleCache::record(low::graph::ExchangePhaseId phase, ScheduleRecipe recipe) {
  recipes_.insert_or_assign(phase, std::move(recipe));
}

}  // namespace txu_codegen::exchange::reuse
