// Debug forms of the tile graph's input and output records.
#include "txu_codegen/low/graph/tile_graph.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

void debug_format(std::string& out, const ProgramInput& input) {
  zelvor::DebugStruct(out, "ProgramInput")
      .field("name", input.name)
      .field("blocks", input.blocks)
      .field("value", input.value)
      .field("kind", input.kind)
      .finish();
}

void debug_format(std::string& out, const ValueBlocks& blocks) {
  zelvor::DebugStruct(out, "ValueBlocks").field("blocks", blocks.blocks).field("value", blocks.value).finish();
}

}  // namespace txu_codegen::low::graph
