// Reusing a recorded exchange schedule after a relocation: the reduction phase shaped like the
// SigLIP MLP's (about 1.17 million transfers at 1472 tiles) scheduled once by the greedy pass and
// recorded, then selected again with every address moved by whole memory elements, so that the
// replay of its recorded order is accepted: the cache's replay in place against the replay on
// copies that it replaced.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/testing/copying_replay.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen::exchange;

// The phase with its source addresses one interleaved element (32 KiB) and its destination
// addresses one standard element (16 KiB) higher: the same memory relations and receive
// contiguity, other address fields.
std::vector<PendingTransfer> relocated(std::vector<PendingTransfer> transfers) {
  for (PendingTransfer& t : transfers) {
    for (std::uint32_t& a : t.source_addresses) a += 0x8000;
    for (auto& destination : t.destinations) destination.second += 0x4000;
    t.refresh_source_elements();
  }
  return transfers;
}

// Arg: tiles (64 or 1472). Counters: the mean seconds of the replay in place (in_place_s) and on
// copies (copies_s), and whether the recorded greedy schedule validated its offset searches
// (validated).
void BM_ReductionReplay(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  auto const topology = tiles == 1472 ? txu_exchange::Topology::t1472() : testing::first_tiles(tiles);
  auto const transfers = testing::reduction_phase(tiles == 1472 ? testing::ReductionShape{1472, 8, 23, 36, 32}
                                                                : testing::ReductionShape{64, 2, 8, 36, 32});
  auto const receive = receive_configuration(transfers, tiles);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return;
  }
  auto greedy = materialize_greedy_schedule(topology, transfers, *receive, tiles, zelvor::WorkerPool::shared_default());
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return;
  }
  reuse::ScheduleRecipe recipe;
  recipe.widths.assign(transfers.size(), ExchangeItemWidth::Word32);
  recipe.order = greedy->order;
  recipe.validated = greedy->validated;
  auto rows = reuse::normalized_rows(*greedy);
  if (!rows) {
    state.SkipWithError(rows.error().message().c_str());
    return;
  }
  recipe.rows = std::move(*rows);
  greedy = std::unexpected(ExchangeLoweringError::Overflow{});  // only the recipe is kept
  // Both replays in every iteration, in alternating order, so that they share the machine's load.
  double in_place_s = 0;
  double copies_s = 0;
  bool copies_first = false;
  for (auto _ : state) {
    for (bool const copies : {copies_first, !copies_first}) {
      state.PauseTiming();
      std::vector<PendingTransfer> moved = relocated(transfers);
      state.ResumeTiming();
      auto const t0 = std::chrono::steady_clock::now();
      std::optional<reuse::PhaseSelection> selection;
      if (copies) {
        auto replayed = testing::copying_replay(recipe, topology, moved, tiles);
        if (replayed) selection = std::move(*replayed);
      } else {
        auto selected =
            reuse::select_phase(&recipe, {3}, topology, std::move(moved), tiles, zelvor::WorkerPool::shared_default());
        if (selected) selection = std::move(*selected);
      }
      (copies ? copies_s : in_place_s) += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!selection || selection->scheduled.kind != "reused") {
        state.SkipWithError("the relocated phase was not reused");
        return;
      }
      state.PauseTiming();
      selection = std::nullopt;  // the schedule freed untimed
      state.ResumeTiming();
    }
    copies_first = !copies_first;
  }
  auto const iterations = static_cast<double>(state.iterations());
  state.counters["in_place_s"] = in_place_s / iterations;
  state.counters["copies_s"] = copies_s / iterations;
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["validated"] = recipe.validated;
}
BENCHMARK(BM_ReductionReplay)->ArgName("tiles")->Arg(64)->Arg(1472)->Unit(benchmark::kSecond)->Iterations(4);

}  // namespace
