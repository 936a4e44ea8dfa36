// Exchange scheduling support on seeded random phases of 1,000 to 5,000 pending transfers over
// the 1472 tiles of T1472: the memory dependencies of a phase, and replaying an append order into
// a complete materialized schedule.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"

namespace {

using namespace txu_codegen::exchange;

void BM_MemoryDependencies(benchmark::State& state) {
  auto const topology = txu_exchange::Topology::t1472();
  auto const transfers =
      testing::random_pending_phase(topology, static_cast<std::size_t>(state.range(0)), 1, 15, 0x10000);
  for (auto _ : state) {
    auto pairs = memory_dependencies(transfers, 1472);
    benchmark::DoNotOptimize(pairs);
    state.counters["pairs"] = static_cast<double>(pairs.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryDependencies)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_MaterializeScheduleOrder(benchmark::State& state) {
  auto const topology = txu_exchange::Topology::t1472();
  auto const transfers =
      testing::random_pending_phase(topology, static_cast<std::size_t>(state.range(0)), 1, 15, 0x10000);
  ReceiveConfiguration const receive = testing::receive_configuration_of(transfers, 1472);
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), 0);
  for (auto _ : state) {
    auto schedule = materialize_schedule_order(topology, transfers, receive, 1472, order);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    state.counters["horizon"] = schedule->horizon;
    benchmark::DoNotOptimize(schedule);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaterializeScheduleOrder)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
