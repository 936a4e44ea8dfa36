// Planning the host transfers of a GEMM-sized package over all 1472 tiles: two F16 inputs and an F32
// output spread over every tile in several 4 KiB pieces per tile, with every tile's host programs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "txu_codegen/host/plan.hpp"

namespace {

using namespace txu_codegen;

constexpr std::uint16_t tiles = 1472;

txu_package::Binding spread(std::string name, std::string element_type, std::uint32_t bytes_per_tile,
                            std::uint32_t address) {
  txu_package::Binding binding{std::move(name), std::move(element_type), {tiles, bytes_per_tile}, {}};
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    binding.slices.push_back({tile, address, std::uint64_t{tile} * bytes_per_tile, bytes_per_tile});
  }
  return binding;
}

void BM_HostPlanGemm(benchmark::State& state) {
  std::vector<txu_package::Binding> const inputs = {spread("a", "f16", 3 * 4096, 0x60000),
                                                    spread("b", "f16", 2 * 4096, 0x64000)};
  std::vector<txu_package::Binding> const outputs = {spread("output.0", "f32", 4 * 4096, 0x68000)};
  std::vector<std::vector<host::AddressRange>> const ranges(tiles, {{0x70000, 0x78000}});
  for (auto _ : state) {
    auto result = host::plan({}, inputs, outputs, tiles, 0x5A000, ranges);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * tiles);
}
BENCHMARK(BM_HostPlanGemm)->Unit(benchmark::kMillisecond);

}  // namespace
