// Tile-program lowering of all 1472 tiles of a synthetic layer: per tile 64 exchange phases, each
// followed by four local copies; context creation plus every tile's lowering on the shared pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "txu_codegen/low/testing/placed_graph.hpp"
#include "txu_codegen/tile/tile_program_lowering.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;

// The tile count and the number of exchange phases of the synthetic layer.
constexpr std::uint16_t tiles = 1472;
constexpr std::uint32_t phase_count = 64;

// Builds, once, every input that TileProgramLowering::create takes: the program, the placement,
// the exchange phases and an empty kernel plan.
struct Layer {
  low::testing::PlacedGraph placed;
  low::LowProgram program;
  place::Placement placement;
  kernel::build::KernelBuildPlan kernels;
  std::vector<exchange::PhysicalExchangePhase> phases;

  Layer() {
    // One value of 4096 elements. Each tile gets a source block at 0x60000 and a target block at
    // 0x68000, each spanning the whole extent.
    auto const value = placed.add_value(1, {4096});
    std::vector<low::graph::BlockValueId> sources;
    std::vector<low::graph::BlockValueId> targets;
    for (std::uint16_t t = 0; t < tiles; ++t) {
      sources.push_back(placed.add_block(value, t, {{0, 0, 4096, 4096}}, 0x60000));
      targets.push_back(placed.add_block(value, t, {{0, 0, 4096, 4096}}, 0x68000));
    }
    for (std::uint16_t t = 0; t < tiles; ++t) {
      // One local copy per tile, from its source block to its target block. Copy t belongs to tile
      // t, which is why each work list below refers to local_copy({t}).
      placed.graph.local_copies.push_back({sources[t], 0, targets[t], 0, 2048, low::copy::CopyPattern::Contiguous{}});
    }
    placed.graph.tile_count = tiles;
    // The placement takes the block addresses collected by add_block. placed.program() then
    // provides the base program.
    placement.addresses = placed.addresses;
    program = placed.program();
    for (std::uint32_t p = 0; p < phase_count; ++p) {
      exchange::PhysicalExchangePhase phase;
      phase.phase = low::graph::ExchangePhaseId{p};
      for (std::uint32_t t = 0; t < tiles; ++t) {
        // Each phase has one entry per tile in every parallel vector: a three-word row whose first
        // word varies with the phase and second with t % 8. Every tile is active, with the same
        // receive address and empty activities and patches.
        phase.rows.push_back({0x60000000u | (0x18000 + 0x40 * p), 0x41000000u + t % 8, 0x43A00000u});
        phase.active.push_back(true);
        phase.receive_addresses.push_back(0x68000);
        phase.tile_horizons.push_back(0);
        phase.activities.emplace_back();
        phase.row_patches.emplace_back();
      }
      phases.push_back(std::move(phase));
    }
    // Each tile's work alternates one exchange with four runs of its own copy, giving 64 * 5 = 320
    // work items per tile.
    for (std::uint16_t t = 0; t < tiles; ++t) {
      low::TileWorkList list{{}, t};
      for (std::uint32_t p = 0; p < phase_count; ++p) {
        list.work.push_back(low::TileWork::exchange({p}));
        for (int c = 0; c < 4; ++c) list.work.push_back(low::TileWork::local_copy({t}));
      }
      program.tiles.push_back(std::move(list));
    }
  }
};

void BM_LowerAllTiles(benchmark::State& state) {
  // The layer is built outside the loop. Each iteration times both create and the lowering of all
  // tiles.
  Layer const layer;
  for (auto _ : state) {
    auto const lowering =
        tile::TileProgramLowering::create(layer.program, layer.placement, layer.phases, layer.kernels, 0x5A000, tiles,
                                          false, zelvor::WorkerPool::shared_default());
    if (!lowering) {
      state.SkipWithError(lowering.error().message().c_str());
      return;
    }
    // Lowers each tile on the shared pool and collects the programs in tile order.
    auto programs = zelvor::WorkerPool::shared_default().ordered_map<TileProgram, tile::TileLoweringError>(
        tiles, [&](std::size_t t) { return lowering->lower_tile(static_cast<std::uint16_t>(t)); });
    // A failed tile stops the benchmark, since the same input would fail again.
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * tiles);
}
// Real time is used because the lowering runs on pool threads, whose CPU time the benchmark thread
// does not count.
BENCHMARK(BM_LowerAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
