// The compiler settings: operator catalogue, GEMM plan constraints, input formats, beam width,
// finalists, tile-memory limits, tile count and switches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/mid/catalogue/operator_candidate.hpp"
#include "txu_codegen/mid/gemm_plan_constraint.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid {

// How planned format conversions are materialized.
enum class ConversionMode : std::uint8_t { Materialize = 0, Default = 1, Stream = 2 };

// Which attention plans the planner may use: both, only blocked (flash) ones, or only materialized
// ones.
enum class AttentionStrategy : std::uint8_t { Auto = 0, Flash = 1, Materialized = 2 };

void debug_format(std::string& out, ConversionMode mode);
void debug_format(std::string& out, AttentionStrategy strategy);

struct PipelineConfig {
  static constexpr std::uint64_t kDefaultBeamWidth = 64;
  static constexpr std::uint64_t kDefaultPackageSupportReservation = 49'152;
  static constexpr std::uint64_t kDefaultTileMemoryBudget = 586'960;

  std::vector<catalogue::OperatorCandidate> candidates;          // the catalogue the planner starts from
  std::vector<GemmPlanConstraint> gemm_plan_constraints;         // at most one per source operation
  std::map<graph::ValueId, layout::TensorFormat> input_formats;  // inputs whose format the caller fixes
  std::map<graph::ValueId, layout::Precision> automatic_inputs;  // inputs whose layout the planner chooses
  std::uint64_t beam_width = kDefaultBeamWidth;                  // the planner uses max(beam_width, 1)
  std::uint64_t exchange_schedule_finalists = 1;                 // planned finalists handed on
  std::uint64_t package_support_reservation = kDefaultPackageSupportReservation;  // standard bytes per tile
  std::uint64_t tile_memory_budget = kDefaultTileMemoryBudget;  // per tile; the planner uses min(budget, default)
  std::uint16_t tile_count = 0;
  bool shape_aware_candidates = true;   // extend the default catalogue with shape-derived tile counts
  bool profiling = false;               // instrument the package with cycle profiling
  bool diagnostic_checkpoints = false;  // a diagnostic checkpoint after each operator
  bool exchange_diagnostics = false;
  ConversionMode conversion_mode = ConversionMode::Default;
  AttentionStrategy attention_strategy = AttentionStrategy::Auto;

  // The defaults for a tile count, with the default operator catalogue of that count.
  explicit PipelineConfig(std::uint16_t tile_count);

  // Fixes the format of an input (and drops its automatic precision).
  PipelineConfig with_input(graph::ValueId value, layout::TensorFormat format) &&;
  PipelineConfig with_input(graph::ValueId value, layout::TensorFormat format) const&;
  // Gives an input a precision and leaves its layout to the planner (and drops its fixed format).
  PipelineConfig with_automatic_input(graph::ValueId value, layout::Precision precision) &&;
  PipelineConfig with_automatic_input(graph::ValueId value, layout::Precision precision) const&;
  // Replaces every constraint of the same source operation; the new one goes last.
  PipelineConfig with_gemm_plan_constraint(GemmPlanConstraint constraint) &&;
  PipelineConfig with_gemm_plan_constraint(GemmPlanConstraint constraint) const&;
  // Stores max(count, 1).
  PipelineConfig with_exchange_schedule_finalists(std::uint64_t count) &&;
  PipelineConfig with_exchange_schedule_finalists(std::uint64_t count) const&;

  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

}  // namespace txu_codegen::mid
