// Tile memory placement of a seeded synthetic 1472-tile program (a few hundred block values per
// tile in both memory classes, exchanges, values written in place, a repeat with iterated inputs)
// on pools of 1 and 8 workers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/place/testing/synthetic_program.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

const low::LowProgram& program() {
  static const low::LowProgram synthetic = place::testing::synthetic_program(1472, 200, 1);
  return synthetic;
}

void BM_PlaceWithOffset(benchmark::State& state) {
  auto const workers = static_cast<std::size_t>(state.range(0));
  auto pool = zelvor::WorkerPool::create(workers, [](std::size_t i) { return "place-bench-" + std::to_string(i); });
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  const low::LowProgram& p = program();
  std::vector<place::AddressRange> const ranges = {{0x586E0, 0x80000}};
  for (auto _ : state) {
    auto placed = place::place_with_offset(p, ranges, 0, **pool);
    if (!placed) {
      state.SkipWithError(placed.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(placed);
  }
  state.counters["block_values"] = static_cast<double>(p.graph->values.size());
}
BENCHMARK(BM_PlaceWithOffset)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
