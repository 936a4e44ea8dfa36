// What recording the events of parallel tasks and delivering them in task order costs: an ordered
// parallel map over as many small tasks as a large exchange phase has exchanges, plain and with one
// recording per task, the tasks logging nothing (as at the default level) or one event each.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

std::uint64_t small_work(std::size_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
  for (int round = 0; round < 8; ++round) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
  }
  return x;
}

void BM_RecordedTasks(benchmark::State& state) {
  bool const recorded = state.range(0) != 0;
  bool const logging = state.range(1) != 0;
  auto const items = static_cast<std::size_t>(state.range(2));
  zelvor::WorkerPool& pool = zelvor::WorkerPool::shared_default();
  // Events are kept in memory rather than written, so that only the recording is measured.
  zelvor::log::Capture const capture(logging ? "bench=debug" : "info");
  for (auto _ : state) {
    std::vector<zelvor::log::RecordedEvents> events(recorded ? items : 0);
    auto result = pool.ordered_map<std::uint64_t, std::string>(
        items, [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
          auto const work = [&] {
            std::uint64_t const value = small_work(i);
            ZELVOR_EVENT(zelvor::log::Level::Debug, "bench", "task", {"index", i});
            return value;
          };
          if (!recorded) return work();
          zelvor::log::Recording const recording(events[i]);
          return work();
        });
    for (zelvor::log::RecordedEvents& task : events) task.deliver();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}
BENCHMARK(BM_RecordedTasks)
    ->ArgNames({"recorded", "logging", "items"})
    ->ArgsProduct({{0, 1}, {0, 1}, {5890}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
