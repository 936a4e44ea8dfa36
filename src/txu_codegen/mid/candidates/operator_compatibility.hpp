// The compatibility class of an operator plan: plans are compared for dominance only within one
// class. Also the family key that retention keeps one representative of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_axis.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/planner/plan_metrics.hpp"

namespace txu_codegen::mid::candidates {

// What the class keeps of one input requirement.
struct InputCompatibility {
  layout::Precision precision;
  planner::ElementOrderCompatibility order;
  layout::MemoryClass memory_class = layout::MemoryClass::Txu21Standard;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;

  friend bool operator==(const InputCompatibility&, const InputCompatibility&) = default;
};

// One axis tiling of the output layout: its axis, padding-group count and shard padding multiple.
struct OutputAxisCompatibility {
  layout::TensorAxis axis;
  std::uint16_t padding_groups = 1;
  std::uint32_t shard_padding_multiple = 1;

  friend bool operator==(const OutputAxisCompatibility&, const OutputAxisCompatibility&) = default;
};

struct OutputCompatibility {
  layout::Precision precision;
  planner::ElementOrderCompatibility order;
  layout::MemoryClass memory_class = layout::MemoryClass::Txu21Standard;
  std::vector<OutputAxisCompatibility> axes;

  friend bool operator==(const OutputCompatibility&, const OutputCompatibility&) = default;
};

struct OperatorCompatibility {
  std::optional<GemmOrientation> orientation;                          // BlockedGemm only
  std::optional<ReductionStaging> reduction_staging;                   // ParallelReduction only
  std::optional<std::uint16_t> inner_partitions;                       // BlockedGemm: 1 for OutputStationary
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_grid;  // ParallelReduction only
  std::vector<InputCompatibility> inputs;
  OutputCompatibility output;

  friend bool operator==(const OperatorCompatibility&, const OperatorCompatibility&) = default;
};

// The class without the reduction staging and the inputs: plans of one family differ only there.
struct PlanFamily {
  std::optional<GemmOrientation> orientation;
  std::optional<std::uint16_t> inner_partitions;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_grid;
  OutputCompatibility output;

  friend bool operator==(const PlanFamily&, const PlanFamily&) = default;
};

OperatorCompatibility operator_candidate_compatibility(const operators::OperatorPlan& plan);

PlanFamily plan_family(const OperatorCompatibility& compatibility);

void debug_format(std::string& out, const InputCompatibility& input);
void debug_format(std::string& out, const OutputAxisCompatibility& axis);
void debug_format(std::string& out, const OutputCompatibility& output);
void debug_format(std::string& out, const OperatorCompatibility& compatibility);

}  // namespace txu_codegen::mid::candidates
