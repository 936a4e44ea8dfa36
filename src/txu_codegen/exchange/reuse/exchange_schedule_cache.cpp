// The schedule cache: replay and comparison, the fresh ordinary/paired choice and the recipe.
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/parallel_replay.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::reuse {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange::reuse";

// Schedules of at least this many transfers are replayed as a dataflow on the pool.
constexpr std::size_t parallel_replay_transfers = 256;

// Transfers per task where the replay looks at every transfer on the pool.
constexpr std::size_t transfers_per_task = 4096;

// Whether every finished program, address fields cleared, equals the recorded row of its tile (a
// tile without a program: the Return word alone).
bool same_rows(const txu_exchange::PhasePrograms& finished, const std::vector<std::vector<std::uint32_t>>& rows,
               zelvor::WorkerPool& pool) {
  if (finished.programs.size() != rows.size()) return false;
  std::atomic<bool> differ{false};
  pool.parallel_for(rows.size(), [&](std::size_t tile) {
    if (differ.load(std::memory_order_relaxed)) return;
    const auto& program = finished.programs[tile];
    bool const same = program ? txu_exchange::normalized_exchange_address_words(*program) == rows[tile]
                              : rows[tile] == std::vector<std::uint32_t>{txu_exchange::return_word};
    if (!same) differ.store(true, std::memory_order_relaxed);
  });
  return !differ.load(std::memory_order_relaxed);
}

// The recorded widths applied to `pending` in place: the paired alternative of every transfer
// recorded as Paired64 swapped in, the transfer itself kept in `originals` (one entry per such
// transfer, in index order) so that the list can be restored. Every transfer's alternative is
// computed as the phase's list of alternatives would be, for its error; false when a transfer
// recorded as Paired64 has none (nothing swapped then).
std::expected<bool, ExchangeLoweringError> apply_widths(const ScheduleRecipe& recipe,
                                                        const txu_exchange::Topology& topology,
                                                        std::vector<PendingTransfer>& pending, std::uint16_t tile_count,
                                                        std::vector<std::size_t>& paired,
                                                        std::vector<PendingTransfer>& originals,
                                                        zelvor::WorkerPool& pool) {
  std::size_t const n = pending.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (recipe.widths[i] == ExchangeItemWidth::Paired64) paired.push_back(i);
  }
  std::vector<std::optional<PendingTransfer>> alternatives(paired.size());
  std::size_t const tasks = (n + transfers_per_task - 1) / transfers_per_task;
  // Per task, the error of its first failing transfer, if any: the phase's error is that of the
  // lowest task with one, as a walk through the transfers in index order would meet it.
  std::vector<std::optional<ExchangeLoweringError>> errors(tasks);
  pool.parallel_for(tasks, [&](std::size_t task) {
    std::size_t const first = task * transfers_per_task;
    std::size_t const last = std::min(n, first + transfers_per_task);
    auto slot = std::ranges::lower_bound(paired, first);
    for (std::size_t i = first; i < last; ++i) {
      auto alternative = paired_transfer_alternative(pending[i], topology, tile_count);
      if (!alternative) {
        errors[task] = std::move(alternative).error();
        return;
      }
      if (slot != paired.end() && *slot == i) {
        alternatives[static_cast<std::size_t>(slot - paired.begin())] = std::move(*alternative);
        ++slot;
      }
    }
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  if (!std::ranges::all_of(alternatives, [](const auto& a) { return a.has_value(); })) return false;
  originals.reserve(paired.size());
  for (std::size_t k = 0; k < paired.size(); ++k) {
    originals.push_back(std::exchange(pending[paired[k]], std::move(*alternatives[k])));
  }
  return true;
}

// The reused phase built from `pending` (taken over on reuse, otherwise as it was handed in),
// nothing when the replay does not apply, or the error of a failed step.
std::expected<std::optional<PhaseSelection>, ExchangeLoweringError> replay_in_place(
    const ScheduleRecipe& recipe, const txu_exchange::Topology& topology, std::vector<PendingTransfer>& pending,
    std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  std::vector<std::size_t> paired;
  std::vector<PendingTransfer> originals;
  ZELVOR_TRY_ASSIGN(bool const applies, apply_widths(recipe, topology, pending, tile_count, paired, originals, pool));
  if (!applies) return std::nullopt;
  // Whatever ends the replay short of reuse gives the transfers back as they were.
  auto const restore = [&] {
    for (std::size_t k = 0; k < paired.size(); ++k) pending[paired[k]] = std::move(originals[k]);
  };
  auto reused = [&]() -> std::expected<std::optional<PhaseSelection>, ExchangeLoweringError> {
    ZELVOR_TRY_ASSIGN(auto receive, receive_configuration(pending, tile_count));
    // The schedule in the recorded order, finished once: as the check that a complete schedule
    // can be finished and for the rows compared with the recorded ones.
    std::optional<MaterializedSchedule> schedule;
    if (pending.size() >= parallel_replay_transfers) {
      schedule =
          materialize_order_in_parallel(topology, pending, receive, tile_count, recipe.order, recipe.validated, pool);
    }
    if (!schedule) {
      // The one-by-one replay, which reports what stops it.
      ZELVOR_TRY_ASSIGN(schedule, materialize_schedule_order(topology, pending, receive, tile_count, recipe.order,
                                                             recipe.validated, pool));
    }
    auto finished = schedule->builder.finish();
    if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
    if (!same_rows(*finished, recipe.rows, pool)) return std::nullopt;
    std::uint32_t const horizon = schedule->horizon;
    std::uint32_t const bound = endpoint_work_lower_bound(pending, tile_count);
    return PhaseSelection{
        ScheduledPending{std::move(pending), std::move(receive.receive_counts), std::move(receive.preset_addresses),
                         std::move(*schedule), "reused", 0, horizon, bound},
        std::move(*finished), std::nullopt};
  }();
  if (!reused || !*reused) restore();
  return reused;
}

}  // namespace

std::expected<PhaseSelection, ExchangeLoweringError> select_phase(const ScheduleRecipe* recipe,
                                                                  low::graph::ExchangePhaseId phase,
                                                                  const txu_exchange::Topology& topology,
                                                                  std::vector<PendingTransfer> pending,
                                                                  std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  if (recipe != nullptr && recipe->widths.size() == pending.size()) {
    auto reused = replay_in_place(*recipe, topology, pending, tile_count, pool);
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
    selected = optimize_owned_pending(topology, std::move(pending), tile_count, pool);
    ZELVOR_TRY(selected);
  } else {
    std::vector<PendingTransfer> paired_list = select_transfer_widths(pending, alternatives);
    // The two schedules are independent of each other, so they are computed side by side; the
    // pool hands on their events, the ordinary schedule's first, whichever thread made them.
    std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> ordinary;
    std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> paired;
    pool.parallel_for(2, [&](std::size_t list) {
      if (list == 0) {
        ordinary.emplace(optimize_owned_pending(topology, std::move(pending), tile_count, pool));
      } else {
        paired.emplace(optimize_owned_pending(topology, std::move(paired_list), tile_count, pool));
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
    std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(auto selection, select_phase(find(phase), phase, topology, std::move(pending), tile_count, pool));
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
