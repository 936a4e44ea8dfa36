// Operator primitive lowering: kernel operand windows.
#include <vector>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"

namespace txu_codegen::low::expand {

std::expected<graph::ShardView, ExpansionError> TileGraphBuilder::window(
    graph::BlockValueId block, const mid::primitive::OperandWindow& operand_window) const {
  std::vector<ViewConstraint> constraints;
  constraints.reserve(operand_window.restrictions.size());
  for (const auto& axis : operand_window.restrictions) constraints.push_back({axis.axis, axis.start, axis.end});
  return narrow_view(block, constraints);
}

}  // namespace txu_codegen::low::expand
