// The greedy list scheduler and the scheduling entry points of a phase.
#include "txu_codegen/exchange/greedy_schedule.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "txu_codegen/exchange/internal/entry_runs.hpp"
#include "txu_codegen/exchange/internal/greedy_pass.hpp"
#include "txu_codegen/exchange/internal/pass_watch.hpp"
#include "txu_codegen/exchange/internal/ranked_runs.hpp"
#include "txu_codegen/exchange/internal/tile_group_passes.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange";

// From this many transfers on, the validated greedy pass is started beside the unvalidated one.
constexpr std::size_t speculative_validation_transfers = 64;

}  // namespace

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    std::uint64_t const c = transfer_cycles(t);
    if (t.source < tile_count) send[t.source] += c;
    if (t.partner && *t.partner < tile_count) send[*t.partner] += c;
    for (const auto& destination : t.destinations) {
      if (destination.first < tile_count) receive[destination.first] += c;
    }
  }
  std::uint64_t largest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) largest = std::max({largest, send[tile], receive[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, 0xFFFFFFFFu));
}

namespace {

// The greedy pass in `mode`: by entries in a phase with multicasts, by ranked runs in one without,
// group by group where that pass may be.
internal::PassResult greedy_pass(const internal::PhaseInputs& phase, const internal::PassMode& mode) {
  internal::GreedyPass pass(phase, mode);
  if (pass.has_multicast()) {
    if (!internal::EntryRuns::fits(phase.transfers)) return std::unexpected(ExchangeLoweringError::Overflow{});
    internal::EntryRuns queue(pass);
    return internal::run(pass, queue);
  }
  internal::Ranking const ranking(pass);
  std::vector<std::vector<std::uint32_t>> const groups = internal::pass_tile_groups(pass, ranking);
  if (!groups.empty()) return internal::tile_group_passes(pass, ranking, groups);
  std::vector<std::uint32_t> all(phase.transfers.size());
  std::iota(all.begin(), all.end(), 0u);
  internal::RankedRuns queue(pass, ranking, all);
  return internal::run(pass, queue);
}

// The error a pass that ended short of its end reports.
ExchangeLoweringError pass_error(const internal::PassEnd& end) {
  if (const auto* error = std::get_if<ExchangeLoweringError>(&end)) return *error;
  if (std::holds_alternative<internal::Stopped>(end)) {
    return ExchangeLoweringError::Invariant{"greedy exchange schedule stopped"};
  }
  return ExchangeLoweringError::Exchange{
      txu_exchange::ExchangeError::Schedule{txu_exchange::rule::sendpicp_instruction_alignment}};
}

std::expected<MaterializedSchedule, ExchangeLoweringError> schedule_or_error(internal::PassResult result) {
  if (!result) return std::unexpected(pass_error(result.error()));
  return std::move(*result);
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, zelvor::WorkerPool& pool,
    TileGroups groups) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  internal::PhaseInputs const phase{topology, transfers, receive, tile_count, *dependencies, pool};
  return schedule_or_error(greedy_pass(phase, internal::Complete{validate, {}, groups == TileGroups::SideBySide}));
}

namespace {

// The unvalidated pass run to its end and its final check, as far as their outcome matters: the
// schedule, the phase's error, or that the validated pass is needed.
struct UnvalidatedOutcome {
  std::expected<MaterializedSchedule, ExchangeLoweringError> schedule;
  bool needs_validation = false;
};

// The unvalidated pass is watched for a tile program that no later append can make encodable
// again: its final check is then certain to fail. Where nothing but SENDPICP alignment can fail in
// the phase (fails_only_on_alignment: every transfer keeps the rules it can break on its own
// wherever it is placed, and no cycle can overflow), every later append of the pass succeeds and
// that failure is alignment, so the pass ends there and the validated pass is taken: the outcome
// of running it to its end. Anywhere else the watch is put aside and the pass runs to its end. The
// phase is checked only once the watch finds such a tile program, which most phases never have.
UnvalidatedOutcome unvalidated_pass(const internal::PhaseInputs& phase) {
  internal::PassWatch watch(phase.topology, phase.transfers, phase.receive, phase.tile_count, phase.pool);
  internal::PassResult greedy = greedy_pass(phase, internal::Watched{&watch});
  if (!greedy) {
    bool const cut = std::holds_alternative<internal::CannotBeFinished>(greedy.error());
    return {std::unexpected(pass_error(greedy.error())), cut};
  }
  auto const finished = greedy->builder.finish();
  if (finished) return {std::move(*greedy), false};
  return {std::unexpected(ExchangeLoweringError::Exchange{finished.error()}),
          finished.error().is_rule(txu_exchange::rule::sendpicp_instruction_alignment)};
}

// The greedy schedule of materialize_greedy_schedule, with the phase's dependency lists.
std::expected<MaterializedSchedule, ExchangeLoweringError> greedy_schedule(const internal::PhaseInputs& phase) {
  // The validated pass is needed only when the unvalidated one cannot be finished for SENDPICP
  // alignment. In large phases it runs beside the unvalidated pass and is stopped as soon as that
  // one settles without it; both passes are deterministic, so the outcome is that of running
  // them one after the other. Not where appends spread their receivers over the pool themselves:
  // a second pass then only competes with the first for the same cores.
  std::stop_source stop_validated;
  std::optional<UnvalidatedOutcome> unvalidated;
  std::optional<internal::PassResult> validated;
  bool const appends_use_pool = std::ranges::any_of(phase.transfers, [](const PendingTransfer& t) {
    return t.destinations.size() >= txu_exchange::PhaseProgramBuilder::default_parallel_receivers;
  });
  if (phase.transfers.size() >= speculative_validation_transfers && !appends_use_pool) {
    phase.pool.parallel_for(2, [&](std::size_t pass) {
      if (pass == 0) {
        unvalidated.emplace(unvalidated_pass(phase));
        if (!unvalidated->needs_validation) stop_validated.request_stop();
      } else {
        validated.emplace(greedy_pass(phase, internal::Complete{true, stop_validated.get_token(), true}));
      }
    });
  } else {
    unvalidated.emplace(unvalidated_pass(phase));
  }
  if (!unvalidated->needs_validation) return std::move(unvalidated->schedule);
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target,
               "retrying exchange schedule with incremental instruction-alignment validation",
               {"transfers", phase.transfers.size()});
  if (!validated) validated.emplace(greedy_pass(phase, internal::Complete{true, {}, true}));
  return schedule_or_error(std::move(*validated));
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  return greedy_schedule({topology, transfers, receive, tile_count, *dependencies, pool});
}

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  // The phase's dependency lists, found once for the greedy passes and every improvement.
  std::optional<DependencyLists> dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  ZELVOR_TRY_ASSIGN(MaterializedSchedule greedy,
                    greedy_schedule({topology, transfers, receive, tile_count, *dependencies, pool}));
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(greedy), pool,
                                  std::move(dependencies));
}
std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count,
                                                                              zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  ZELVOR_TRY_ASSIGN(OptimizedSchedule optimized,
                    optimize_pending_schedule(topology, transfers, receive, tile_count, pool));
  return ScheduledPending{std::move(transfers),
                          std::move(receive.receive_counts),
                          std::move(receive.preset_addresses),
                          std::move(optimized.schedule),
                          optimized.kind,
                          optimized.improvements,
                          optimized.initial_horizon,
                          optimized.endpoint_lower_bound};
}

}  // namespace txu_codegen::exchange
