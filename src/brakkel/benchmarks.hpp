// The benchmark workloads: one profiled run of a compiled package, its cycle interval from the
// per-tile start and end counter samples, the optional cycle-profile file and one result line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brakkel/numerical_checks.hpp"
#include "brakkel/option_groups.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/package/build_package.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {

// (largest, smallest) per-tile interval, end minus start in wrapping 32-bit arithmetic.
using CycleInterval = std::pair<std::uint32_t, std::uint32_t>;

// n x the binary16 rounding of 1/n, in 32-bit floats: one output element of n ones times weights
// of 1/n.
float expected_projection_value(std::uint32_t n);

// The interval of the "profile.start-cycle" and "profile.end-cycle" output bindings.
zelvor::Result<CycleInterval> benchmark_cycles(std::span<const txu_package::Binding> outputs,
                                               std::span<const std::uint8_t> host_output, std::uint16_t tile_count);

// Writes the cycle profile to `path` and prints "profile={} tiles={} samples={}"; nothing without
// a path. The file is written through a temporary file beside `path` that replaces it only once
// complete and flushed; on failure `path` keeps its old contents and no temporary file is left.
zelvor::Result<void> write_profile(const txu_package::Application& application,
                                   std::span<const std::uint8_t> host_output, std::uint64_t clock_hz,
                                   const std::optional<std::filesystem::path>& path);

// The GEMM benchmark's check of every 16-bit word of "output.0" against `expected`: the largest
// absolute error, or a failure when it exceeds expected x 0.002 + 0.01 or a word is not finite.
zelvor::Result<float> gemm_benchmark_error(std::span<const txu_package::Binding> outputs,
                                           std::span<const std::uint8_t> host_output, float expected);

zelvor::Result<void> run_gemm_benchmark(const txu_runtime::Runtime& runtime,
                                        const txu_package::Application& application, std::uint16_t tile_count,
                                        std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                        std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                        const std::optional<std::filesystem::path>& profile, bool profiling);

struct MlpBenchmarkShape {
  std::uint32_t batch = 0;
  std::uint64_t tokens = 0;
  std::uint32_t dimension = 0;
  std::uint32_t hidden_dimension = 0;
  std::uint32_t blocks = 0;
};

// The SigLIP MLP benchmark on the package compiled by this run: the host reference check, then
// the result line with the cycle figures when `measure.profile`. The host work runs on `pool`.
zelvor::Result<void> run_siglip_mlp_benchmark(const txu_runtime::Runtime& runtime,
                                              const txu_package::Application& application,
                                              const txu_codegen::graph::ComputeGraph& graph,
                                              const txu_codegen::package::CompiledPackage& compiled,
                                              std::uint16_t tile_count, const MlpBenchmarkShape& shape,
                                              const MeasureOptions& measure, zelvor::WorkerPool& pool);

// A float in its plain form: shortest round-trip digits, "NaN", "inf" or "-inf".
std::string plain_float(float value);

}  // namespace brakkel
