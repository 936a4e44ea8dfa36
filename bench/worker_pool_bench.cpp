// Throughput of the ordered parallel map over many small items, by worker count; the cost of
// handing one small piece of work to a pool and waiting for it; and what recording the events of
// tasks one by one and delivering them in task order adds, over as many small tasks as a large
// exchange phase has exchanges, the tasks logging nothing (as at the default level) or one event each.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

std::uint64_t small_work(std::size_t i) {
  // A few dozen cycles of integer mixing per item.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
  for (int round = 0; round < 8; ++round) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
  }
  return x;
}

void BM_OrderedMapSmallItems(benchmark::State& state) {
  auto const threads = static_cast<std::size_t>(state.range(0));
  auto const items = static_cast<std::size_t>(state.range(1));
  auto pool = zelvor::WorkerPool::create(threads, [](std::size_t i) { return fmt::format("bench-{}", i); });
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = (*pool)->ordered_map<std::uint64_t, std::string>(
        items, [](std::size_t i) -> std::expected<std::uint64_t, std::string> { return small_work(i); });
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}
BENCHMARK(BM_OrderedMapSmallItems)
    ->ArgNames({"threads", "items"})
    ->Args({1, 10'000})
    ->Args({2, 10'000})
    ->Args({4, 10'000})
    ->Args({8, 10'000})
    ->Args({8, 100})
    ->UseRealTime();

void BM_RunRoundTrip(benchmark::State& state) {
  auto pool = zelvor::WorkerPool::create(static_cast<std::size_t>(state.range(0)), nullptr);
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  std::uint64_t sum = 0;
  for (auto _ : state) {
    (*pool)->run([&] { sum += small_work(sum); });
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RunRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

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
