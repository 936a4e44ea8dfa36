// The values read by an operation, repeats' sequence entries included.
#include "txu_codegen/mid/planner/operation_graph_inputs.hpp"

#include <cassert>

namespace txu_codegen::mid::planner {

std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> values = operation.inputs;
  if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind)) {
    for (const graph::ValueSequenceId sequence : repeat->sequences) {
      // Sequence ids are dense: the id is the position in the graph's list.
      assert(sequence.index < graph.value_sequences().size());
      const auto& entries = graph.value_sequences()[sequence.index].entries;
      values.insert(values.end(), entries.begin(), entries.end());
    }
  }
  return values;
}

}  // namespace txu_codegen::mid::planner
