// Lowering the exchange phases of a program.
#include "txu_codegen/exchange/lower_exchanges.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/phase_diagnostics.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

// Target of every event in this file; the tests capture it with the filter
// txu_codegen::exchange=info.
constexpr std::string_view log_target = "txu_codegen::exchange";
// The large-phase events need strictly more transfers than this: a phase of 1000 transfers logs
// none of them, one of 1001 logs all three.
constexpr std::size_t large_phase = 1000;

using low::graph::BlockValueId;

// The pending transfers of one phase: prepared per logical exchange in parallel, coalesced and
// re-addressed per repeat iteration.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> phase_transfers(
    const low::graph::TileGraph& graph, const low::graph::ExchangePhase& phase, const place::Placement& placement,
    const RepeatIterations& iterations, zelvor::WorkerPool& pool) {
  // Prepares one logical exchange. A failure is logged here with the phase, the exchange index and
  // its inputs, and the error is passed on unchanged for ordered_map to collect.
  const auto prepare = [&](std::size_t i) -> std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> {
    const low::graph::LogicalExchange& exchange = phase.transfers[i];
    auto transfers = prepare_transfer(graph.values, placement, exchange);
    if (!transfers) {
      ZELVOR_EVENT(zelvor::log::Level::Error, log_target, "failed to prepare logical exchange transfer",
                   {"phase", phase.id.index}, {"transfer", i}, {"provenance", zelvor::debug_string(phase.provenance)},
                   {"source", zelvor::debug_string(exchange.source)},
                   {"destinations", zelvor::debug_string(exchange.destinations)},
                   {"error", zelvor::debug_string(transfers.error())});
    }
    return transfers;
  };
  // The pool hands on each exchange's events in exchange order, up to the first that fails.
  auto prepared_or =
      pool.ordered_map<std::vector<PendingTransfer>, ExchangeLoweringError>(phase.transfers.size(), prepare);
  // Returns the error ordered_map yields; on success prepared holds one transfer list per logical
  // exchange.
  ZELVOR_TRY_ASSIGN(auto prepared, std::move(prepared_or));
  // One buffer of the final size: growing it step by step would move every transfer again per
  // doubling, and a phase may hold a million of them.
  std::size_t total = 0;
  for (const std::vector<PendingTransfer>& list : prepared) total += list.size();
  std::vector<PendingTransfer> all;
  all.reserve(total);
  for (std::vector<PendingTransfer>& list : prepared) {
    // Move iterators leave the elements of each prepared list moved-from; prepared is not read
    // again.
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // Coalescing sees the whole phase's transfers at once, and repeat source addresses are attached
  // only afterwards, to the coalesced transfers.
  all = coalesce_pending_transfers(std::move(all));
  ZELVOR_TRY(attach_repeat_source_addresses(all, iterations, placement));
  return all;
}

// The largest number of destinations, over all transfers, that share tile, address and word count.
std::size_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  // One (tile, address, words) key per destination. Sorting puts equal keys side by side, so the
  // length of each run is one count of identical destinations.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> keys;
  std::size_t destinations = 0;
  for (const PendingTransfer& t : transfers) destinations += t.destinations.size();
  keys.reserve(destinations);
  for (const PendingTransfer& t : transfers) {
    for (auto const& [tile, address] : t.destinations) keys.emplace_back(tile, address, t.words);
  }
  std::ranges::sort(keys);
  std::size_t maximum = 0;
  // Run-length scan: end moves past every key equal to keys[run]. Example: two 8-word transfers to
  // tile 5 at one address give a run of 2; with 8 and 4 words the keys differ and each run is 1.
  for (std::size_t run = 0; run < keys.size();) {
    std::size_t end = run + 1;
    while (end < keys.size() && keys[end] == keys[run]) ++end;
    maximum = std::max(maximum, end - run);
    run = end;
  }
  // 0 when there are no destinations at all, otherwise at least 1.
  return maximum;
}

// Emits the repeat-safety comparison: the phase scheduled with first iterations only.
std::expected<void, ExchangeLoweringError> compare_repeat_safety(low::graph::ExchangePhaseId phase,
                                                                 const txu_exchange::Topology& topology,
                                                                 const ScheduledPending& scheduled,
                                                                 std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  // The repeat iteration count is the largest number of source addresses of any transfer.
  std::size_t iterations = 0;
  for (const PendingTransfer& t : scheduled.transfers) iterations = std::max(iterations, t.source_addresses.size());
  // Below two iterations, no transfer repeats, so nothing is compared or logged.
  if (iterations < 2) return {};
  // A copy, so scheduled is left as it is. Each copied transfer keeps only its first source
  // address and is refreshed after the change.
  std::vector<PendingTransfer> first_only = scheduled.transfers;
  for (PendingTransfer& t : first_only) {
    if (t.source_addresses.size() > 1)
      t.source_addresses.erase(t.source_addresses.begin() + 1, t.source_addresses.end());
    t.refresh_source_elements();
  }
  // The baseline is scheduled with the receive counts and preset addresses of the chosen schedule.
  ReceiveConfiguration const receive{scheduled.receive_counts, scheduled.preset_addresses};
  ZELVOR_TRY_ASSIGN(auto const baseline, optimize_pending_schedule(topology, first_only, receive, tile_count, pool));
  // The cost is clamped at 0 because the subtraction is unsigned. Example: safe 120 and unsafe 100
  // give 20; safe 90 and unsafe 100 give 0.
  std::uint32_t const unsafe = baseline.schedule.horizon;
  std::uint32_t const safe = scheduled.schedule.horizon;
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target,
               "compared repeat-safe exchange schedule with first-iteration-only baseline", {"phase", phase.index},
               {"repeat_iterations", iterations}, {"unsafe_horizon", unsafe}, {"repeat_safe_horizon", safe},
               {"repeat_safety_cost", safe > unsafe ? safe - unsafe : 0u});
  return {};
}

// Records every scheduled transfer in append order and emits the scheduler diagnostics.
void emit_scheduler_diagnostics(const low::graph::ExchangePhase& phase, std::uint16_t tile_count,
                                std::span<const PendingTransfer> transfers, const MaterializedSchedule& schedule) {
  // roles counts, per tile, how many transfers name it in tiles(), and the largest count sizes
  // PhaseDiagnostics. roles.at throws on a tile not below tile_count.
  std::vector<std::uint64_t> roles(tile_count);
  std::uint64_t maximum_roles = 0;
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) maximum_roles = std::max(maximum_roles, ++roles.at(tile));
  }
  PhaseDiagnostics diagnostics(tile_count, maximum_roles);
  // Records in schedule.order, the append order. timings.at(i).value() throws if a listed transfer
  // has no timing.
  for (std::size_t const i : schedule.order) {
    const PendingTransfer& t = transfers[i];
    const ScheduledTransferTiming& timing = schedule.timings.at(i).value();
    // A transfer without source addresses is recorded with address 0.
    diagnostics.record(t.source, t.source_addresses.empty() ? 0 : t.source_addresses.front(), t.destinations, t.words,
                       timing.start, timing.end, timing.critical_tile);
  }
  diagnostics.emit(phase.id.index, phase.provenance, schedule.horizon, schedule.endpoint_free, schedule.builder);
}

// One lowered phase with its snapshot problem and the recipe its scheduling recorded, if any.
struct LoweredPhase {
  PhysicalExchangePhase physical;
  ExchangeScheduleProblem problem;
  // Set only when the selection returned a recipe; lower_exchanges_cached hands it to the cache
  // after the phases are lowered.
  std::optional<reuse::ScheduleRecipe> recipe;
};

// The steps run in this order: prepare the transfers, select a schedule (recipe is null when the
// cache holds none for the phase), build the snapshot and count identical destinations, log,
// optionally compare and diagnose, and finally turn the per-tile programs into rows and their
// patches.
std::expected<LoweredPhase, ExchangeLoweringError> lower_phase(
    const low::graph::TileGraph& graph, const low::graph::ExchangePhase& phase, const place::Placement& placement,
    const txu_exchange::Topology& topology, bool diagnostics, const reuse::ScheduleRecipe* recipe,
    const RepeatIterations& iterations, zelvor::WorkerPool& pool) {
  std::uint16_t const n = graph.tile_count;
  ZELVOR_TRY_ASSIGN(auto pending, phase_transfers(graph, phase, placement, iterations, pool));
  // select_phase takes pending. From here on, transfers are those of the selected schedule, and
  // the diagnostics index them by the schedule's order.
  ZELVOR_TRY_ASSIGN(auto selection, reuse::select_phase(recipe, phase.id, topology, std::move(pending), n, pool));
  ScheduledPending& scheduled = selection.scheduled;
  const std::vector<PendingTransfer>& transfers = scheduled.transfers;
  std::size_t const m = transfers.size();
  // The snapshot problem copies every transfer and the count of identical destinations looks at
  // every destination: independent of each other, they are made side by side.
  LoweredPhase lowered{{}, {}, std::move(selection.recipe)};
  std::size_t maximum_identical = 0;
  // The two tasks write separate outputs and only read transfers.
  pool.parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      lowered.problem = schedule_problem(phase.id, transfers);
    } else {
      maximum_identical = maximum_identical_destinations(transfers);
    }
  });
  // Logged when the phase is large or when two transfers write one tile and address with one word
  // count.
  if (m > large_phase || maximum_identical > 1) {
    ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "prepared large physical exchange phase",
                 {"phase", phase.id.index}, {"transfers", m}, {"maximum_identical_destinations", maximum_identical});
  }
  // An empty phase has nothing to compare.
  if (diagnostics && m > 0) {
    ZELVOR_TRY(compare_repeat_safety(phase.id, topology, scheduled, n, pool));
  }
  const MaterializedSchedule& schedule = scheduled.schedule;
  if (m > large_phase) {
    // Clamped at 0 when the horizon does not exceed the lower bound.
    std::uint32_t const gap =
        schedule.horizon > scheduled.endpoint_lower_bound ? schedule.horizon - scheduled.endpoint_lower_bound : 0;
    ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "optimized physical exchange schedule",
                 {"phase", phase.id.index}, {"initial_horizon", scheduled.initial_horizon},
                 {"selected_horizon", schedule.horizon}, {"endpoint_lower_bound", scheduled.endpoint_lower_bound},
                 {"lower_bound_gap", gap}, {"selected_kind", scheduled.kind},
                 {"neighborhood_improvements", scheduled.improvements});
  }
  // Skipped unless diagnostics were asked for and Info is enabled for this target, so the
  // recording over every transfer is not done otherwise.
  if (diagnostics && zelvor::log::enabled(zelvor::log::Level::Info, log_target)) {
    emit_scheduler_diagnostics(phase, n, transfers, schedule);
  }

  txu_exchange::PhasePrograms& finished = selection.programs;
  PhysicalExchangePhase& out = lowered.physical;
  out.phase = phase.id;
  out.active.reserve(finished.programs.size());
  out.rows.reserve(finished.programs.size());
  // A tile without a program gets inactive_exchange_program() with active false, so rows and
  // active hold one entry per program.
  for (auto& program : finished.programs) {
    out.active.push_back(program.has_value());
    out.rows.push_back(program ? std::move(*program) : inactive_exchange_program());
  }
  // Each tile's patches read only its own row and records: made side by side, the error of the
  // lowest failing tile reported.
  using Patches = std::vector<ExchangeRowPatch>;
  auto patched = pool.ordered_map<Patches, ExchangeLoweringError>(out.rows.size(), [&](std::size_t t) {
    // Tile t's row is paired with its own sent chunks and activities, so schedule.sent_chunks and
    // schedule.activities are indexed by the row index.
    return row_patches(out.rows[t], schedule.sent_chunks[t], schedule.activities[t], iterations, placement);
  });
  ZELVOR_TRY_ASSIGN(out.row_patches, std::move(patched));
  if (m > large_phase) {
    std::size_t longest = 0;
    for (std::size_t t = 0; t < out.rows.size(); ++t) {
      // >= keeps the last of equally long rows. Example: row sizes 3, 5, 5 pick tile 2.
      if (out.rows[t].size() >= out.rows[longest].size()) longest = t;
    }
    ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "finished large physical exchange phase",
                 {"phase", phase.id.index}, {"tile", longest}, {"row_words", out.rows[longest].size()},
                 {"horizon", schedule.horizon});
  }
  // The moves out of scheduled come after every read of schedule above. schedule aliases
  // scheduled.schedule, so its activities are gone after this, while horizon is a separate member
  // and is still read.
  out.receive_addresses = std::move(scheduled.preset_addresses);
  out.tile_horizons = std::move(finished.horizons);
  out.activities = std::move(scheduled.schedule.activities);
  out.horizon = schedule.horizon;
  return lowered;
}

}  // namespace

void debug_format(std::string& out, const ExchangeRowPatch& patch) {
  zelvor::DebugStruct(out, "ExchangeRowPatch")
      .field("words", patch.words)
      .field("word_index", patch.word_index)
      .finish();
}

// Every inactive tile's row is this single word; EmptyPhase pins its value.
std::vector<std::uint32_t> inactive_exchange_program() { return {txu_exchange::return_word}; }

// Maps each iterated body argument to its element blocks across all repeat runs. The first run
// that names an argument sets the list, and every later run must give an equal list in the same
// order. Example: {b0, b1} and then {b1, b0} is refused with IncompatibleRepeatRows.
std::expected<RepeatIterations, ExchangeLoweringError> checked_repeat_iterations(const low::LowProgram& program) {
  RepeatIterations iterations;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::graph::RepeatIterated& iterated : run.iterated) {
      auto const [at, inserted] = iterations.try_emplace(iterated.argument, iterated.blocks);
      if (!inserted && at->second != iterated.blocks) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
      }
    }
  }
  return iterations;
}

std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> row_patches(
    std::span<const std::uint32_t> row, std::span<const std::pair<BlockValueId, std::uint32_t>> sent_chunks,
    std::span<const ExchangeActivity> activities, const RepeatIterations& iterations,
    const place::Placement& placement) {
  // One group per sending instruction, in row order, each listing the (word index, offset) pairs
  // of its source-address words; the row must have exactly one group per sent chunk.
  auto const groups = txu_exchange::sender_address_instruction_groups(row);
  if (!groups) return std::unexpected(ExchangeLoweringError::Exchange{groups.error()});
  if (groups->size() != sent_chunks.size()) return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
  // A row that sends nothing gets no patches.
  if (groups->empty()) return std::vector<ExchangeRowPatch>{};

  // The row holds the sends in start-cycle order, while the chunks are in append order: pair
  // each chunk with its Send activity and order them by that send's start.
  std::vector<std::uint32_t> starts;
  // The Send starts are collected in activity order and paired index for index with sent_chunks,
  // so their count must equal the number of chunks.
  for (const ExchangeActivity& activity : activities) {
    if (activity.kind == ExchangeActivityKind::Send) starts.push_back(activity.start);
  }
  if (starts.size() != sent_chunks.size()) return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
  std::vector<std::size_t> by_start(sent_chunks.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  // stable_sort keeps append order among sends with equal starts. Example: chunk 0 starts at 40
  // and chunk 1 at 10, giving by_start {1, 0}, so the first row group takes chunk 1.
  std::ranges::stable_sort(by_start, {}, [&starts](std::size_t i) { return starts[i]; });

  std::vector<ExchangeRowPatch> patches;
  for (std::size_t g = 0; g < groups->size(); ++g) {
    auto const [block, chunk_offset] = sent_chunks[by_start[g]];
    auto const found = iterations.find(block);
    // Chunks of blocks that no repeat iterates need no patch.
    if (found == iterations.end()) continue;
    for (const auto& [k, offset] : (*groups)[g]) {
      std::uint32_t const word = row[k];
      ExchangeRowPatch patch;
      // One word per iteration, in the argument's block order. The address is the element's placed
      // address plus chunk_offset plus offset, with each addition checked for overflow.
      for (BlockValueId const element : found->second) {
        auto const at = placement.addresses.find(element);
        if (at == placement.addresses.end()) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
        std::uint32_t address = 0;
        if (__builtin_add_overflow(at->second, chunk_offset, &address) ||
            __builtin_add_overflow(address, offset, &address)) {
          return std::unexpected(ExchangeLoweringError::Overflow{});
        }
        // The word must have one of the two forms tested here. The address must be a multiple of
        // the unit picked by bit 2 (8 if set, else 4), and address/unit must not exceed
        // max_address_field; otherwise an Address error carries the computed address. Example:
        // 0x61002 is not a multiple of 4.
        bool const addressed = (word & 0xF8000000u) == 0x78000000u || (word >= 0xF0000000u && (word & 7u) != 0);
        std::uint32_t const unit = (word & 4u) != 0 ? 8 : 4;
        if (!addressed || address % unit != 0 || address / unit > txu_exchange::max_address_field) {
          return std::unexpected(ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Address{address}});
        }
        // Keeps the word's bits under 0xFFE00007 and places address/unit from bit 3 up.
        patch.words.push_back((word & 0xFFE00007u) | ((address / unit) << 3));
      }
      // The first iteration's word must reproduce the row's own word, meaning the row was built at
      // the first iteration's address. An empty block list also fails here.
      if (patch.words.empty() || patch.words.front() != word) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
      }
      // word_index is stored in 32 bits.
      if (k > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
      patch.word_index = static_cast<std::uint32_t>(k);
      patches.push_back(std::move(patch));
    }
  }
  return patches;
}

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(
    const low::LowProgram& program, const place::Placement& placement, const txu_exchange::Topology& topology,
    bool diagnostics, reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool) {
  // Checked once for the whole program and only read by every phase.
  ZELVOR_TRY_ASSIGN(auto const iterations, checked_repeat_iterations(program));
  const low::graph::TileGraph& graph = *program.graph;
  std::span<const low::graph::ExchangePhase> const phases = graph.exchange_phases;

  // Every phase is scheduled from its own inputs and its own recipe, so the phases are lowered
  // side by side; the cache is read only meanwhile and takes the new recipes afterwards, in phase
  // order and up to the first failing phase, as if the phases had been lowered one by one. So are
  // the phases' events delivered, by this thread and inside its spans, the failing phase's before
  // its failure is returned or rethrown.
  std::vector<std::optional<std::expected<LoweredPhase, ExchangeLoweringError>>> results(phases.size());
  std::vector<std::exception_ptr> thrown(phases.size());
  std::vector<zelvor::log::RecordedEvents> events(phases.size());
  // Each phase records its events into its own buffer and catches its own exception, so one
  // failing phase does not stop the others from running. The cache is only read through find here.
  pool.parallel_for(phases.size(), [&](std::size_t p) {
    zelvor::log::Recording const recording(events[p]);
    try {
      results[p].emplace(
          lower_phase(graph, phases[p], placement, topology, diagnostics, cache.find(phases[p].id), iterations, pool));
    } catch (...) {
      thrown[p] = std::current_exception();
    }
  });
  LoweredExchanges lowered;
  lowered.snapshot.tile_count = graph.tile_count;
  lowered.phases.reserve(phases.size());
  lowered.snapshot.phases.reserve(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    // Phase p's events are delivered before its exception or error surfaces. Phases after the
    // first failure are neither delivered nor recorded in the cache.
    events[p].deliver();
    if (thrown[p]) std::rethrow_exception(thrown[p]);
    // results[p] holds a value whenever thrown[p] is empty, since the emplace is skipped only by a
    // throw.
    ZELVOR_TRY_ASSIGN(auto& result, *results[p]);
    if (result.recipe) cache.record(phases[p].id, std::move(*result.recipe));
    lowered.phases.push_back(std::move(result.physical));
    lowered.snapshot.phases.push_back(std::move(result.problem));
  }
  return lowered;
}

}  // namespace txu_codegen::exchange
