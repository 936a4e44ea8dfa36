// Exchange scheduling support on seeded random phases of 1,000 to 5,000 pending transfers over
// the 1472 tiles of T1472: the memory dependencies of a phase, and replaying an append order into
// a complete materialized schedule; whole phases from scratch; and a GEMM-shaped all-gather phase
// through the schedule cache; a reduction phase of the size of the SigLIP MLP's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "txu_codegen/exchange/alignment_only_failures.hpp"
#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/dense_pending.hpp"
#include "txu_codegen/exchange/testing/heap_greedy_pass.hpp"
#include "txu_codegen/exchange/testing/heap_repair_order.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/reduction_phase.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen::exchange;

// Seconds of wall time since `from`.
double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The greedy schedule of a phase, its time in the counter "greedy_s"; nothing, with the benchmark
// skipped, when it fails.
std::optional<MaterializedSchedule> timed_greedy_schedule(benchmark::State& state,
                                                          const txu_exchange::Topology& topology,
                                                          const std::vector<PendingTransfer>& transfers,
                                                          const ReceiveConfiguration& receive, std::uint16_t tiles) {
  auto const t0 = std::chrono::steady_clock::now();
  auto greedy = materialize_greedy_schedule(topology, transfers, receive, tiles, zelvor::WorkerPool::shared_default());
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return std::nullopt;
  }
  state.counters["greedy_s"] = seconds(t0);
  return std::move(*greedy);
}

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
    auto schedule = materialize_schedule_order(topology, transfers, receive, 1472, order, false,
                                               zelvor::WorkerPool::shared_default());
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

// Scheduling whole phases from scratch with optimize_owned_pending over 1472 tiles: the greedy
// pass and the improvement timed apart, with the horizon against the endpoint lower bound plus
// the fixed row latency.
namespace {

using namespace txu_codegen::exchange;

enum class Shape : int { Permutation = 0, AllToAll8 = 1, Multicast = 2, Paired = 3 };

// Per tile a bump allocator of 8-byte-aligned addresses in [low, high), so that transfers meet in
// memory only where the shape asks for it. Sends read interleaved memory and receives write
// standard memory, so a tile's sends and receives never share a memory element.
struct Addresses {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::vector<std::uint32_t> next = std::vector<std::uint32_t>(1472, low);
  Addresses(std::uint32_t from, std::uint32_t to) : low(from), high(to), next(1472, from) {}
  std::uint32_t take(std::uint16_t tile, std::uint32_t words) {
    std::uint32_t& at = next[tile];
    if (at + 4 * words > high) at = low;
    std::uint32_t const address = at;
    at = (at + 4 * words + 7) & ~7u;
    return address;
  }
};

std::vector<PendingTransfer> shaped_phase(const txu_exchange::Topology& topology, Shape shape, std::size_t count) {
  std::mt19937 rng(7);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  Addresses sources(0x80000, 0xE0000);
  Addresses receives(0x60000, 0x80000);
  std::vector<std::uint16_t> permutation(1472);
  std::iota(permutation.begin(), permutation.end(), 0);
  std::ranges::shuffle(permutation, rng);
  std::vector<PendingTransfer> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(i % 1472);
    t.words = uniform(1, 512);
    switch (shape) {
      case Shape::Permutation: {
        std::uint16_t d = permutation[t.source];
        if (d == t.source) d = static_cast<std::uint16_t>((d + 1) % 1472);
        t.destinations = {{d, receives.take(d, t.words)}};
        break;
      }
      case Shape::AllToAll8: {
        std::size_t const round = i / 1472;
        std::uint16_t const base = static_cast<std::uint16_t>(t.source / 8 * 8);
        auto const d = static_cast<std::uint16_t>(base + (t.source % 8 + 1 + round % 7) % 8);
        t.destinations = {{d, receives.take(d, t.words)}};
        break;
      }
      case Shape::Multicast: {
        std::set<std::uint16_t> chosen;
        std::uint32_t const fan_out = uniform(1, 16);
        while (chosen.size() < fan_out) {
          auto const d = static_cast<std::uint16_t>(uniform(0, 1471));
          if (d != t.source) chosen.insert(d);
        }
        for (std::uint16_t const d : chosen) t.destinations.emplace_back(d, receives.take(d, t.words));
        break;
      }
      case Shape::Paired: {
        t.words = 2 * uniform(64, 256);
        auto const r = static_cast<std::uint16_t>(uniform(0, 1471));
        auto const partner = topology.paired_logical(r);
        auto const own = topology.paired_logical(t.source);
        if (!partner || !own || r == t.source || *partner == t.source || r == *own || *partner == *own) continue;
        std::uint32_t const at = std::max(receives.take(r, t.words), receives.take(*partner, t.words));
        t.destinations = {{r, at}, {*partner, at}};
        break;
      }
    }
    t.source_addresses = {sources.take(t.source, t.words)};
    t.source_shard = txu_codegen::low::graph::BlockValueId{static_cast<std::uint32_t>(out.size())};
    t.refresh_source_elements();
    out.push_back(std::move(t));
  }
  if (shape == Shape::Paired) {
    auto const alternatives = paired_transfer_alternatives(out, topology, 1472);
    if (alternatives) out = select_transfer_widths(out, *alternatives);
  }
  return out;
}

// The largest horizon of a lone one-word transfer from tile 0.
std::uint32_t row_latency(const txu_exchange::Topology& topology) {
  static std::uint32_t const latency = [&] {
    std::uint32_t largest = 0;
    for (std::uint16_t d = 1; d < 1472; ++d) {
      PendingTransfer t;
      t.source = 0;
      t.destinations = {{d, 0x60000}};
      t.words = 1;
      t.source_addresses = {0x70000};
      t.refresh_source_elements();
      auto const scheduled = optimize_owned_pending(topology, {t}, 1472, zelvor::WorkerPool::shared_default());
      if (scheduled) largest = std::max(largest, scheduled->schedule.horizon);
    }
    return largest;
  }();
  return latency;
}

void BM_OptimizeOwnedPending(benchmark::State& state) {
  auto const topology = txu_exchange::Topology::t1472();
  auto const shape = static_cast<Shape>(state.range(0));
  auto const transfers = shaped_phase(topology, shape, static_cast<std::size_t>(state.range(1)));
  auto const receive = receive_configuration(transfers, 1472);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return;
  }
  std::uint32_t const latency = row_latency(topology);
  double greedy_seconds = 0;
  double improve_seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    auto greedy =
        materialize_greedy_schedule(topology, transfers, *receive, 1472, zelvor::WorkerPool::shared_default());
    auto const t1 = std::chrono::steady_clock::now();
    if (!greedy) {
      state.SkipWithError(greedy.error().message().c_str());
      return;
    }
    OptimizedSchedule const result = improve_pending_schedule(topology, transfers, *receive, 1472, std::move(*greedy),
                                                              zelvor::WorkerPool::shared_default());
    auto const t2 = std::chrono::steady_clock::now();
    greedy_seconds += std::chrono::duration<double>(t1 - t0).count();
    improve_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.counters["horizon"] = result.schedule.horizon;
    state.counters["greedy_horizon"] = result.initial_horizon;
    state.counters["lower_bound"] = result.endpoint_lower_bound;
    state.counters["improvements"] = static_cast<double>(result.improvements);
    // The critical-neighbourhood loop runs once per accepted step and once more to stop.
    state.counters["loop_iterations"] = static_cast<double>(result.improvements + (transfers.size() >= 2 ? 1 : 0));
    state.counters["kind"] = result.kind == "full-duplex" ? 0 : result.kind == "matching-waves" ? 1 : 2;
    state.counters["ratio"] =
        static_cast<double>(result.schedule.horizon) / static_cast<double>(result.endpoint_lower_bound + latency);
  }
  state.counters["greedy_ms"] = greedy_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["improve_ms"] = improve_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["row_latency"] = latency;
}
BENCHMARK(BM_OptimizeOwnedPending)
    ->ArgsProduct({{0, 1, 2, 3}, {1000, 2000, 5000}})
    ->ArgNames({"shape", "transfers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// The operand exchange of a GEMM over all tiles, shaped like the one the GEMM smoke test lowers:
// 368-tile groups (16 at 64 tiles) in which every tile multicasts four 8-word chunks to the rest
// of its group, and at 1472 tiles one 2048-word block per tile to one tile of each group (7,360
// transfers). Timed apart: the greedy schedule (unvalidated and validated pass side by side), the
// improvement, the first lowering through an empty schedule cache and the second lowering after
// the data moved, which the cache serves by replaying the recorded decisions.
namespace {

using namespace txu_codegen::exchange;

std::vector<PendingTransfer> moved(std::vector<PendingTransfer> transfers) {
  for (PendingTransfer& t : transfers) {
    for (std::uint32_t& address : t.source_addresses) address += 0x4000;
    for (auto& destination : t.destinations) destination.second += destination.second < 0x80000 ? 0x4000 : 0;
    t.refresh_source_elements();
  }
  return transfers;
}

void BM_AllGatherPhase(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  auto const topology = tiles == 1472 ? txu_exchange::Topology::t1472() : testing::first_tiles(tiles);
  auto const transfers = testing::all_gather_phase(tiles == 1472 ? testing::AllGatherShape{1472, 368, 4, 8, 2048, 0}
                                                                 : testing::AllGatherShape{64, 16, 4, 8, 256, 0});
  auto const receive = receive_configuration(transfers, tiles);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto greedy = timed_greedy_schedule(state, topology, transfers, *receive, tiles);
    if (!greedy) return;
    auto t0 = std::chrono::steady_clock::now();
    OptimizedSchedule const result = improve_pending_schedule(topology, transfers, *receive, tiles, std::move(*greedy),
                                                              zelvor::WorkerPool::shared_default());
    state.counters["improve_s"] = seconds(t0);
    state.counters["horizon"] = result.schedule.horizon;
    state.counters["lower_bound"] = result.endpoint_lower_bound;

    reuse::ExchangeScheduleCache cache;
    t0 = std::chrono::steady_clock::now();
    auto const first = cache.select({0}, topology, transfers, tiles, zelvor::WorkerPool::shared_default());
    state.counters["first_lowering_s"] = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    auto const second = cache.select({0}, topology, moved(transfers), tiles, zelvor::WorkerPool::shared_default());
    state.counters["second_lowering_s"] = seconds(t0);
    if (!first || !second) {
      state.SkipWithError("scheduling through the cache failed");
      return;
    }
    state.counters["second_reused"] = second->kind == "reused" ? 1 : 0;
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_AllGatherPhase)->ArgName("tiles")->Arg(64)->Arg(1472)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// The greedy pass over a dense phase, every tile sending `per_tile` short transfers that are all
// ready at once (testing::dense_pending_phase), point-to-point or multicast to two tiles: with
// the bucket queue (queue 0) and as the pass was before it, with one binary heap of all entries
// (queue 1, testing::heap_greedy_pass): every time a port frees, each entry waiting for it is
// popped and pushed again.
namespace {

using namespace txu_codegen::exchange;

// The dense phase of a benchmark's arguments (tiles, transfers per tile, fan-out) on the T1472
// topology cut to its first tiles, with its receive configuration.
struct DensePhase {
  std::uint16_t tiles = 0;
  txu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
};

std::optional<DensePhase> dense_phase(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  auto topology = tiles == 1472 ? txu_exchange::Topology::t1472() : testing::first_tiles(tiles);
  auto transfers = testing::dense_pending_phase(topology, static_cast<std::size_t>(state.range(1)),
                                                static_cast<std::uint32_t>(state.range(2)), 1);
  auto receive = receive_configuration(transfers, tiles);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return std::nullopt;
  }
  return DensePhase{tiles, std::move(topology), std::move(transfers), std::move(*receive)};
}

void BM_GreedyPassDense(benchmark::State& state) {
  bool const heap = state.range(3) == 1;
  auto const phase = dense_phase(state);
  if (!phase) return;
  auto const& [tiles, topology, transfers, receive] = *phase;
  for (auto _ : state) {
    auto schedule = heap ? testing::heap_greedy_pass(topology, transfers, receive, tiles, false)
                         : materialize_greedy_schedule_impl(topology, transfers, receive, tiles, false,
                                                            zelvor::WorkerPool::shared_default());
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    state.counters["horizon"] = schedule->horizon;
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
}
BENCHMARK(BM_GreedyPassDense)
    ->ArgNames({"tiles", "per_tile", "fan_out", "queue"})
    ->ArgsProduct({{256}, {100, 400}, {1, 2}, {0, 1}})
    ->Args({1472, 400, 1, 0})
    ->Args({1472, 400, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// One critical-neighbourhood step over the greedy schedule of a dense phase, every tile sending
// `per_tile` short transfers that are all ready at once, point-to-point or multicast to two
// tiles: with the bucket queue by start cycle (queue 0) and as it was before, with one binary
// heap of all entries (queue 1, testing::heap_critical_neighbourhood_order): every time a port
// frees, each entry waiting for it is popped and pushed again.
namespace {

void BM_CriticalNeighbourhoodDense(benchmark::State& state) {
  bool const heap = state.range(3) == 1;
  auto const phase = dense_phase(state);
  if (!phase) return;
  auto const& [tiles, topology, transfers, receive] = *phase;
  auto const greedy = materialize_greedy_schedule_impl(topology, transfers, receive, tiles, false,
                                                       zelvor::WorkerPool::shared_default());
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto order = heap ? testing::heap_critical_neighbourhood_order(transfers, tiles, *greedy)
                      : critical_neighbourhood_order(transfers, tiles, *greedy);
    if (!order) {
      state.SkipWithError("no marked transfers");
      return;
    }
    state.counters["changed"] = *order != greedy->order;
    benchmark::DoNotOptimize(order);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
}
BENCHMARK(BM_CriticalNeighbourhoodDense)
    ->ArgNames({"tiles", "per_tile", "fan_out", "queue"})
    ->ArgsProduct({{256}, {100, 400}, {1, 2}, {0, 1}})
    ->Args({1472, 200, 1, 0})
    ->Args({1472, 200, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// The partial-sum reduction of the SigLIP MLP's second GEMM at 1472 tiles
// (testing::siglip_mlp_reduction_phase, its phase 3 as exported: 1,172,736 pieces of 16 or 32
// words, 792 or 828 per sending tile, tiles 1096 to 1103 receiving 1,620), all ready at once, and
// at 64 tiles a small phase of the same kind (testing::reduction_phase). Timed
// apart: the greedy schedule (unvalidated and validated pass side by side), the order one
// critical-neighbourhood step proposes, and materializing that order.
namespace {

// The reduction phase at `tiles` (1472, or a small one at 64) with its topology and receive
// configuration; nothing, with the benchmark skipped, when the configuration fails.
struct ReductionBenchPhase {
  txu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
};

std::optional<ReductionBenchPhase> reduction_bench_phase(benchmark::State& state, std::uint16_t tiles) {
  auto topology = tiles == 1472 ? txu_exchange::Topology::t1472() : testing::first_tiles(tiles);
  auto transfers = tiles == 1472 ? testing::siglip_mlp_reduction_phase()
                                 : testing::reduction_phase(testing::ReductionShape{64, 2, 8, 36, 32});
  auto receive = receive_configuration(transfers, tiles);
  if (!receive) {
    state.SkipWithError(receive.error().message().c_str());
    return std::nullopt;
  }
  return ReductionBenchPhase{std::move(topology), std::move(transfers), std::move(*receive)};
}

void BM_ReductionPhase(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  auto const phase = reduction_bench_phase(state, tiles);
  if (!phase) return;
  auto const& [topology, transfers, receive] = *phase;
  for (auto _ : state) {
    auto greedy = timed_greedy_schedule(state, topology, transfers, receive, tiles);
    if (!greedy) return;
    auto t0 = std::chrono::steady_clock::now();
    auto const order = critical_neighbourhood_order(transfers, tiles, *greedy);
    state.counters["neighbourhood_order_s"] = seconds(t0);
    if (!order) {
      state.SkipWithError("no marked transfers");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    auto const candidate = materialize_schedule_order(topology, transfers, receive, tiles, *order, false,
                                                      zelvor::WorkerPool::shared_default());
    state.counters["materialize_s"] = seconds(t0);
    state.counters["greedy_horizon"] = greedy->horizon;
    state.counters["candidate_materialized"] = candidate.has_value();
    state.counters["changed"] = *order != greedy->order;
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_ReductionPhase)->ArgName("tiles")->Arg(64)->Arg(1472)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// One greedy pass over the reduction phase of BM_ReductionPhase, unvalidated (validate 0) or
// validated (validate 1), alone on the calling thread (pool 0) or group by group on the default
// pool (pool 1). CPU time is the whole process's, so CPU over wall time is the cores kept busy.
namespace {

void BM_ReductionGreedyPass(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  bool const validate = state.range(1) == 1;
  zelvor::WorkerPool* const pool = state.range(2) == 1 ? &zelvor::WorkerPool::shared_default() : nullptr;
  auto const phase = reduction_bench_phase(state, tiles);
  if (!phase) return;
  auto const& [topology, transfers, receive] = *phase;
  for (auto _ : state) {
    auto const greedy = pool != nullptr
                            ? materialize_greedy_schedule_impl(topology, transfers, receive, tiles, validate, *pool,
                                                               TileGroups::SideBySide)
                            : materialize_greedy_schedule_impl(topology, transfers, receive, tiles, validate,
                                                               zelvor::WorkerPool::shared_default());
    if (!greedy) {
      state.SkipWithError(greedy.error().message().c_str());
      return;
    }
    state.counters["horizon"] = greedy->horizon;
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_ReductionGreedyPass)
    ->ArgNames({"tiles", "validate", "pool"})
    ->ArgsProduct({{64, 1472}, {0, 1}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The check that nothing but SENDPICP alignment can fail in the reduction phase of
// BM_ReductionPhase, which the greedy schedule makes once its unvalidated pass's final check is
// certain to fail, on the default pool.
void BM_ReductionFailsOnlyOnAlignment(benchmark::State& state) {
  auto const tiles = static_cast<std::uint16_t>(state.range(0));
  auto const phase = reduction_bench_phase(state, tiles);
  if (!phase) return;
  auto const& [topology, transfers, receive] = *phase;
  for (auto _ : state) {
    bool const only =
        fails_only_on_alignment(topology, transfers, receive, tiles, zelvor::WorkerPool::shared_default());
    state.counters["only_alignment"] = only;
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_ReductionFailsOnlyOnAlignment)
    ->ArgName("tiles")
    ->Arg(1472)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
