// The critical-neighbourhood candidate of a large reduction phase built whole and finished as a
// check, against the same candidate materialized under the final check watch, which gives it up
// once a tile's program can no longer be finished; and the whole improvement step. The phase is
// the synthetic reduction of the SigLIP MLP's size (source 0) or the largest phase of an exported
// exchange schedule (source 1), whose path the environment variable ZELVOR_EXCHANGE_SCHEDULE
// names (skipped without it), for example the SigLIP MLP's exported with
// `--export-exchange-schedule`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "txu_codegen/exchange/final_check_watch.hpp"
#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen::exchange;

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct Phase {
  std::uint16_t tiles = 0;
  std::vector<PendingTransfer> transfers;
};

std::optional<Phase> phase_of(benchmark::State& state) {
  if (state.range(0) == 0) return Phase{1472, testing::reduction_phase({1472, 8, 23, 36, 32})};
  const char* const path = std::getenv("ZELVOR_EXCHANGE_SCHEDULE");
  if (path == nullptr) {
    state.SkipWithError("ZELVOR_EXCHANGE_SCHEDULE names no exported schedule");
    return std::nullopt;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto snapshot = read_snapshot_json(text.str());
  if (!snapshot || snapshot->phases.empty()) {
    state.SkipWithError("unreadable exported schedule");
    return std::nullopt;
  }
  const ExchangeScheduleProblem* largest = &snapshot->phases.front();
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    if (problem.transfers.size() > largest->transfers.size()) largest = &problem;
  }
  auto transfers = pending_from_problem(*largest, snapshot->tile_count);
  if (!transfers) {
    state.SkipWithError(transfers.error().message().c_str());
    return std::nullopt;
  }
  return Phase{snapshot->tile_count, std::move(*transfers)};
}

void BM_CandidateUnderFinalCheckWatch(benchmark::State& state) {
  auto const phase = phase_of(state);
  if (!phase) return;
  auto const& [tiles, transfers] = *phase;
  auto const topology = tiles == 1472 ? txu_exchange::Topology::t1472() : testing::first_tiles(tiles);
  auto const receive = receive_configuration(transfers, tiles);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto greedy =
        materialize_greedy_schedule(topology, transfers, *receive, tiles, zelvor::WorkerPool::shared_default());
    if (!greedy) {
      state.SkipWithError(greedy.error().message().c_str());
      return;
    }
    auto const order = critical_neighbourhood_order(transfers, tiles, *greedy);
    if (!order) {
      state.SkipWithError("no marked transfers");
      return;
    }
    // The candidate built whole and finished.
    auto t0 = std::chrono::steady_clock::now();
    auto const full = materialize_schedule_order(topology, transfers, *receive, tiles, *order, false,
                                                 zelvor::WorkerPool::shared_default());
    state.counters["full_build_s"] = seconds(t0);
    state.counters["full_build_finishes"] = full.has_value();
    // The same appends one after the other under the watch, up to where it gives the candidate up.
    t0 = std::chrono::steady_clock::now();
    FinalCheckWatch watch(topology, transfers, *receive, tiles);
    MaterializedSchedule schedule(tiles, transfers.size(), zelvor::WorkerPool::shared_default());
    LastUserTable last_users(tiles);
    std::vector<std::vector<std::size_t>> predecessors(transfers.size());
    for (auto const& [a, b] : memory_dependencies(transfers, tiles)) predecessors[b].push_back(a);
    std::vector<std::uint32_t> completion(transfers.size(), 0);
    std::size_t appended = 0;
    for (std::size_t const r : *order) {
      std::uint32_t earliest = 0;
      for (std::size_t const p : predecessors[r]) earliest = std::max(earliest, completion[p]);
      auto const end = schedule.append(topology, transfers, *receive, r, earliest, false, last_users);
      if (!end) break;
      completion[r] = *end;
      ++appended;
      if (appended < transfers.size() && watch.doomed(schedule)) break;
    }
    state.counters["watched_s"] = seconds(t0);
    state.counters["watched_appends"] = static_cast<double>(appended);
    // The whole improvement step, the candidate found and materialized side by side.
    t0 = std::chrono::steady_clock::now();
    auto const improved = improve_pending_schedule(topology, transfers, *receive, tiles, std::move(*greedy),
                                                   zelvor::WorkerPool::shared_default());
    state.counters["improve_s"] = seconds(t0);
    state.counters["improvements"] = static_cast<double>(improved.improvements);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_CandidateUnderFinalCheckWatch)->ArgName("source")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
