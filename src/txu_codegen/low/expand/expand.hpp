// The tile-graph expansion: a planned, resolved mid-level program becomes a shared tile graph.
#pragma once

#include <expected>
#include <memory>

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::low::expand {

// Creates the shards of every used value, lowers the operations in order, assembles the graph,
// merges adjacent local copies and checks the result by estimating its cycles once.
std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles(const mid::MidProgram& program);

// The provenance of operation-level work: the source operation, the first result, and the reason
// of the operation's kind.
graph::WorkProvenance operation_provenance(const mid::MidOperation& operation);

}  // namespace txu_codegen::low::expand
