// Sizing the exchange row tables of all 1472 tiles over 64 phases of rows that repeat up to their
// address fields (the pattern of a layer's repeated exchanges), some with per-iteration patches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "txu_codegen/tile/exchange_row_layout.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

constexpr std::uint16_t tiles = 1472;
constexpr std::uint32_t phase_count = 64;

std::vector<exchange::PhysicalExchangePhase> phases() {
  std::vector<exchange::PhysicalExchangePhase> result;
  for (std::uint32_t p = 0; p < phase_count; ++p) {
    exchange::PhysicalExchangePhase phase;
    phase.phase = low::graph::ExchangePhaseId{p};
    for (std::uint32_t t = 0; t < tiles; ++t) {
      // Eight distinct program shapes per tile; receive pointers (0x60000000 | word address) differ by phase.
      std::vector<std::uint32_t> row;
      std::uint32_t const shape = (t + p) % 8;
      for (std::uint32_t w = 0; w < 24 + 4 * shape; ++w) {
        row.push_back(w % 6 == 0 ? 0x60000000u | (0x18000 + 0x40 * p + w) : 0x41000000u + shape * 64 + w);
      }
      row.push_back(0x43A00000u);
      phase.active.push_back(true);
      phase.rows.push_back(std::move(row));
      phase.receive_addresses.push_back(0x60000 + 0x100 * p);
      phase.tile_horizons.push_back(0);
      phase.activities.emplace_back();
      std::vector<exchange::ExchangeRowPatch> patches;
      if (p % 16 == 15) patches.push_back({std::vector<std::uint32_t>(8, t), 0});
      phase.row_patches.push_back(std::move(patches));
    }
    result.push_back(std::move(phase));
  }
  return result;
}

void BM_CompactExchangeTableBytes(benchmark::State& state) {
  auto const lowered = phases();
  for (auto _ : state) {
    auto bytes = tile::compact_exchange_table_bytes(lowered, tiles, tiles, zelvor::WorkerPool::shared_default());
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * tiles);
}
BENCHMARK(BM_CompactExchangeTableBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
