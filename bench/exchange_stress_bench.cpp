// Exchange-stress packages at the defaults on 1472 tiles (128 cases, 256 words, 8 transfers):
// the builder's own work before the package build, and the whole build with a warm kernel cache.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "brakkel/exchange_stress/build.hpp"

namespace {

using namespace brakkel::exchange_stress;

// A fixed seed, so that every run plans and builds the same cases and timings compare like with
// like.
constexpr std::uint64_t seed = 0x5458553231000001;

// Both benchmarks use these arguments. Only overlap varies: a benchmark argument of 0 turns it
// off, and any other value turns it on.
BuildArguments defaults(bool overlap) {
  return {.seed = seed,
          .cases = 128,
          .max_words = 256,
          .max_transfers = 8,
          .compute_delay = 2048,
          .active_tiles = 1472,
          .overlap = overlap};
}

void BM_StressLayout(benchmark::State& state) {
  BuildArguments const arguments = defaults(state.range(0) != 0);
  for (auto _ : state) {
    // The arguments are the same on every iteration, so this times the builder's layout work
    // alone, without the toolchain.
    auto planned = layout(arguments);
    if (!planned) {
      state.SkipWithError(planned.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(planned);
  }
}
BENCHMARK(BM_StressLayout)->Arg(0)->Arg(1)->ArgName("overlap")->Unit(benchmark::kMillisecond);

void BM_StressBuild(benchmark::State& state) {
  std::filesystem::path const sdk = ZELVOR_SDK_ROOT;
  // The benchmark is skipped rather than run when the SDK has no quarnc under bin, because build
  // needs that toolchain.
  if (!std::filesystem::exists(sdk / "bin" / "quarnc")) {
    state.SkipWithError("the stand-in SDK has not been built");
    return;
  }
  BuildArguments const a = defaults(state.range(0) != 0);
  auto const toolchain = txu_elf::Toolchain::from_sdk(sdk);
  std::filesystem::path const runtime = std::filesystem::path(ZELVOR_DEVICE_DIR) / "static_runtime.S";
  // Each call starts with an empty lines vector, so output collected by one build does not pile up
  // across iterations.
  auto run = [&] {
    std::vector<std::string> lines;
    return build(a, toolchain, runtime, lines);
  };
  // Warm the kernel cache.
  if (auto first = run(); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  // These iterations all follow the warming build, so they time builds with a warm cache. Their
  // results are kept from being optimized away but are not checked.
  for (auto _ : state) {
    auto package = run();
    benchmark::DoNotOptimize(package);
  }
}
BENCHMARK(BM_StressBuild)->Arg(0)->Arg(1)->ArgName("overlap")->Unit(benchmark::kMillisecond);

}  // namespace
