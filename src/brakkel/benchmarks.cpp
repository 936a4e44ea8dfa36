// Benchmarks and the cycle profile.
#include "brakkel/benchmarks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "brakkel/bindings.hpp"
#include "brakkel/device_run.hpp"
#include "brakkel/half.hpp"
#include "brakkel/workload_graph.hpp"
#include "txu_package/error.hpp"
#include "txu_package/profile.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

// Throughput per tile per clock cycle. The peak figure is tile_count x clock_hz x this value; for
// example, 1 tile at 1.5 GHz gives 1.5e9 x 128 / 1e12 = 0.192 TFLOPS.
constexpr double peak_flops_per_tile_cycle = 128.0;

// Each result line is flushed at once, so a reader on a pipe gets it before the program moves on.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A zero clock is refused because the seconds derived from a cycle count divide by it.
zelvor::Result<void> check_clock(std::uint64_t clock_hz) {
  if (clock_hz == 0) return std::unexpected(zelvor::Error("benchmark clock must be nonzero"));
  return {};
}

}  // namespace

// Uses fmt's shortest round-trip form, so 16 prints as 16 and 0.0625 as 0.0625. NaN and the
// infinities get fixed spellings that do not depend on the formatter.
std::string plain_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{}", value);
}

// Rounds 1/n to binary16 before multiplying by n, so the figure matches weights stored in half
// precision. For n = 64, 1/64 is exact and the result is 1; for n = 1152 the rounding makes it
// differ from 1.
float expected_projection_value(std::uint32_t n) {
  auto const count = static_cast<float>(n);
  return count * half_to_f32(f32_to_half(1.0F / count));
}

// Reads one start and one end sample per tile and reduces them to the largest and smallest
// interval. The subtraction wraps modulo 2^32, so a counter that rolls over still yields its true
// interval: start 0xFFFFFFF0 and end 0x10 give 0x20.
zelvor::Result<CycleInterval> benchmark_cycles(std::span<const txu_package::Binding> outputs,
                                               std::span<const std::uint8_t> host_output, std::uint16_t tile_count) {
  ZELVOR_TRY_ASSIGN(auto start, binding_u32_values(outputs, host_output, "profile.start-cycle"));
  ZELVOR_TRY_ASSIGN(auto end, binding_u32_values(outputs, host_output, "profile.end-cycle"));
  // Both bindings must carry exactly one sample per tile. For example, 1471 starts against 1472
  // ends fails here, before any pairing.
  if (start.size() != tile_count || end.size() != tile_count) {
    return std::unexpected(
        zelvor::Error(fmt::format("benchmark profile bindings have {} start and {} end samples for {} tiles",
                                  start.size(), end.size(), tile_count)));
  }
  std::uint32_t largest = 0;
  // Starts at the top of the range so the first interval becomes the minimum.
  std::uint32_t smallest = UINT32_MAX;
  for (std::size_t i = 0; i < start.size(); ++i) {
    std::uint32_t const interval = end[i] - start[i];
    largest = std::max(largest, interval);
    smallest = std::min(smallest, interval);
  }
  // Fails when there are no tiles at all, or when every interval is zero, because the seconds
  // derived from the largest interval would then be zero.
  if (start.empty() || largest == 0) return std::unexpected(zelvor::Error("benchmark cycle interval is zero"));
  return CycleInterval{largest, smallest};
}

zelvor::Result<void> write_profile(const txu_package::Application& application,
                                   std::span<const std::uint8_t> host_output, std::uint64_t clock_hz,
                                   const std::optional<std::filesystem::path>& path) {
  // Without a path nothing is built, written or printed.
  if (!path) return {};
  // The report is built from the output bytes and the clock; any failure from it is carried up as
  // an error.
  ZELVOR_TRY_ASSIGN(auto report, zelvor::lift(application.profile_report(host_output, clock_hz)));
  // A kill or a full disk during the write leaves the previous profile at `path`, never a cut one.
  auto written = report.write_file(*path);
  if (!written) {
    zelvor::Error error = zelvor::Error::from(written.error());
    // Operating-system failures come from creating, flushing or renaming the file: they name the path.
    if (std::holds_alternative<txu_package::PackageError::Io>(written.error().variant)) {
      // The path is added as context over the I/O error. The message then reads "create <path>"
      // and the original error stays as its cause.
      error = error.context(fmt::format("create {}", path->string()));
    }
    return std::unexpected(std::move(error));
  }
  // The sample count is summed over all tiles for the confirmation line.
  std::size_t samples = 0;
  for (const txu_package::TileProfile& tile : report.tiles) samples += tile.samples.size();
  print_line(fmt::format("profile={} tiles={} samples={}", path->string(), report.tiles.size(), samples));
  return {};
}

zelvor::Result<float> gemm_benchmark_error(std::span<const txu_package::Binding> outputs,
                                           std::span<const std::uint8_t> host_output, float expected) {
  // Finds "output.0" and its byte offset within the host output, where bindings lie end to end.
  ZELVOR_TRY_ASSIGN(auto binding, output_binding(outputs, "output.0"));
  std::uint64_t const size = binding_size(*binding.binding);
  // Each element is two bytes, so an empty or odd-sized binding cannot be a binary16 array.
  if (size == 0 || size % 2 != 0) {
    return std::unexpected(zelvor::Error("benchmark graph output is not a nonempty F16 binding"));
  }
  // Catches offset plus size wrapping past 2^64 before that sum is compared with the buffer
  // length.
  if (binding.offset + size < binding.offset) return std::unexpected(zelvor::Error("benchmark output overflow"));
  if (binding.offset + size > host_output.size()) {
    return std::unexpected(zelvor::Error("benchmark graph output exceeds host output"));
  }
  // maximum tracks the largest absolute error over finite words, until the first non-finite word
  // freezes it.
  float maximum = 0.0F;
  bool non_finite = false;
  // Words are read little-endian every two bytes. For example, words 16, 16.015625 and 16 give a
  // largest error of 0.015625.
  for (std::uint64_t at = binding.offset; at < binding.offset + size; at += 2) {
    float const value = half_to_f32(zelvor::little_endian::load_u16(host_output, static_cast<std::size_t>(at)));
    if (!std::isfinite(value)) {
      // A non-finite word fails the check and is the reported error when it is the first.
      if (!non_finite) maximum = std::fabs(value - expected);
      non_finite = true;
    } else if (!non_finite) {
      maximum = std::max(maximum, std::fabs(value - expected));
    }
  }
  // The tolerance grows with the expected value: 16 allows 16 x 0.002 + 0.01 = 0.042, so an error
  // of 0.015625 passes and 0.0625 fails.
  if (non_finite || maximum > expected * 0.002F + 0.01F) {
    return std::unexpected(
        zelvor::Error(fmt::format("benchmark numerical output differs from {}: maximum absolute error {}",
                                  plain_float(expected), plain_float(maximum))));
  }
  // On success the caller gets the largest error for its result line.
  return maximum;
}

zelvor::Result<void> run_gemm_benchmark(const txu_runtime::Runtime& runtime,
                                        const txu_package::Application& application, std::uint16_t tile_count,
                                        std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                        std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                        const std::optional<std::filesystem::path>& profile, bool profiling) {
  // Shape and clock are checked before anything touches the device.
  ZELVOR_TRY(validate_benchmark_shape(rows, inner, columns));
  ZELVOR_TRY(check_clock(clock_hz));
  // The left operand is looked up among the inputs and the right among the weights; if either is
  // missing, the run stops.
  auto const left = std::ranges::find(application.inputs, "left", &txu_package::Binding::name);
  if (left == application.inputs.end()) return std::unexpected(zelvor::Error("benchmark package has no left binding"));
  auto const right = std::ranges::find(application.weights, "right", &txu_package::Binding::name);
  if (right == application.weights.end()) {
    return std::unexpected(zelvor::Error("benchmark package has no right binding"));
  }
  // Each operand must fit within the input of the host call that carries it, left in "run" and
  // right in "initialize". This check comes before the full-size image is allocated, so a
  // terabyte-sized slice fails here instead.
  ZELVOR_TRY(check_call_input(application, *left, binding_size(*left), "run"));
  ZELVOR_TRY(check_call_input(application, *right, binding_size(*right), "initialize"));
  // Each operand is filled with a single constant binary16 word, so every output element is
  // checked against one value.
  ZELVOR_TRY_ASSIGN(auto input, filled_f16_binding(*left, 0x3C00));
  ZELVOR_TRY_ASSIGN(auto weight, filled_f16_binding(*right, 0x3400));
  // The weight image goes to initialization and the input image to the run; the result is the
  // whole host output.
  ZELVOR_TRY_ASSIGN(auto output, run_initialized_program(runtime, application, weight, input, timeout_seconds));

  // The check value is inner x 0.25; for example, inner 64 gives 16.
  float const expected = static_cast<float>(inner) * 0.25F;
  ZELVOR_TRY_ASSIGN(auto checked, gemm_benchmark_error(application.outputs, output, expected));
  float const maximum = checked;
  // Without profiling, only the shape and the error are printed; no cycles are read and no profile
  // file is written.
  if (!profiling) {
    print_line(
        fmt::format("workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} "
                    "profiling=false maximumAbsoluteError={:.6f}",
                    rows, inner, columns, rows, inner, columns, maximum));
    return {};
  }
  // Timing uses the largest per-tile interval, which is the slowest tile; the smallest interval is
  // printed beside it.
  ZELVOR_TRY_ASSIGN(auto cycles, benchmark_cycles(application.outputs, output, tile_count));
  ZELVOR_TRY(write_profile(application, output, clock_hz, profile));
  // activeTiles counts the distinct tiles holding "output.0", which can be fewer than the
  // executing tiles.
  ZELVOR_TRY_ASSIGN(auto active, binding_tile_count(application.outputs));
  // For example, 10000 cycles at 1.5 GHz last 6.667 us. A 64 x 64 x 64 product is 2 x 64^3 =
  // 524288 flops, giving 0.0786 TFLOPS against a one-tile peak of 0.192, an efficiency of 40.96
  // percent.
  double const seconds = static_cast<double>(cycles.first) / static_cast<double>(clock_hz);
  double const tflops = 2.0 * rows * inner * columns / seconds / 1e12;
  double const peak = tile_count * static_cast<double>(clock_hz) * peak_flops_per_tile_cycle / 1e12;
  print_line(
      fmt::format("workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} activeTiles={} "
                  "executionTiles={} inputBytes={} weightBytes={} cycles={} minimumTileCycles={} "
                  "deviceMicroseconds={:.3f} tflops={:.3f} peakTflops={:.3f} efficiencyPercent={:.2f} "
                  "maximumAbsoluteError={:.6f}",
                  rows, inner, columns, rows, inner, columns, active, tile_count, input.size(), weight.size(),
                  cycles.first, cycles.second, seconds * 1e6, tflops, peak, tflops / peak * 100.0, maximum));
  return {};
}

zelvor::Result<void> run_siglip_mlp_benchmark(const txu_runtime::Runtime& runtime,
                                              const txu_package::Application& application,
                                              const txu_codegen::graph::ComputeGraph& graph,
                                              const txu_codegen::package::CompiledPackage& compiled,
                                              std::uint16_t tile_count, const MlpBenchmarkShape& shape,
                                              const MeasureOptions& measure, zelvor::WorkerPool& pool) {
  std::uint64_t const clock_hz = measure.clock_hz;
  // The shape check only learns whether tokens is zero, as 0 or 1; the full count enters rows
  // below.
  ZELVOR_TRY(
      validate_mlp_benchmark_shape(shape.batch, shape.tokens == 0 ? 0 : 1, shape.dimension, shape.hidden_dimension));
  ZELVOR_TRY(check_clock(clock_hz));
  // The host reference run yields the device output bytes and their largest error. If it fails,
  // the benchmark ends before any figure is printed.
  ZELVOR_TRY_ASSIGN(auto reference, run_reference(runtime, application, graph, compiled.inputs, compiled.outputs,
                                                  compiled.precisions, measure.timeout_seconds, 0.03F, 0.05F, pool));
  auto const& [output, maximum] = reference;
  std::string const workload =
      fmt::format("workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16", shape.batch, shape.tokens,
                  shape.dimension, shape.hidden_dimension, shape.blocks);
  // Without measure.profile, only the reference error is printed and no cycles are read.
  if (!measure.profile) {
    print_line(fmt::format(
        "{} batch={} tokens={} dimension={} hiddenDimension={} blocks={} biases=false "
        "profiling=false maximumAbsoluteError={:.6f}",
        workload, shape.batch, shape.tokens, shape.dimension, shape.hidden_dimension, shape.blocks, maximum));
    return {};
  }
  ZELVOR_TRY_ASSIGN(auto cycles, benchmark_cycles(application.outputs, output, tile_count));
  ZELVOR_TRY(write_profile(application, output, clock_hz, measure.profile_output));
  ZELVOR_TRY_ASSIGN(auto active, binding_tile_count(application.outputs));
  std::uint64_t const rows = std::uint64_t{shape.batch} * shape.tokens;
  double const seconds = static_cast<double>(cycles.first) / static_cast<double>(clock_hz);
  // Counts 4 x rows x dimension x hidden dimension x blocks. That is twice the 2 x m x k x n flops
  // of one rows x dimension by dimension x hidden product, for each block.
  double const tflops =
      4.0 * static_cast<double>(rows) * shape.dimension * shape.hidden_dimension * shape.blocks / seconds / 1e12;
  // The peak counts every execution tile, not only the active ones, so idle tiles lower the
  // efficiency.
  double const peak = tile_count * static_cast<double>(clock_hz) * peak_flops_per_tile_cycle / 1e12;
  // Input and weight bytes are totals over all bindings of each kind, summed with saturation.
  print_line(
      fmt::format("{} batch={} tokens={} rows={} dimension={} hiddenDimension={} blocks={} biases=false "
                  "activeTiles={} executionTiles={} inputBytes={} weightBytes={} cycles={} minimumTileCycles={} "
                  "deviceMicroseconds={:.3f} effectiveGemmTflops={:.3f} peakTflops={:.3f} "
                  "efficiencyPercent={:.2f} maximumAbsoluteError={:.6f}",
                  workload, shape.batch, shape.tokens, rows, shape.dimension, shape.hidden_dimension, shape.blocks,
                  active, tile_count, binding_sizes_total(application.inputs), binding_sizes_total(application.weights),
                  cycles.first, cycles.second, seconds * 1e6, tflops, peak, tflops / peak * 100.0, maximum));
  return {};
}

}  // namespace brakkel
