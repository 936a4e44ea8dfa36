// Tensor descriptions from the final tile graph, placement and topology.
#include "txu_codegen/package/diagnostic_tensor.hpp"

#include <algorithm>

namespace txu_codegen::package {

// Fills source, shape and precision from the mid-level value, then adds one shard per listed block
// in block-list order; the first unplaced block or out-of-range tile ends the call with an error.
std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const low::PlacedAddresses& addresses,
                                                                     const txu_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> binding) {
  const low::graph::TileGraph& graph = *program.graph;
  // value.index indexes mid_values directly; an index past the end is an error, not an empty
  // tensor.
  if (value.index >= graph.mid_values.size()) return std::unexpected(invalid("diagnostic mid-level value is missing"));
  const mid::MidValue& mid_value = graph.mid_values[value.index];
  DiagnosticTensor tensor{
      std::move(binding), mid_value.source, mid_value.tensor_type.shape, mid_value.tensor_type.format.precision, {}};

  auto const entry = std::ranges::find(graph.value_blocks, value, &low::graph::ValueBlocks::value);
  // A value without a value_blocks entry is returned with no shards.
  if (entry == graph.value_blocks.end()) return tensor;
  const auto& physical = topology.physical_ids();
  for (low::graph::BlockValueId const id : entry->blocks) {
    // Block ids beyond the tile graph are skipped, not reported.
    if (id.index >= graph.values.size()) continue;
    const low::graph::BlockValue& block = graph.values[id.index];
    // View aliases contribute no shard of their own.
    if (block.origin.kind == low::graph::BlockOrigin::Kind::ViewAlias) continue;
    auto const address = addresses.find(id);
    if (address == addresses.end()) return std::unexpected(invalid("diagnostic shard placement is missing"));
    // block.tile is logical and indexes the topology's physical id table, so a tile past that
    // table becomes an exchange Tile error.
    if (block.tile >= physical.size()) {
      return std::unexpected(txu_exchange::ExchangeError(txu_exchange::ExchangeError::Tile{block.tile}));
    }
    tensor.shards.push_back(DiagnosticShard{block.tensor, block.extents, block.origin, id, block.tile, address->second,
                                            physical[block.tile]});
  }
  return tensor;
}

}  // namespace txu_codegen::package
