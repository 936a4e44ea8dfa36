// Exchange lowering of a seeded synthetic 1472-tile program (phases of 1,472 transfers between
// neighbouring tiles): cold with an empty schedule cache, warm with the same placement, and
// relocated (interleaved placement offset 4096) with the warm cache; per phase and per transfer,
// with the number of phases reused from the cache.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/place/testing/synthetic_program.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

struct Setup {
  low::LowProgram program = place::testing::synthetic_program(1472, 64, 3);
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();
  // Placements of the same program at offsets 0 and 4096 over one address range.
  place::Placement at0;
  place::Placement at4096;
  std::size_t transfers = 0;

  Setup() {
    std::vector<place::AddressRange> const ranges = {{0x586E0, 0x80000}};
    at0 = place::place_with_offset(program, ranges, 0, zelvor::WorkerPool::shared_default()).value();
    at4096 = place::place_with_offset(program, ranges, 4096, zelvor::WorkerPool::shared_default()).value();
    // The transfers of every exchange phase are summed once for the per_transfer counter.
    for (const auto& phase : program.graph->exchange_phases) transfers += phase.transfers.size();
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// The values match the benchmark arguments 0, 1 and 2.
enum class Mode : int { Cold = 0, Warm = 1, Relocated = 2 };

void BM_LowerExchanges(benchmark::State& state) {
  const Setup& s = setup();
  auto const mode = static_cast<Mode>(state.range(0));
  std::size_t reused = 0;
  for (auto _ : state) {
    // A fresh cache each iteration keeps Cold truly empty; for Warm and Relocated the untimed
    // first lowering fills it from the placement at offset 0.
    state.PauseTiming();
    exchange::reuse::ExchangeScheduleCache cache;
    if (mode != Mode::Cold && !exchange::lower_exchanges_cached(s.program, s.at0, s.topology, false, cache,
                                                                zelvor::WorkerPool::shared_default())) {
      state.SkipWithError("warming the cache failed");
      return;
    }
    // The capture is made before timing resumes, at info level for the reuse component only, so
    // its events can be counted after the timed call.
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=info");
    state.ResumeTiming();
    // Relocated lowers the 4096 placement against a cache filled from the 0 placement; Warm
    // repeats the 0 placement.
    auto lowered = exchange::lower_exchanges_cached(s.program, mode == Mode::Relocated ? s.at4096 : s.at0, s.topology,
                                                    false, cache, zelvor::WorkerPool::shared_default());
    // The error check and event counting run with timing paused.
    state.PauseTiming();
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    // Reset every iteration, so the reused_phases counter reflects the last iteration only.
    reused = 0;
    for (const auto& event : capture.events()) {
      if (event.message == "reused exchange optimization after validating relocated rows") ++reused;
    }
    benchmark::DoNotOptimize(lowered);
    state.ResumeTiming();
  }
  auto const phases = static_cast<double>(s.program.graph->exchange_phases.size());
  state.counters["phases"] = phases;
  state.counters["reused_phases"] = static_cast<double>(reused);
  // Seconds per phase, by the same invert of an iteration-invariant rate as per_transfer.
  state.counters["per_phase"] =
      benchmark::Counter(phases, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(s.transfers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Each mode runs exactly two iterations.
BENCHMARK(BM_LowerExchanges)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
