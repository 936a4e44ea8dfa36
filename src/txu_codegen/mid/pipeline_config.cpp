// Defaults and builders of the pipeline configuration.
#include "txu_codegen/mid/pipeline_config.hpp"

#include <algorithm>
#include <utility>

#include "txu_codegen/mid/catalogue/catalogue.hpp"

namespace txu_codegen::mid {

// Appends the enumerator's name to `out`; a value outside the three listed cases appends nothing.
void debug_format(std::string& out, ConversionMode mode) {
  switch (mode) {
    case ConversionMode::Materialize:
      out += "Materialize";
      return;
    case ConversionMode::Default:
      out += "Default";
      return;
    case ConversionMode::Stream:
      out += "Stream";
      return;
  }
}

void debug_format(std::string& out, AttentionStrategy strategy) {
  switch (strategy) {
    case AttentionStrategy::Auto:
      out += "Auto";
      return;
    case AttentionStrategy::Flash:
      out += "Flash";
      return;
    case AttentionStrategy::Materialized:
      out += "Materialized";
      return;
  }
}

// Only the catalogue and tile count depend on the argument, and every other field keeps its
// in-class default.
PipelineConfig::PipelineConfig(std::uint16_t tiles)
    : candidates(catalogue::default_operator_candidates(tiles)), tile_count(tiles) {}

PipelineConfig PipelineConfig::with_input(graph::ValueId value, layout::TensorFormat format) && {
  // A later call for the same value replaces the earlier format. Erasing the automatic entry keeps
  // a value in at most one of the two maps when set through these builders.
  input_formats.insert_or_assign(value, std::move(format));
  automatic_inputs.erase(value);
  return std::move(*this);
}

// The const& overloads copy `*this` and forward to the && overload on the copy, so the original is
// left unchanged.
PipelineConfig PipelineConfig::with_input(graph::ValueId value, layout::TensorFormat format) const& {
  return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, layout::Precision precision) && {
  input_formats.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, layout::Precision precision) const& {
  return PipelineConfig(*this).with_automatic_input(value, precision);
}

PipelineConfig PipelineConfig::with_gemm_plan_constraint(GemmPlanConstraint constraint) && {
  // Removing every constraint with the same source operation before appending keeps at most one
  // per operation, with the newest one last.
  std::erase_if(gemm_plan_constraints, [&](const GemmPlanConstraint& existing) {
    return existing.source_operation == constraint.source_operation;
  });
  gemm_plan_constraints.push_back(constraint);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_gemm_plan_constraint(GemmPlanConstraint constraint) const& {
  return PipelineConfig(*this).with_gemm_plan_constraint(constraint);
}

PipelineConfig PipelineConfig::with_exchange_schedule_finalists(std::uint64_t count) && {
  // A count of 0 is stored as 1.
  exchange_schedule_finalists = std::max<std::uint64_t>(count, 1);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_exchange_schedule_finalists(std::uint64_t count) const& {
  return PipelineConfig(*this).with_exchange_schedule_finalists(count);
}

}  // namespace txu_codegen::mid
