// Compile time of each workload at its default shape on 1472 tiles, from the workload graph to the
// compiled package, with the kernel cache warm (one untimed build first); per timed phase of the
// package build its milliseconds and its busy cores (process CPU time over wall time) per build,
// and the process CPU time of the whole build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brakkel/command_line.hpp"
#include "brakkel/option_groups.hpp"
#include "brakkel/run_settings.hpp"
#include "brakkel/workload_graph.hpp"
#include "txu_codegen/package/build_package.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/log.hpp"

namespace {

constexpr char phase_finished[] = "package build phase finished";

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Watches a capture while a build runs and notes the process CPU time at which each phase's
// finishing event appears; the CPU time of a phase is the difference to the note before it.
class PhaseCpuWatch {
 public:
  explicit PhaseCpuWatch(const zelvor::log::Capture& capture)
      : capture_(capture), start_(process_cpu_seconds()), thread_([this] { watch(); }) {}
  ~PhaseCpuWatch() { stop(); }

  // Per finished phase, in order: its CPU seconds.
  std::vector<double> stop() {
    if (thread_.joinable()) {
      running_ = false;
      thread_.join();
      poll();
    }
    return cpu_;
  }

 private:
  void watch() {
    while (running_) {
      poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void poll() {
    std::size_t finished = 0;
    for (const zelvor::log::CapturedEvent& event : capture_.events()) finished += event.message == phase_finished;
    double const now = process_cpu_seconds();
    while (cpu_.size() < finished) {
      cpu_.push_back(now - start_);
      start_ = now;
    }
  }

  const zelvor::log::Capture& capture_;
  double start_;
  std::vector<double> cpu_;
  std::atomic_bool running_{true};
  std::thread thread_;
};

void compile(benchmark::State& state, const char* workload, const char* option) {
  std::vector<std::string> words{"brakkel",    "--configuration", "unused",  "--sdk", ZELVOR_SDK_ROOT,
                                 "--workload", workload,          "--tiles", "1472"};
  if (option[0] != '\0') words.emplace_back(option);
  auto arguments = brakkel::parse_command_line(words);
  auto settings = brakkel::derive_run_settings(*arguments);
  auto workload_build = brakkel::build_workload(arguments->workload, brakkel::shape_options(*arguments),
                                                brakkel::compiler_options(*arguments), *settings);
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
  std::map<std::string, double> phase_cpu_s;
  double build_cpu_s = 0;
  for (auto _ : state) {
    zelvor::log::Capture const capture("info");
    double const cpu_start = process_cpu_seconds();
    PhaseCpuWatch watch(capture);
    auto built = txu_codegen::package::build_package(workload_build->graph, config);
    benchmark::DoNotOptimize(built);
    std::vector<double> const cpu = watch.stop();
    build_cpu_s += process_cpu_seconds() - cpu_start;
    std::size_t finished = 0;
    for (const zelvor::log::CapturedEvent& event : capture.events()) {
      if (event.message != phase_finished) continue;
      phase_ms[event.field("phase")] += std::stod(event.field("elapsed_ms"));
      phase_cpu_s[event.field("phase")] += cpu.at(finished++);
    }
  }
  auto const iterations = static_cast<double>(state.iterations());
  for (auto const& [phase, ms] : phase_ms) {
    state.counters[phase + "_ms"] = benchmark::Counter(ms / iterations);
    // Busy cores only where the phase is long enough for the watch's resolution.
    if (ms >= 200 * iterations) state.counters[phase + "_cores"] = benchmark::Counter(phase_cpu_s[phase] * 1000 / ms);
  }
  state.counters["build_cpu_s"] = benchmark::Counter(build_cpu_s / iterations);
}

}  // namespace

BENCHMARK_CAPTURE(compile, diagnostic, "diagnostic", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, gemm_smoke, "gemm-smoke", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, batched_gemm_smoke, "batched-gemm-smoke", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, mlp_smoke, "mlp-smoke", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, attention_smoke, "attention-smoke", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, gemm_benchmark, "gemm-benchmark", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(compile, siglip_mlp_benchmark, "siglip-mlp-benchmark", "")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(compile, siglip_mlp_benchmark_no_profile, "siglip-mlp-benchmark", "--no-profile")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(compile, siglip_attention_benchmark, "siglip-attention-benchmark", "")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
