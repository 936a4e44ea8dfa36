// The option groups taken from the parsed command line.
#include "brakkel/option_groups.hpp"

namespace brakkel {

// Copies the four fields that open and wait on the device.
DeviceOptions device_options(const Arguments& arguments) {
  return DeviceOptions{.configuration = arguments.configuration,
                       .device = arguments.device,
                       .device_lock = arguments.device_lock,
                       .timeout_seconds = arguments.timeout_seconds};
}

// --timeout-seconds goes into both this group and DeviceOptions. Profiling is on unless
// --no-profile was given.
MeasureOptions measure_options(const Arguments& arguments) {
  return MeasureOptions{.clock_hz = arguments.clock_hz,
                        .timeout_seconds = arguments.timeout_seconds,
                        .profile_output = arguments.profile_output,
                        .profile = !arguments.no_profile};
}

// The MLP hidden dimension is left out of this group and is read elsewhere as a run setting.
ShapeOptions shape_options(const Arguments& arguments) {
  return ShapeOptions{.mlp_batch = arguments.mlp_batch,
                      .mlp_tokens = arguments.mlp_tokens,
                      .mlp_dim = arguments.mlp_dim,
                      .mlp_blocks = arguments.mlp_blocks,
                      .benchmark_rows = arguments.benchmark_rows,
                      .benchmark_inner = arguments.benchmark_inner,
                      .benchmark_columns = arguments.benchmark_columns,
                      .attention_batch = arguments.attention_batch,
                      .attention_heads = arguments.attention_heads};
}

// The tolerances and the sample limit are copied even when the diagnostic run is off.
DiagnosticRunOptions diagnostic_run_options(const Arguments& arguments) {
  return DiagnosticRunOptions{.enabled = arguments.diagnostic_run,
                              .samples = arguments.diagnostic_samples,
                              .atol = arguments.diagnostic_atol,
                              .rtol = arguments.diagnostic_rtol};
}

// Profiling is derived from --no-profile here as well, so the compiler and the measurement agree
// on it.
CompilerOptions compiler_options(const Arguments& arguments) {
  return CompilerOptions{.exchange_schedule_finalists = arguments.exchange_schedule_finalists,
                         .attention_strategy = arguments.attention_strategy,
                         .gemm_plan_constraint = arguments.gemm_plan_constraint,
                         .tile_memory_budget_kib = arguments.tile_memory_budget_kib,
                         .exchange_diagnostics = arguments.exchange_diagnostics,
                         .stream_conversions = arguments.stream_conversions,
                         .materialize_conversions = arguments.materialize_conversions,
                         .profile = !arguments.no_profile};
}

// Builds the nested groups with the same functions that build them separately, so each copy holds
// the same values.
RunnerOptions runner_options(const Arguments& arguments) {
  return RunnerOptions{.workload = arguments.workload,
                       .diagnostic = diagnostic_run_options(arguments),
                       .shapes = shape_options(arguments),
                       .measure = measure_options(arguments)};
}

}  // namespace brakkel
