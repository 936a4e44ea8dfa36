// Throughput of the ordered parallel map over many small items, by worker count, and the cost of
// handing one small piece of work to a pool and waiting for it.
#include <cstdint>
#include <expected>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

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

}  // namespace
