// Tile-graph expansion, projection and padding-clear removal of the gemm-smoke finalist on all
// 1472 tiles (left [1, 1472, 64], right [1, 64, 94208]); planning happens outside the timed loops.
#include <benchmark/benchmark.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "zelvor/log.hpp"

namespace {

using namespace txu_codegen;
using mid::layout::Precision;

// The resolved best finalist of the gemm-smoke graph, planned once.
const mid::MidProgram& gemm_smoke_program() {
  // The program is built on the first call and then kept for the process, so planning stays out of
  // every timed loop. If lower_finalists fails, a default MidProgram is returned instead.
  static const mid::MidProgram program = [] {
    constexpr std::uint16_t tiles = 1472;
    graph::ComputeGraph graph;
    const auto left = *graph.host_input("left", {1, tiles, 64});
    // The right operand has 64 rows and tiles * 64 columns, so 1472 tiles give 94208.
    const auto right = *graph.parameter("right", {1, 64, std::uint32_t{tiles} * 64});
    (void)graph.set_outputs({*graph.gemm(left, right)});
    const mid::PipelineConfig config =
        mid::PipelineConfig(tiles)
            .with_input(left, mid::layout::TensorFormat{Precision::f16(), mid::layout::Layout::amp_left(64, tiles)})
            .with_input(
                right, mid::layout::TensorFormat{Precision::f16(), mid::layout::Layout::block_major_matrix(64, tiles)});
    auto finalists = mid::lower_finalists(graph, config, estimate::cycles::Txu21CostModel{}, 1);
    // Only the first finalist in the list is used.
    return finalists ? finalists->front() : mid::MidProgram{};
  }();
  return program;
}

void BM_ExpandGemmSmoke1472(benchmark::State& state) {
  // The cached program is copied once, before the loop, so the copy is not timed.
  const mid::MidProgram program = gemm_smoke_program();
  std::shared_ptr<const low::graph::TileGraph> graph;
  for (auto _ : state) {
    // Expansion is redone each iteration. graph keeps the latest result, so the counters after the
    // loop describe one expansion of this program.
    auto expanded = low::expand::expand_tiles(program);
    if (!expanded) {
      state.SkipWithError(expanded.error().message().c_str());
      return;
    }
    graph = *expanded;
    benchmark::DoNotOptimize(graph);
  }
  // The counters are sizes of a single expanded tile graph. They are not totals over iterations.
  state.counters["block_values"] = static_cast<double>(graph->values.size());
  state.counters["kernel_runs"] = static_cast<double>(graph->kernel_runs.size());
  state.counters["local_copies"] = static_cast<double>(graph->local_copies.size());
  state.counters["exchange_phases"] = static_cast<double>(graph->exchange_phases.size());
}
// The benchmark is fixed at two iterations.
BENCHMARK(BM_ExpandGemmSmoke1472)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProjectGemmSmoke1472(benchmark::State& state) {
  // Expansion happens once, outside the loop, so only project is timed.
  auto graph = low::expand::expand_tiles(gemm_smoke_program());
  if (!graph) {
    state.SkipWithError(graph.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    low::LowProgram projected = low::lower_to_tiles::project(*graph, false);
    benchmark::DoNotOptimize(projected);
  }
}
BENCHMARK(BM_ProjectGemmSmoke1472)->Unit(benchmark::kMillisecond);

void BM_ReuseFinitePaddingGemmSmoke1472(benchmark::State& state) {
  auto graph = low::expand::expand_tiles(gemm_smoke_program());
  if (!graph) {
    state.SkipWithError(graph.error().message().c_str());
    return;
  }
  const low::LowProgram projected = low::lower_to_tiles::project(*graph, false);
  // The log filter is set to warn before the loop, so messages below warning level from
  // reuse_finite_padding are filtered out during the timed work.
  zelvor::log::init(zelvor::log::Format::Text, zelvor::log::Filter::parse("warn"));
  for (auto _ : state) {
    // reuse_finite_padding changes the program in place, so each iteration starts from a fresh
    // copy of projected. That copy is excluded from the timing.
    state.PauseTiming();
    low::LowProgram program = projected;
    state.ResumeTiming();
    low::initialization::reuse_finite_padding(program);
    benchmark::DoNotOptimize(program);
  }
}
BENCHMARK(BM_ReuseFinitePaddingGemmSmoke1472)->Unit(benchmark::kMillisecond);

}  // namespace
