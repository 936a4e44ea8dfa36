// Tile-graph expansion of the GEMM smoke shape on all 1472 tiles: left [1, 1472, 64] with one row
// per tile, right [1, 64, 94208] with 64 columns per tile. Until the planner's finalists are
// available here the program is planned by hand the way a column-split plan does it: the left
// operand is replicated onto every tile by a direct retiling, then every tile multiplies it with
// its right shard. Building the program happens outside the timed loop.
#include <benchmark/benchmark.h>

#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "zelvor/log.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace {

using namespace txu_codegen;
using mid::layout::Precision;
using mid::layout::TensorAxis;

mid::MidProgram gemm_smoke_program() {
  constexpr std::uint16_t tiles = 1472;
  mid::MidProgram program;
  program.tile_count = tiles;
  const auto add = [&](mid::layout::TensorType type) {
    const mid::MidValueId id{static_cast<std::uint32_t>(program.values.size())};
    program.values.push_back(mid::MidValue{std::move(type), id, {}, id, 0});
    return id;
  };
  using txu_codegen::testing::split;
  using txu_codegen::testing::tiled;
  using txu_codegen::testing::typed;
  const auto left_rows = typed({1, 1472, 64}, tiled(tiles, 1, {split(TensorAxis::from_end(2), tiles)}));
  const auto left_everywhere = typed({1, 1472, 64}, txu_codegen::testing::whole(tiles));
  const auto right_columns = typed({1, 64, 94208}, tiled(tiles, 1, {split(TensorAxis::from_end(1), tiles)}));
  const auto output_columns = typed({1, 1472, 94208}, tiled(tiles, 1, {split(TensorAxis::from_end(1), tiles)}));
  const auto left = add(left_rows);
  const auto right = add(right_columns);
  const auto replicated = add(left_everywhere);
  const auto output = add(output_columns);
  program.inputs = {{"left", left, false}, {"right", right, true}};

  mid::operators::ConversionPlan retile;
  retile.input.format = left_rows.format;
  retile.output.format = left_everywhere.format;
  retile.strategy = mid::operators::ConversionStrategy::DirectRetile;
  program.operations.push_back(mid::MidOperation{retile, {left}, {replicated}, graph::OperationId{0}});

  const mid::operators::TileKernelSpec::Gemm gemm{Precision::f16(), mid::operators::AccumulationPrecision::F32,
                                                  mid::operators::GemmKernelMode::Initialize,
                                                  mid::operators::GemmWeightLoad::Standard, 64, 64};
  mid::primitive::Kernel kernel{std::nullopt, std::vector<mid::primitive::OperandWindow>(2), gemm,
                                mid::primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2),
                                                            TensorAxis::from_end(1)}};
  program.operations.push_back(
      mid::MidOperation{mid::primitive::Primitive(kernel), {replicated, right}, {output}, graph::OperationId{0}});
  program.outputs = {output};
  return program;
}

void BM_ExpandGemmSmoke1472(benchmark::State& state) {
  const mid::MidProgram program = gemm_smoke_program();
  std::shared_ptr<const low::graph::TileGraph> graph;
  for (auto _ : state) {
    auto expanded = low::expand::expand_tiles(program);
    if (!expanded) {
      state.SkipWithError(expanded.error().message().c_str());
      return;
    }
    graph = *expanded;
    benchmark::DoNotOptimize(graph);
  }
  state.counters["block_values"] = static_cast<double>(graph->values.size());
  state.counters["kernel_runs"] = static_cast<double>(graph->kernel_runs.size());
  state.counters["local_copies"] = static_cast<double>(graph->local_copies.size());
  state.counters["exchange_phases"] = static_cast<double>(graph->exchange_phases.size());
}
BENCHMARK(BM_ExpandGemmSmoke1472)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProjectGemmSmoke1472(benchmark::State& state) {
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
  zelvor::log::init(zelvor::log::Format::Text, zelvor::log::Filter::parse("warn"));
  for (auto _ : state) {
    state.PauseTiming();
    low::LowProgram program = projected;
    state.ResumeTiming();
    low::initialization::reuse_finite_padding(program);
    benchmark::DoNotOptimize(program);
  }
}
BENCHMARK(BM_ReuseFinitePaddingGemmSmoke1472)->Unit(benchmark::kMillisecond);

}  // namespace
