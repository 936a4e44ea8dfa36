// The package build of the gemm-smoke graph (at 1472 tiles, and at 256 for scale) and of a profiled
// 131072 × 64 × 64 GEMM, with a warm kernel cache and each phase's elapsed milliseconds as
// counters; and writing the 1472-tile gemm-smoke package file against a plain write of as many
// bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_codegen/package/build_package.hpp"
#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/phase_list.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using namespace txu_codegen;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

struct Workload {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

Workload gemm_smoke(std::uint16_t tiles) {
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
  // The planner chooses both formats, in F16, as for the test driver's GEMM benchmark.
  for (auto const input : {left, right}) w.config = std::move(w.config).with_automatic_input(input, Precision::f16());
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

// Compiles the runtime and the kernels of the workload's selected finalist into the kernel cache,
// without the rest of the build.
std::optional<std::string> warm_kernel_cache(const Workload& workload, const package::PackageConfig& config) {
  auto build = package::PackageBuild::of_graph(workload.graph, config, false, zelvor::WorkerPool::shared_default(),
                                               txu_codegen::mid::planner::PlanningPool::process());
  if (!build) return build.error().message();
  if (auto compiled = package::run_package_phases(*build, package::PhaseId::LowerMid, package::PhaseId::CompileKernels);
      !compiled) {
    return compiled.error().message();
  }
  return std::nullopt;
}

// The 1472-tile gemm-smoke package, kept from its build benchmark for the file-writing one.
std::optional<txu_package::Application>& gemm_smoke_application() {
  static std::optional<txu_package::Application> application;
  return application;
}

void build(benchmark::State& state, const Workload& workload) {
  if (sdk_missing(state)) return;
  auto const config = package_config(workload.config);
  if (auto const failed = warm_kernel_cache(workload, config)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  std::vector<std::pair<std::string, double>> phases;
  for (auto _ : state) {
    zelvor::log::Capture const capture("txu_codegen::package=info,off");
    auto package = package::build_package(workload.graph, config);
    if (!package) {
      state.SkipWithError(package.error().message().c_str());
      return;
    }
    phases.clear();
    for (const auto& event : capture.events()) {
      if (event.message == "package build phase finished") {
        phases.emplace_back(event.field("phase"), std::stod(event.field("elapsed_ms")));
      }
    }
    if (workload.config.tile_count == 1472 && !workload.config.profiling) {
      gemm_smoke_application() = std::move(package->application);
    }
  }
  for (const auto& [phase, ms] : phases) state.counters[phase + "_ms"] = ms;
}

void BM_BuildPackageGemmSmoke(benchmark::State& state) {
  build(state, gemm_smoke(static_cast<std::uint16_t>(state.range(0))));
}
BENCHMARK(BM_BuildPackageGemmSmoke)->Arg(256)->Arg(1472)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BuildPackageProfiledGemm(benchmark::State& state) { build(state, profiled_gemm()); }
BENCHMARK(BM_BuildPackageProfiledGemm)->Unit(benchmark::kMillisecond)->Iterations(1);

// The gemm-smoke package written as a package file and as plain bytes of the same size.
void BM_WritePackageFile(benchmark::State& state) {
  if (sdk_missing(state)) return;
  std::optional<txu_package::Application>& application = gemm_smoke_application();
  if (!application) {
    auto const workload = gemm_smoke(1472);
    auto package = package::build_package(workload.graph, package_config(workload.config));
    if (!package) {
      state.SkipWithError(package.error().message().c_str());
      return;
    }
    application = std::move(package->application);
  }
  std::filesystem::path const path = std::filesystem::temp_directory_path() / "zelvor-package-bench.pkg";
  if (!application->write_file(path)) {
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
      auto written = application->write_file(path);
      benchmark::DoNotOptimize(written);
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(plain ? "plain write" : "package file");
}
// Writing is I/O: the rates are of wall-clock time.
BENCHMARK(BM_WritePackageFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
