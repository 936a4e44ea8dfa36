// Building exchange phases: placing random transfers over the 1472 tiles of T1472 at their
// earliest offsets, then encoding and validating every tile's program; the per-transfer cost
// under light and heavy load, beside the stepping reference search; multicasts to many receivers
// with the receivers' work on the pool or one receiver after another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/testing/random_phase.hpp"
#include "txu_exchange/testing/stepping_offset_search.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_exchange;
using testing::RandomTransfer;

// Every call uses the same generator argument 1, so the builder and the stepping search are handed
// the same transfers for a given count.
std::vector<RandomTransfer> random_transfers(const Topology& topology, std::size_t count) {
  testing::RandomPhaseGenerator generator(topology, 1);
  testing::RandomPhaseOptions options;
  options.count = count;
  return generator.transfers(options);
}

// Groups of `group` tiles among the first 256 tiles, with 256 as the generator's other two
// arguments.
std::vector<RandomTransfer> all_to_all(const Topology& topology, std::uint16_t group) {
  testing::RandomPhaseGenerator generator(topology, 1);
  return generator.all_to_all(256, group, 256);
}

// Places the transfers with the builder's search, or with the stepping reference search.
PhaseProgramBuilder place(const std::vector<RandomTransfer>& transfers, std::uint16_t tiles, bool oracle) {
  if (!oracle) {
    PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
    testing::place_random_transfers(builder, transfers);
    return builder;
  }
  // Each transfer is searched against the schedules placed so far and appended at the offset
  // found; a transfer without an offset is skipped, so later searches see only the placed ones.
  PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
  for (const RandomTransfer& t : transfers) {
    auto const offset = testing::stepping_earliest_offset(builder.schedules(), t.sender, t.held, t.receivers, t.rows,
                                                          t.payload, 0, true);
    if (!offset) continue;
    (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
  }
  return builder;
}

// The builder is made anew in each iteration, so placement and finish are both timed.
void run_phase(benchmark::State& state, const std::vector<RandomTransfer>& transfers, bool oracle) {
  auto const tiles = static_cast<std::uint16_t>(Topology::t1472().tile_count());
  for (auto _ : state) {
    PhaseProgramBuilder const builder = place(transfers, tiles, oracle);
    auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
    // Set from the last iteration; 0 when finish fails.
    state.counters["horizon"] = programs ? programs->maximum_horizon : 0;
  }
  // Items are iterations × transfers, e.g. 10 iterations of 4000 transfers report 40,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
  // Seconds per transfer.
  state.counters["per_transfer"] =
      benchmark::Counter(static_cast<double>(transfers.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Counts 500 to 16000 go from light to heavy load on the same 1472 tiles.
void BM_PlaceAndFinishRandom(benchmark::State& state) {
  run_phase(state, random_transfers(Topology::t1472(), static_cast<std::size_t>(state.range(0))), false);
}
BENCHMARK(BM_PlaceAndFinishRandom)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

void BM_PlaceAndFinishRandomStepping(benchmark::State& state) {
  run_phase(state, random_transfers(Topology::t1472(), static_cast<std::size_t>(state.range(0))), true);
}
BENCHMARK(BM_PlaceAndFinishRandomStepping)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

// Dense all-to-all inside groups of 16 to 256 tiles among the first 256 tiles.
void BM_PlaceAndFinishAllToAll(benchmark::State& state) {
  // The argument is the group size, doubled from 16 up to 256.
  run_phase(state, all_to_all(Topology::t1472(), static_cast<std::uint16_t>(state.range(0))), false);
}
BENCHMARK(BM_PlaceAndFinishAllToAll)->RangeMultiplier(2)->Range(16, 256)->Unit(benchmark::kMillisecond);

void BM_PlaceAndFinishAllToAllStepping(benchmark::State& state) {
  run_phase(state, all_to_all(Topology::t1472(), static_cast<std::uint16_t>(state.range(0))), true);
}
BENCHMARK(BM_PlaceAndFinishAllToAllStepping)
    ->RangeMultiplier(2)
    ->Range(16, 256)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The offset searches alone (manual timing around each search) for dense all-to-all traffic,
// with the builder's search or the stepping reference; both place at the same offsets.
void search_only(benchmark::State& state, bool oracle) {
  // Transfers and tile count are made outside the loop, so they never enter the reported time.
  auto const transfers = all_to_all(Topology::t1472(), static_cast<std::uint16_t>(state.range(0)));
  auto const tiles = static_cast<std::uint16_t>(Topology::t1472().tile_count());
  for (auto _ : state) {
    PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
    // Only the time inside the searches is summed; appends and builder construction are left out,
    // and with UseManualTime this sum is the iteration's time.
    std::chrono::duration<double> searching{};
    for (const RandomTransfer& t : transfers) {
      auto const start = std::chrono::steady_clock::now();
      // Both searches start at offset 0; the stepping search also receives the flag true.
      auto const offset = oracle
                              ? testing::stepping_earliest_offset(builder.schedules(), t.sender, t.held, t.receivers,
                                                                  t.rows, t.payload, 0, true)
                              : builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, 0);
      searching += std::chrono::steady_clock::now() - start;
      if (!offset) continue;
      (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
    }
    state.SetIterationTime(searching.count());
  }
  // kIsIterationInvariantRate multiplies the count by the iterations and divides by the time, and
  // kInvert turns that rate into seconds per transfer: 1000 transfers in 0.5 s per iteration give
  // 0.0005.
  state.counters["per_transfer"] =
      benchmark::Counter(static_cast<double>(transfers.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SearchAllToAll(benchmark::State& state) { search_only(state, false); }
BENCHMARK(BM_SearchAllToAll)->Arg(16)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchAllToAllStepping(benchmark::State& state) { search_only(state, true); }
BENCHMARK(BM_SearchAllToAllStepping)->Arg(16)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Placement alone, with false as the third argument of place_random_transfers and no finish.
void BM_PlaceDeferred(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const transfers = random_transfers(topology, static_cast<std::size_t>(state.range(0)));
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (auto _ : state) {
    PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
    testing::place_random_transfers(builder, transfers, false);
    benchmark::DoNotOptimize(builder);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceDeferred)->Arg(4000)->Unit(benchmark::kMillisecond);

// The builder is placed once before the loop, and finish runs again on the same placed builder in
// every iteration, so only encoding and validation are timed.
void BM_FinishPhase(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const transfers = random_transfers(topology, static_cast<std::size_t>(state.range(0)));
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()), zelvor::WorkerPool::shared_default());
  testing::place_random_transfers(builder, transfers);
  for (auto _ : state) {
    auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FinishPhase)->Arg(4000)->Unit(benchmark::kMillisecond);

// Searching and appending 200 multicasts to between half of `receivers` and `receivers` tiles each
// (range 0) over the 1472 tiles, the receivers' work on the pool (range 1 = 1) or one receiver
// after another: where the pool starts to pay.
void BM_MulticastAppends(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const receivers = static_cast<std::size_t>(state.range(0));
  // Generator argument 7, 400 candidates that are neither point-to-point nor paired, with at most
  // `receivers` receivers and 64 words each.
  testing::RandomPhaseGenerator generator(topology, 7);
  testing::RandomPhaseOptions options;
  options.count = 400;
  options.point_to_point = false;
  options.paired = false;
  options.max_receivers = static_cast<std::uint32_t>(receivers);
  options.max_words = 64;
  std::vector<RandomTransfer> transfers = generator.transfers(options);
  // Keeps multicasts with at least half the receivers, by integer division (367 keeps those with
  // 183 or more); at most 200 remain, and per_transfer divides by the count actually kept.
  std::erase_if(transfers, [&](const RandomTransfer& t) { return t.receivers.size() < receivers / 2; });
  if (transfers.size() > 200) transfers.resize(200);
  for (auto _ : state) {
    // As in a compile, the appends run on a worker of the pool.
    zelvor::WorkerPool::shared_default().run([&] {
      PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()),
                                  zelvor::WorkerPool::shared_default());
      // Per the comment above, pool = 1 passes 2 to put the receivers' work on the pool; otherwise
      // the largest size_t keeps it one receiver after another.
      builder.set_parallel_receivers(state.range(1) == 1 ? 2 : std::numeric_limits<std::size_t>::max());
      for (const RandomTransfer& t : transfers) {
        auto const offset = builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, 0);
        if (!offset) continue;
        (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
      }
      benchmark::DoNotOptimize(builder);
    });
  }
  state.counters["per_transfer"] =
      benchmark::Counter(static_cast<double>(transfers.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Six receiver counts × two pool settings make twelve runs; real time is reported because the
// appends run on a pool worker, whose work the main thread's CPU time would not show.
BENCHMARK(BM_MulticastAppends)
    ->ArgsProduct({{8, 32, 64, 128, 256, 367}, {0, 1}})
    ->ArgNames({"receivers", "pool"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
