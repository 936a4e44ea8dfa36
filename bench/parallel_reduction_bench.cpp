// Time of the parallel-reduction GEMM candidates of an MLP up-projection ([4, 729, 1152] x
// [1, 1152, 4304], F16) at 1472 tiles, priced on 1 and on 8 workers with a fresh memo each time.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"
#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

// Runs once with 1 worker and once with 8, so the two rows show how the candidate pricing scales
// with the pool; both use the same base plan, shapes and configuration.
void BM_ParallelReductionCandidates(benchmark::State& state) {
  constexpr std::uint16_t kTiles = 1472;
  // Each thread is named bench-<index>; if the pool cannot be created, the benchmark is skipped
  // with the pool's error text.
  auto pool = zelvor::WorkerPool::create(static_cast<std::size_t>(state.range(0)),
                                         [](std::size_t i) { return fmt::format("bench-{}", i); });
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  const mid::operators::OperatorPlan base =
      mid::catalogue::amp_grid_gemm_operator_candidate(mid::layout::Precision::f16(), 64, 16, 64,
                                                       mid::catalogue::GemmGrid{kTiles, 1, kTiles, false}, 1, false)
          .plan;
  // Only the base plan's input formats are reused: they are applied to the larger MLP shapes, so
  // the candidates are priced on the catalogue's own layouts.
  const std::vector<mid::layout::TensorType> inputs{
      {{4, 729, 1152}, base.requirements.inputs[0].format},
      {{1, 1152, 4304}, base.requirements.inputs[1].format},
  };
  const graph::TensorShape output{4, 729, 4304};
  const mid::PipelineConfig config(kTiles);
  const estimate::cycles::Txu21CostModel txu21;
  std::size_t plans = 0;
  for (auto _ : state) {
    // A fresh memo each iteration makes every timed run price all candidates from cold, instead of
    // reusing answers kept from the previous iteration.
    estimate::cycles::MemoizedCostModel<estimate::cycles::Txu21CostModel> model(txu21, kTiles);
    auto result = mid::candidates::parallel_reduction_candidates(base, inputs, output, config, model, true, nullptr,
                                                                 std::nullopt, **pool);
    // Only the last iteration's candidate count survives; it is reported once as the plans counter
    // after the loop.
    plans = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["plans"] = static_cast<double>(plans);
}
BENCHMARK(BM_ParallelReductionCandidates)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
