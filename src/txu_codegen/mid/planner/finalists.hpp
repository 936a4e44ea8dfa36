// The end of planning: unclaimed deferred outputs get their unfused costs back, and the best
// branches become finalist mid-level programs, each reported by an INFO and a DEBUG event.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::planner {

// Gives every operator whose deferred output nothing claims its unfused cost pair and removes the
// deferred output; true when something changed. Claims are taken before any change.
bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);

// What every finalist of one planning call shares.
struct FinalistContext {
  const graph::ComputeGraph& graph;
  std::vector<MidValueId> input_values;  // the inputs' values, in input order
  const PipelineConfig& config;
  std::vector<MidInput> inputs;
};

// The finalist program of a branch: the graph outputs looked up, the estimate block from the
// branch's estimate (or operation sums and a region estimate), the events, parameter tiles.
std::expected<MidProgram, LoweringError> build_finalist(std::size_t index, BeamBranch branch,
                                                        const FinalistContext& context);

}  // namespace txu_codegen::mid::planner
