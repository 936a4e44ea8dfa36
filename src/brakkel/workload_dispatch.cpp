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
zelvor::Result<void> dispatch_workload(const Arguments& arguments, const RunSettings& settings, const RoadState& road,
                                       const txu_runtime::Runtime& runtime,
                                       const txu_package::Application& application) {
  std::uint64_t const timeout = arguments.timeout_seconds;
  if (arguments.diagnostic_run) {
    // The parser never lets --diagnostic-run meet --reuse-package, so the diagnostic package exists.
    const txu_codegen::package::DiagnosticPackage& package = *road.diagnostic;
    diagnostic::CheckpointPackage const checkpoints{.application = application,
                                                    .inputs = package.inputs,
                                                    .precisions = package.precisions,
                                                    .checkpoints = package.checkpoints};
    auto const seconds = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, std::numeric_limits<std::int64_t>::max())));
    return diagnostic::run(runtime, road.graph, checkpoints, arguments.diagnostic_samples, seconds,
                           arguments.diagnostic_atol, arguments.diagnostic_rtol, description_shard_elements);
  }
  switch (arguments.workload) {
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
      // The option checks refuse --reuse-package for the smoke workloads, so a compiled package exists.
      return run_gemm(runtime, application, road.compiled->inputs, road.compiled->outputs, timeout);
    case Workload::MlpSmoke: {
      ZELVOR_TRY_ASSIGN(auto result,
                        run_reference(runtime, application, road.graph, road.compiled->inputs, road.compiled->outputs,
                                      road.compiled->precisions, timeout, 0.02F, 0.0F));
      std::fputs(fmt::format("mlpNumericalChecks={} maximumAbsoluteError={:.6f} numericalTest=PASS\n",
                             std::uint64_t{settings.tile_count} * 64, result.second)
                     .c_str(),
                 stdout);
      std::fflush(stdout);
      return {};
    }
    case Workload::AttentionSmoke:
      return run_attention_smoke(runtime, application, arguments.clock_hz, timeout, arguments.profile_output);
    case Workload::GemmBenchmark:
      return run_gemm_benchmark(runtime, application, settings.tile_count, arguments.benchmark_rows,
                                arguments.benchmark_inner, arguments.benchmark_columns, arguments.clock_hz, timeout,
                                arguments.profile_output, !arguments.no_profile);
    case Workload::SiglipMlpBenchmark:
      if (!road.compiled) {
        return std::unexpected(
            zelvor::Error("large MLP numerical validation requires rebuilding the package without --reuse-package"));
      }
      return run_siglip_mlp_benchmark(runtime, application, road.graph, road.compiled->inputs, road.compiled->outputs,
                                      road.compiled->precisions, settings.tile_count,
                                      MlpBenchmarkShape{.batch = arguments.mlp_batch,
                                                        .tokens = arguments.mlp_tokens,
                                                        .dimension = arguments.mlp_dim,
                                                        .hidden_dimension = settings.mlp_hidden_dimension,
                                                        .blocks = arguments.mlp_blocks},
                                      arguments.clock_hz, timeout, arguments.profile_output, !arguments.no_profile);
    case Workload::SiglipAttentionBenchmark:
      return run_projected_attention_benchmark(
          runtime, application,
          road.compiled ? std::span<const txu_codegen::package::DiagnosticTensor>(road.compiled->inputs)
                        : std::span<const txu_codegen::package::DiagnosticTensor>(),
          arguments.attention_batch, arguments.attention_heads, arguments.clock_hz, timeout, arguments.profile_output);
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      break;
  }
  return {};
}

}  // namespace brakkel
