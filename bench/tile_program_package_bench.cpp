// Packages of hand-built tile programs: 1472 programs of one exchange step and one worker-delay
// call each, with a few hundred data blocks, the runtime taken from a warm kernel cache.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "txu_codegen/package/tile_program_package.hpp"

namespace {

using namespace txu_codegen;

constexpr std::uint16_t tiles = 1472;

void BM_BuildTileProgramPackage(benchmark::State& state) {
  std::filesystem::path const sdk = ZELVOR_SDK_ROOT;
  if (!std::filesystem::exists(sdk / "bin" / "quarnc")) {
    state.SkipWithError("the stand-in SDK has not been built");
    return;
  }
  std::vector<TileProgram> programs(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    ExchangeStep exchange;
    exchange.address = 0x60000;
    exchange.words = {0, 0, 0, exchange_return_word};
    exchange.active = true;
    programs[t].tile = t;
    programs[t].steps = {exchange, ComputeStep{"zelvor_static_worker_delay", TileAddress::fixed(0), {}, {50}, {}, {}}};
  }
  std::vector<package::TileProgramData> data;
  for (std::uint16_t i = 0; i < 400; ++i) {
    // 37 is prime to 1472, so every block lands on a tile of its own.
    data.push_back({std::vector<std::uint8_t>(256, static_cast<std::uint8_t>(i)), 0x62000u + 0x100u * (i % 64u),
                    static_cast<std::uint16_t>((i * 37) % tiles)});
  }
  auto const toolchain = txu_elf::Toolchain::from_sdk(sdk);
  std::filesystem::path const runtime = std::filesystem::path(ZELVOR_DEVICE_DIR) / "static_runtime.S";
  // Warm the cache.
  auto const first = package::build_tile_program_package(programs, data, {}, toolchain, runtime);
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto application = package::build_tile_program_package(programs, data, {}, toolchain, runtime);
    benchmark::DoNotOptimize(application);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tiles));
}
BENCHMARK(BM_BuildTileProgramPackage)->Unit(benchmark::kMillisecond);

}  // namespace
