// The groups of options that the roads and the workload runners read, each taken from the parsed
// command line by the road that starts them: a step receives the groups it uses, not the whole
// record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brakkel/arguments.hpp"
#include "txu_codegen/mid/gemm_plan_constraint.hpp"

namespace brakkel {

// The device a road opens and how long it waits on it: --configuration, --device, --device-lock
// and --timeout-seconds.
struct DeviceOptions {
  std::filesystem::path configuration;
  std::string device;
  std::optional<std::filesystem::path> device_lock;
  std::uint64_t timeout_seconds = 0;
};

// How a runner measures its run: --clock-hz, --timeout-seconds, --profile-output and profiling
// on unless --no-profile.
struct MeasureOptions {
  std::uint64_t clock_hz = 0;
  std::uint64_t timeout_seconds = 0;
  std::optional<std::filesystem::path> profile_output;
  bool profile = true;
};

// The workload shapes as given: --mlp-*, --benchmark-* and --attention-batch/-heads (the MLP
// hidden dimension is a run setting).
struct ShapeOptions {
  std::uint32_t mlp_batch = 0;
  std::uint32_t mlp_tokens = 0;
  std::uint32_t mlp_dim = 0;
  std::uint32_t mlp_blocks = 0;
  std::uint32_t benchmark_rows = 0;
  std::uint32_t benchmark_inner = 0;
  std::uint32_t benchmark_columns = 0;
  std::uint32_t attention_batch = 0;
  std::uint32_t attention_heads = 0;
};

// --diagnostic-run with its sample limit and tolerances.
struct DiagnosticRunOptions {
  bool enabled = false;
  std::uint64_t samples = 0;
  float atol = 0.0F;
  float rtol = 0.0F;
};

// The options that steer the compiler: --exchange-schedule-finalists, --attention-strategy,
// --gemm-plan-constraint, --tile-memory-budget-kib, --exchange-diagnostics, the conversion
// switches and profiling on unless --no-profile.
struct CompilerOptions {
  std::uint64_t exchange_schedule_finalists = 0;
  AttentionMode attention_strategy = AttentionMode::Auto;
  std::vector<txu_codegen::mid::GemmPlanConstraint> gemm_plan_constraint;
  std::optional<std::uint64_t> tile_memory_budget_kib;
  bool exchange_diagnostics = false;
  bool stream_conversions = false;
  bool materialize_conversions = false;
  bool profile = true;
};

// What the workload dispatch reads: the workload, the diagnostic run, the shapes and the
// measurement.
struct RunnerOptions {
  Workload workload = Workload::Diagnostic;
  DiagnosticRunOptions diagnostic;
  ShapeOptions shapes;
  MeasureOptions measure;
};

DeviceOptions device_options(const Arguments& arguments);
MeasureOptions measure_options(const Arguments& arguments);
ShapeOptions shape_options(const Arguments& arguments);
DiagnosticRunOptions diagnostic_run_options(const Arguments& arguments);
CompilerOptions compiler_options(const Arguments& arguments);
RunnerOptions runner_options(const Arguments& arguments);

}  // namespace brakkel
