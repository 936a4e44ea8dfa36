// The graph values an operation reads: its inputs and, for a repeat, every entry of its sequences.
#pragma once

#include <vector>

#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"

namespace txu_codegen::mid::planner {

// The operation's inputs followed, for a repeat, by the entries of each of its value sequences in
// order; a value read twice appears twice.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation, const graph::ComputeGraph& graph);

}  // namespace txu_codegen::mid::planner
