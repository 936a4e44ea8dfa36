// The package build of the gemm-smoke graph at 1472 tiles and of a profiled 131072 × 64 × 64 GEMM,
// with a warm kernel cache and each phase's elapsed milliseconds as counters; and writing the
// package file against a plain write of as many bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "txu_codegen/package/build_package.hpp"
#include "zelvor/log.hpp"

namespace {

using namespace txu_codegen;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

struct Workload {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

Workload gemm_smoke() {
  constexpr std::uint16_t tiles = 1472;
  Workload w{{}, mid::PipelineConfig(tiles)};
  auto const left = *w.graph.host_input("left", {1, tiles, 64});
  auto const right = *w.graph.parameter("right", {1, 64, std::uint32_t{tiles} * 64});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  w.config = std::move(w.config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

Workload profiled_gemm() {
  Workload w{{}, mid::PipelineConfig(1472)};
  auto const left = *w.graph.host_input("left", {131072, 64});
  auto const right = *w.graph.parameter("right", {64, 64});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  w.config.profiling = true;
  return w;
}

package::PackageConfig package_config(mid::PipelineConfig pipeline) {
  std::filesystem::path const sdk = ZELVOR_SDK_ROOT;
  std::filesystem::path const device = ZELVOR_DEVICE_DIR;
  return {txu_elf::Toolchain::from_sdk(sdk), device / "static_runtime.S", device, std::move(pipeline)};
}

bool sdk_missing(benchmark::State& state) {
  if (std::filesystem::exists(std::filesystem::path(ZELVOR_SDK_ROOT) / "bin" / "quarnc")) return false;
  state.SkipWithError("the stand-in SDK has not been built");
  return true;
}

void build(benchmark::State& state, const Workload& workload) {
  if (sdk_missing(state)) return;
  auto const config = package_config(workload.config);
  auto const warm = package::build_package(workload.graph, config);  // fills the kernel cache
  if (!warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  std::vector<std::pair<std::string, double>> phases;
  for (auto _ : state) {
    zelvor::log::Capture const capture("txu_codegen::package=info,off");
    auto package = package::build_package(workload.graph, config);
    benchmark::DoNotOptimize(package);
    phases.clear();
    for (const auto& event : capture.events()) {
      if (event.message == "package build phase finished") {
        phases.emplace_back(event.field("phase"), std::stod(event.field("elapsed_ms")));
      }
    }
  }
  for (const auto& [phase, ms] : phases) state.counters[phase + "_ms"] = ms;
}

void BM_BuildPackageGemmSmoke1472(benchmark::State& state) { build(state, gemm_smoke()); }
BENCHMARK(BM_BuildPackageGemmSmoke1472)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BuildPackageProfiledGemm(benchmark::State& state) { build(state, profiled_gemm()); }
BENCHMARK(BM_BuildPackageProfiledGemm)->Unit(benchmark::kMillisecond)->Iterations(1);

// The gemm-smoke package written as a package file and as plain bytes of the same size.
void BM_WritePackageFile(benchmark::State& state) {
  if (sdk_missing(state)) return;
  auto const workload = gemm_smoke();
  auto const package = package::build_package(workload.graph, package_config(workload.config));
  if (!package) {
    state.SkipWithError(package.error().message().c_str());
    return;
  }
  std::filesystem::path const path = std::filesystem::temp_directory_path() / "zelvor-package-bench.pkg";
  if (!package->application.write_file(path)) {
    state.SkipWithError("package write failed");
    return;
  }
  auto const bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  bool const plain = state.range(0) == 1;
  std::vector<char> const filler(static_cast<std::size_t>(bytes), 'x');
  for (auto _ : state) {
    if (plain) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    } else {
      auto written = package->application.write_file(path);
      benchmark::DoNotOptimize(written);
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(plain ? "plain write" : "package file");
}
BENCHMARK(BM_WritePackageFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
