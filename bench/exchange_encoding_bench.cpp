// The exchange program builder on a phase shaped like gemm-smoke's at 1472 tiles (every tile
// multicasts four chunks to the 367 other tiles of its group and one block to four tiles: 7,360
// transfers, every tile receiving about 1,472 times): the greedy pass, whose appends and offset
// searches re-encode the receiving tiles' programs; encoding and validating every tile's program;
// and the phase's memory dependencies, beside the way they were first computed.
#include <benchmark/benchmark.h>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/reference_memory_dependencies.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen::exchange;

struct GemmSmokePhase {
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();
  std::vector<PendingTransfer> transfers = testing::all_gather_phase({1472, 368, 4, 8, 2048, 0});
  ReceiveConfiguration receive = receive_configuration(transfers, 1472).value();
};

const GemmSmokePhase& phase() {
  static const GemmSmokePhase p;
  return p;
}

void BM_GemmSmokePhaseGreedy(benchmark::State& state) {
  const GemmSmokePhase& p = phase();
  for (auto _ : state) {
    auto greedy =
        materialize_greedy_schedule(p.topology, p.transfers, p.receive, 1472, zelvor::WorkerPool::shared_default());
    if (!greedy) {
      state.SkipWithError(greedy.error().message().c_str());
      return;
    }
    state.counters["horizon"] = greedy->horizon;
    benchmark::DoNotOptimize(greedy);
  }
  state.counters["transfers"] = static_cast<double>(p.transfers.size());
}
BENCHMARK(BM_GemmSmokePhaseGreedy)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_GemmSmokePhaseFinish(benchmark::State& state) {
  const GemmSmokePhase& p = phase();
  auto greedy =
      materialize_greedy_schedule(p.topology, p.transfers, p.receive, 1472, zelvor::WorkerPool::shared_default());
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto finished = greedy->builder.finish();
    if (!finished) {
      state.SkipWithError("finishing the phase failed");
      return;
    }
    benchmark::DoNotOptimize(finished);
  }
}
BENCHMARK(BM_GemmSmokePhaseFinish)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory dependencies: as computed now (0) and as first computed (1).
void BM_GemmSmokePhaseMemoryDependencies(benchmark::State& state) {
  const GemmSmokePhase& p = phase();
  bool const reference = state.range(0) == 1;
  for (auto _ : state) {
    auto pairs =
        reference ? testing::reference_memory_dependencies(p.transfers, 1472) : memory_dependencies(p.transfers, 1472);
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_GemmSmokePhaseMemoryDependencies)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
