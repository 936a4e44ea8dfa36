// Reading an exported exchange-schedule file: one phase of many point-to-point transfers of 32
// words, as the reduction phases of the largest workloads have (about 800 per tile at 1472 tiles).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "txu_codegen/exchange/schedule_snapshot.hpp"

namespace {

using txu_codegen::exchange::ExchangeScheduleSnapshot;
using txu_codegen::exchange::ExchangeScheduleTransfer;

// Serializes one phase of `transfers` transfers, so the timed loop measures only reading. Sources
// cycle over the 1472 tiles, and i / 1472 counts full cycles. That count moves the destination
// tile further on and shifts both addresses by 128 per cycle. For example, i = 1473 gives source
// 1, destination tile 3, and addresses 0x60080 and 0x70080.
std::string reduction_snapshot_text(std::uint32_t transfers) {
  ExchangeScheduleSnapshot snapshot{.tile_count = 1472, .phases = {{.phase = 0, .transfers = {}}}};
  for (std::uint32_t i = 0; i < transfers; ++i) {
    auto const source = static_cast<std::uint16_t>(i % 1472);
    snapshot.phases[0].transfers.push_back(
        ExchangeScheduleTransfer{.source = source,
                                 .source_addresses = {0x60000 + 128 * (i / 1472)},
                                 .destinations = {{.tile = static_cast<std::uint16_t>((source + 1 + i / 1472) % 1472),
                                                   .address = 0x70000 + 128 * (i / 1472)}},
                                 .words = 32});
  }
  return txu_codegen::exchange::write_snapshot_json(snapshot);
}

void BM_ReadReductionSnapshot(benchmark::State& state) {
  // The text is built once, outside the timing.
  std::string const text = reduction_snapshot_text(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = txu_codegen::exchange::read_snapshot_json(text);
    // A parse failure ends the benchmark, because every later iteration would read the same text.
    if (!snapshot) {
      state.SkipWithError(snapshot.error().c_str());
      return;
    }
    // Touching the transfers keeps the parsed result from being optimized away.
    benchmark::DoNotOptimize(snapshot->phases[0].transfers.data());
  }
  // The size of the text read in each iteration, so time per iteration can be related to input
  // size.
  state.counters["megabytes"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadReductionSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
