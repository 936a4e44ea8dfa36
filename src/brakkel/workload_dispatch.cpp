// Workload dispatch.
#include "brakkel/workload_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "brakkel/attention.hpp"
#include "brakkel/benchmarks.hpp"
#include "brakkel/diagnostic/checkpoint_run.hpp"
#include "brakkel/numerical_checks.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
// When --diagnostic-run is on, the checkpoint run replaces the workload's runner and the switch
// below is never reached. Otherwise exactly one case runs, and most runners get the same timeout
// in seconds and the worker pool.
zelvor::Result<void> dispatch_workload(const RunnerOptions& options, const RunSettings& settings, const RoadState& road,
                                       const txu_runtime::Runtime& runtime, const txu_package::Application& application,
                                       zelvor::WorkerPool& pool) {
  MeasureOptions const& measure = options.measure;
  ShapeOptions const& shapes = options.shapes;
  std::uint64_t const timeout = measure.timeout_seconds;
  if (options.diagnostic.enabled) {
    // The parser never lets --diagnostic-run meet --reuse-package, so the diagnostic package exists.
    const txu_codegen::package::DiagnosticPackage& package = *road.diagnostic;
    diagnostic::CheckpointPackage const checkpoints{.application = application,
                                                    .inputs = package.inputs,
                                                    .precisions = package.precisions,
                                                    .checkpoints = package.checkpoints};
    // The unsigned timeout is clamped to the largest int64 before it becomes signed seconds, so a
    // huge timeout cannot wrap to a negative duration.
    auto const seconds = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, std::numeric_limits<std::int64_t>::max())));
    return diagnostic::run(runtime, road.graph, checkpoints, options.diagnostic.samples, seconds,
                           options.diagnostic.atol, options.diagnostic.rtol, description_shard_elements, pool);
  }
  switch (options.workload) {
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
      // The option checks refuse --reuse-package for the smoke workloads, so a compiled package exists.
      return run_gemm(runtime, application, road.compiled->inputs, road.compiled->outputs, timeout, pool);
    case Workload::MlpSmoke: {
      // A failed reference run returns its error through the macro, and nothing is printed. On
      // success the line reports tile count * 64 checks (64 tiles give 4096) and result.second
      // printed with six decimals.
      ZELVOR_TRY_ASSIGN(auto result,
                        run_reference(runtime, application, road.graph, road.compiled->inputs, road.compiled->outputs,
                                      road.compiled->precisions, timeout, 0.02F, 0.0F, pool));
      std::fputs(fmt::format("mlpNumericalChecks={} maximumAbsoluteError={:.6f} numericalTest=PASS\n",
                             std::uint64_t{settings.tile_count} * 64, result.second)
                     .c_str(),
                 stdout);
      // Flushed at once, so the result line is already written out if a later step ends the
      // process abnormally.
      std::fflush(stdout);
      return {};
    }
    case Workload::AttentionSmoke:
      return run_attention_smoke(runtime, application, measure.clock_hz, timeout, measure.profile_output);
    case Workload::GemmBenchmark:
      return run_gemm_benchmark(runtime, application, settings.tile_count, shapes.benchmark_rows,
                                shapes.benchmark_inner, shapes.benchmark_columns, measure.clock_hz, timeout,
                                measure.profile_output, measure.profile);
    case Workload::SiglipMlpBenchmark:
      // Unlike the smoke cases, this benchmark can be reached under --reuse-package. A missing
      // compiled package is therefore reported as an error here rather than dereferenced.
      if (!road.compiled) {
        return std::unexpected(
            zelvor::Error("large MLP numerical validation requires rebuilding the package without --reuse-package"));
      }
      return run_siglip_mlp_benchmark(runtime, application, road.graph, *road.compiled, settings.tile_count,
                                      MlpBenchmarkShape{.batch = shapes.mlp_batch,
                                                        .tokens = shapes.mlp_tokens,
                                                        .dimension = shapes.mlp_dim,
                                                        .hidden_dimension = settings.mlp_hidden_dimension,
                                                        .blocks = shapes.mlp_blocks},
                                      measure, pool);
    case Workload::SiglipAttentionBenchmark:
      // Without a compiled package this runner still runs, and it gets an empty span of input
      // descriptions.
      return run_projected_attention_benchmark(
          runtime, application,
          road.compiled ? std::span<const txu_codegen::package::DiagnosticTensor>(road.compiled->inputs)
                        : std::span<const txu_codegen::package::DiagnosticTensor>(),
          shapes.attention_batch, shapes.attention_heads, measure.clock_hz, timeout, measure.profile_output, pool);
    // These workloads build an empty graph and have no runner here, so they return success without
    // doing anything.
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      break;
  }
  return {};
}

}  // namespace brakkel
