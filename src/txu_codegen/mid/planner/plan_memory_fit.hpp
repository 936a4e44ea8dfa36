// Whether one operator plan's operands and result fit a tile: the largest interleaved shard within
// the interleaved window, and the largest interleaved and standard shards plus the package support
// reservation within the tile memory budget.
#pragma once

#include <span>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"

namespace txu_codegen::mid::planner {

bool plan_fits_operator_memory(const operators::OperatorPlan& plan, std::span<const layout::TensorType> input_types,
                               const graph::TensorShape& output_shape, const PipelineConfig& config);

}  // namespace txu_codegen::mid::planner
