// A pinned plan family for one GEMM operation of the compute graph, which the planner must retain.
#pragma once

#include <cstdint>
#include <string>

#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/layout/memory_class.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

// Plan choices pinned for one graph GEMM: orientation, partition counts, the output column block,
// the memory class of the weights and both staging choices. The defaulted equality compares every
// field, so a constraint matches a plan family only when all of them agree.
struct GemmPlanConstraint {
  std::uint32_t source_operation = 0;  // number of the graph operation (OperationId)
  GemmOrientation orientation = GemmOrientation::Normal;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;  // partitions of the inner (reduction) dimension
  std::uint16_t result_row_partitions = 0;
  std::uint16_t result_column_partitions = 0;
  std::uint32_t output_column_block = 0;
  layout::MemoryClass weight_memory_class = layout::MemoryClass::Txu21Standard;
  ReductionStaging reduction_staging = ReductionStaging::Complete;
  LocalOperandStaging local_weight_staging = LocalOperandStaging::Direct;

  bool operator==(const GemmPlanConstraint&) const = default;
};

// Prints every field in declaration order, each through its own debug_format overload; the three
// enums use the name printers of gemm_choices.hpp, so each appears as its enumerator name.
inline void debug_format(std::string& out, const GemmPlanConstraint& constraint) {
  zelvor::DebugStruct(out, "GemmPlanConstraint")
      .field("source_operation", constraint.source_operation)
      .field("orientation", constraint.orientation)
      .field("row_partitions", constraint.row_partitions)
      .field("column_partitions", constraint.column_partitions)
      .field("inner_partitions", constraint.inner_partitions)
      .field("result_row_partitions", constraint.result_row_partitions)
      .field("result_column_partitions", constraint.result_column_partitions)
      .field("output_column_block", constraint.output_column_block)
      .field("weight_memory_class", constraint.weight_memory_class)
      .field("reduction_staging", constraint.reduction_staging)
      .field("local_weight_staging", constraint.local_weight_staging)
      .finish();
}

}  // namespace txu_codegen::mid
