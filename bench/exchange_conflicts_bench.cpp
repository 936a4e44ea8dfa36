// Exchange conflict scores of a seeded synthetic 1472-tile program: extracting the traffic once,
// and scoring the placement of each interleaved offset the placement search tries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "txu_codegen/place/exchange/exchange_conflicts.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/place/testing/synthetic_program.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

// The synthetic program (arguments 1472, 64, 3) with placements at eight offsets, since 0x8000 /
// 4096 = 8, matching the arguments 0 to 7 of the score benchmark.
struct Setup {
  low::LowProgram program = place::testing::synthetic_program(1472, 64, 3);
  std::vector<place::Placement> placements;  // offsets 0, 4096, ..., 28672

  Setup() {
    std::vector<place::AddressRange> const ranges = {{place::standard_floor, place::standard_ceiling}};
    for (std::uint32_t offset = 0; offset < 0x8000; offset += 4096) {
      // value() assumes each placement succeeds.
      placements.push_back(
          place::place_with_offset(program, ranges, offset, zelvor::WorkerPool::shared_default()).value());
    }
  }
};

// A function-local static is built on first use and shared by both benchmarks, so program
// generation and placement stay out of every timing.
const Setup& setup() {
  static const Setup s;
  return s;
}

// The whole extraction is timed; traffic_entries reports the size from the last iteration.
void BM_ExchangeConflictsNew(benchmark::State& state) {
  const Setup& s = setup();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto conflicts = place::exchange::ExchangeConflicts::create(s.program);
    if (!conflicts) {
      state.SkipWithError(conflicts.error().message().c_str());
      return;
    }
    entries = conflicts->traffic.size();
    benchmark::DoNotOptimize(conflicts);
  }
  state.counters["traffic_entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ExchangeConflictsNew)->Unit(benchmark::kMillisecond);

// One score per iteration, of the placement at offset 4096 × the argument.
void BM_ExchangeConflictsScore(benchmark::State& state) {
  const Setup& s = setup();
  // Extraction happens once before the loop, so only score is timed.
  auto conflicts = place::exchange::ExchangeConflicts::create(s.program);
  if (!conflicts) {
    state.SkipWithError(conflicts.error().message().c_str());
    return;
  }
  const place::Placement& placement = s.placements.at(static_cast<std::size_t>(state.range(0)));
  zelvor::u128 score = 0;
  for (auto _ : state) {
    score = conflicts->score(placement);
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = static_cast<double>(score);
}
// DenseRange(0, 7) indexes the eight placements, i.e. offsets 0 to 28672.
BENCHMARK(BM_ExchangeConflictsScore)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace
