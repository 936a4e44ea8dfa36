// Compatibility classes and families of operator plans.
#include "txu_codegen/mid/candidates/operator_compatibility.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::candidates {

using operators::OperatorDispatch;

// Only blocked-GEMM dispatches fill orientation and inner_partitions. An output-stationary GEMM
// gets 1 and no grid or staging, and a parallel reduction overwrites these fields with its own
// values. Other dispatches leave all four empty, so they compare equal on those fields.
OperatorCompatibility operator_candidate_compatibility(const operators::OperatorPlan& plan) {
  OperatorCompatibility compatibility;
  if (const auto* gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
    compatibility.orientation = gemm->orientation;
    compatibility.inner_partitions = 1;
    if (const auto* reduction = gemm->distribution.get_if<operators::GemmDistribution::ParallelReduction>()) {
      compatibility.reduction_staging = reduction->reduction_staging;
      compatibility.inner_partitions = reduction->inner_partitions;
      compatibility.result_grid = std::pair(reduction->result_row_partitions, reduction->result_column_partitions);
    }
  }
  // One entry per input, in requirement order, so plans with different input counts or input
  // orders never share a class.
  compatibility.inputs.reserve(plan.requirements.inputs.size());
  for (const operators::OperandRequirement& input : plan.requirements.inputs) {
    compatibility.inputs.push_back(InputCompatibility{input.format.precision,
                                                      planner::ElementOrderCompatibility::of(input.format.layout.order),
                                                      input.format.layout.memory_class, input.local_staging});
  }
  const layout::TensorFormat& output = plan.requirements.output.format;
  compatibility.output.precision = output.precision;
  compatibility.output.order = planner::ElementOrderCompatibility::of(output.layout.order);
  compatibility.output.memory_class = output.layout.memory_class;
  // Only the axis, padding-group count and shard padding multiple of each output tiling enter the
  // class, in the layout's order. Block sizes and partition counts do not, so plans that differ
  // only there fall into one class.
  for (const layout::AxisTiling& axis : output.layout.tiling.axes) {
    compatibility.output.axes.push_back(
        OutputAxisCompatibility{axis.axis, axis.padding_groups, axis.shard_padding_multiple});
  }
  return compatibility;
}

// Two plans that differ only in reduction staging or input requirements get equal families, for
// example the Complete and Streamed variants of one grid.
PlanFamily plan_family(const OperatorCompatibility& compatibility) {
  return PlanFamily{compatibility.orientation, compatibility.inner_partitions, compatibility.result_grid,
                    compatibility.output};
}

// The tuple formats print fields by position without names; only OperatorCompatibility is printed
// with field names.
void debug_format(std::string& out, const InputCompatibility& input) {
  zelvor::debug_tuple(out, "", input.precision, input.order, input.memory_class, input.local_staging);
}

void debug_format(std::string& out, const OutputAxisCompatibility& axis) {
  zelvor::debug_tuple(out, "", axis.axis, axis.padding_groups, axis.shard_padding_multiple);
}

void debug_format(std::string& out, const OutputCompatibility& output) {
  zelvor::debug_tuple(out, "", output.precision, output.order, output.memory_class, output.axes);
}

void debug_format(std::string& out, const OperatorCompatibility& compatibility) {
  zelvor::DebugStruct(out, "OperatorCompatibility")
      .field("orientation", compatibility.orientation)
      .field("reduction_staging", compatibility.reduction_staging)
      .field("inner_partitions", compatibility.inner_partitions)
      .field("result_grid", compatibility.result_grid)
      .field("inputs", compatibility.inputs)
      .field("output", compatibility.output)
      .finish();
}

}  // namespace txu_codegen::mid::candidates
