// What a result's consumers ask of its layout: the column grouping a single head-split consumer
// implies, and the attention layouts of flash attentions that read the result.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"

namespace txu_codegen::mid::candidates {

// (16, f) when the operation's result is used once, by a later view that moves a factor f of the
// result's last axis to axis 0; nothing otherwise.
std::optional<ColumnGrouping> grouped_output_layout(std::span<const graph::Operation> operations, std::size_t index,
                                                    const graph::Operation& operation,
                                                    const graph::TensorShape& result_shape,
                                                    const std::map<graph::ValueId, std::size_t>& use_counts);

// The query, key and value layouts of the later flash attentions that read `result`, in order of
// first appearance, without repeats.
std::vector<layout::Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, std::size_t index,
                                                    graph::ValueId result, const graph::TensorShape& result_shape,
                                                    const PipelineConfig& config);

}  // namespace txu_codegen::mid::candidates
