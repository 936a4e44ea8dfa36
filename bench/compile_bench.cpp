// Compile time of each workload at its default shape on 1472 tiles, from the workload graph to the
// compiled package, with the kernel cache warm (one untimed build first); one counter per timed
// phase of the package build, in milliseconds per build.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "brakkel/command_line.hpp"
#include "brakkel/run_settings.hpp"
#include "brakkel/workload_graph.hpp"
#include "txu_codegen/package/build_package.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/log.hpp"

namespace {

void compile(benchmark::State& state, const char* workload) {
  std::vector<std::string> const words{"brakkel", "--configuration", "unused", "--sdk", ZELVOR_SDK_ROOT,
                                       "--workload", workload, "--tiles", "1472"};
  auto arguments = brakkel::parse_command_line(words);
  auto settings = brakkel::derive_run_settings(*arguments);
  auto workload_build = brakkel::build_workload(*arguments, *settings);
  if (!workload_build) {
    state.SkipWithError(workload_build.error().message().c_str());
    return;
  }
  std::filesystem::path const runtime = std::filesystem::path(ZELVOR_DEVICE_DIR) / "static_runtime.S";
  txu_codegen::package::PackageConfig const config{.toolchain = txu_elf::Toolchain::from_sdk(ZELVOR_SDK_ROOT),
                                                   .runtime_source = runtime,
                                                   .kernel_directory = runtime.parent_path(),
                                                   .pipeline = workload_build->pipeline};
  auto warm = txu_codegen::package::build_package(workload_build->graph, config);
  if (!warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  std::map<std::string, double> phase_ms;
  for (auto _ : state) {
    zelvor::log::Capture const capture("info");
    auto built = txu_codegen::package::build_package(workload_build->graph, config);
    benchmark::DoNotOptimize(built);
    for (const zelvor::log::CapturedEvent& event : capture.events()) {
      if (event.message == "package build phase finished") {
        phase_ms[event.field("phase")] += std::stod(event.field("elapsed_ms"));
      }
    }
  }
  for (auto const& [phase, ms] : phase_ms) {
    state.counters[phase + "_ms"] = benchmark::Counter(ms / static_cast<double>(state.iterations()));
  }
}

}  // namespace

BENCHMARK_CAPTURE(compile, diagnostic, "diagnostic")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, gemm_smoke, "gemm-smoke")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, batched_gemm_smoke, "batched-gemm-smoke")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, mlp_smoke, "mlp-smoke")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, attention_smoke, "attention-smoke")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, gemm_benchmark, "gemm-benchmark")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, siglip_mlp_benchmark, "siglip-mlp-benchmark")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, siglip_attention_benchmark, "siglip-attention-benchmark")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
