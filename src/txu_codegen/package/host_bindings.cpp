// Host bindings (with the profile outputs of a profiled package), input descriptions and value
// precisions of a compiled package.
#include "txu_codegen/package/host_bindings.hpp"

#include <fmt/core.h>

#include "txu_codegen/package/cycle_profile.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

// Multiplies each extent's physical_end - start, which counts up to physical_end rather than the
// logical end, then multiplies by the element size. Returns nullopt on 64-bit overflow. For
// example, one extent 0..8 with 4-byte elements gives 32.
std::optional<std::uint64_t> stored_bytes(const low::graph::BlockValue& block) {
  std::uint64_t elements = 1;
  for (const mid::layout::ShardExtent& extent : block.extents) {
    std::uint32_t const length = extent.physical_end - extent.start;
    // A zero length skips the division guard, and the product becomes 0.
    if (length != 0 && elements > UINT64_MAX / length) return std::nullopt;
    elements *= length;
  }
  std::uint64_t const element_size = block.tensor.format.precision.element_size();
  if (elements > UINT64_MAX / element_size) return std::nullopt;
  return elements * element_size;
}

// Input kind that marks a parameter; any other kind is a host input.
constexpr std::uint8_t parameter_kind = 1;

// The bindings of the program inputs that are parameters, or of those that are host inputs.
std::expected<std::vector<txu_package::Binding>, PackageBuildError> collect_inputs(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles, bool parameters) {
  std::vector<txu_package::Binding> bindings;
  for (const low::graph::ProgramInput& input : program.graph->inputs) {
    // Keeps kind 1 when parameters is true and every other kind when it is false, in program input
    // order.
    if ((input.kind == parameter_kind) != parameters) continue;
    ZELVOR_TRY_ASSIGN(auto made, binding(program, addresses, physical_tiles, input.name, input.blocks));
    bindings.push_back(std::move(made));
  }
  return bindings;
}

}  // namespace

// Shape and precision come from the first block. Each block becomes a slice with its physical
// tile, placed address, running offset and byte size, packed back to back in block order.
std::expected<txu_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const low::PlacedAddresses& addresses,
                                                               std::span<const std::uint16_t> physical_tiles,
                                                               std::string name,
                                                               std::span<const low::graph::BlockValueId> blocks) {
  const low::graph::TileGraph& graph = *program.graph;
  // The first block must exist and lie in the graph, since it supplies the precision and shape.
  if (blocks.empty() || blocks.front().index >= graph.values.size()) {
    return std::unexpected(invalid("binding has no shards"));
  }
  const low::graph::BlockValue& first = graph.values[blocks.front().index];
  txu_package::Binding result{
      std::move(name), std::string(first.tensor.format.precision.name()), first.tensor.shape.dimensions, {}};
  result.slices.reserve(blocks.size());
  std::uint64_t offset = 0;
  for (low::graph::BlockValueId const id : blocks) {
    if (id.index >= graph.values.size()) return std::unexpected(invalid("binding shard is not in the tile graph"));
    const low::graph::BlockValue& block = graph.values[id.index];
    auto const size = stored_bytes(block);
    // A size that overflows or exceeds 32 bits is reported as a storage overflow.
    if (!size || *size > 0xFFFFFFFFu) return std::unexpected(storage::StorageError(storage::StorageError::Overflow{}));
    if (block.tile >= physical_tiles.size()) {
      return std::unexpected(txu_exchange::ExchangeError(txu_exchange::ExchangeError::Tile{block.tile}));
    }
    auto const address = addresses.find(id);
    if (address == addresses.end()) return std::unexpected(invalid("binding shard is not placed"));
    // Offsets accumulate; for example, blocks of 128 and 64 bytes get offsets 0 and 128.
    if (offset > UINT64_MAX - *size) return std::unexpected(invalid("binding file offset overflow"));
    result.slices.push_back({physical_tiles[block.tile], address->second, offset, *size});
    offset += *size;
  }
  return result;
}

std::expected<std::vector<txu_package::Binding>, PackageBuildError> input_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles) {
  return collect_inputs(program, addresses, physical_tiles, false);
}

std::expected<std::vector<txu_package::Binding>, PackageBuildError> weight_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles) {
  return collect_inputs(program, addresses, physical_tiles, true);
}

std::expected<std::vector<txu_package::Binding>, PackageBuildError> output_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles) {
  std::vector<txu_package::Binding> bindings;
  const auto& outputs = program.graph->outputs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Outputs are named by position: output.0, output.1 and so on.
    ZELVOR_TRY_ASSIGN(auto made,
                      binding(program, addresses, physical_tiles, fmt::format("output.{}", i), outputs[i].blocks));
    bindings.push_back(std::move(made));
  }
  return bindings;
}

std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(
    std::span<const low::graph::ProgramInput> inputs, const low::LowProgram& program,
    const low::PlacedAddresses& addresses, const txu_exchange::Topology& topology) {
  std::vector<DiagnosticTensor> tensors;
  tensors.reserve(inputs.size());
  for (const low::graph::ProgramInput& input : inputs) {
    // Each input is described by its mid-level value, with the input's name as the binding.
    ZELVOR_TRY_ASSIGN(auto tensor, diagnostic_tensor(program, addresses, topology, input.value, input.name));
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

std::map<graph::ValueId, mid::layout::Precision> package_precisions(std::span<const mid::MidValue> values) {
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  // Values sharing a source keep the precision of the last one.
  for (const mid::MidValue& value : values) precisions[value.source] = value.tensor_type.format.precision;
  return precisions;
}

std::expected<PackageBindings, PackageBuildError> package_bindings(const low::LowProgram& program,
                                                                   const low::PlacedAddresses& addresses,
                                                                   std::span<const std::uint16_t> physical_tiles,
                                                                   std::optional<ProfileStorage> profile) {
  // Builds inputs, then weights, then outputs; the first failure returns before any field is set.
  PackageBindings bindings;
  ZELVOR_TRY_ASSIGN(auto inputs, input_bindings(program, addresses, physical_tiles));
  ZELVOR_TRY_ASSIGN(auto weights, weight_bindings(program, addresses, physical_tiles));
  ZELVOR_TRY_ASSIGN(auto outputs, output_bindings(program, addresses, physical_tiles));
  bindings.inputs = std::move(inputs);
  bindings.weights = std::move(weights);
  bindings.outputs = std::move(outputs);
  // Profile outputs follow the regular outputs in the order start-cycle, per-tile cycles,
  // end-cycle, over the graph's tile_count tiles.
  if (profile) {
    std::uint16_t const tiles = program.graph->tile_count;
    bindings.outputs.push_back(
        cycle_binding("profile.start-cycle", profile_start_cycle_address, tiles, physical_tiles));
    ZELVOR_TRY_ASSIGN(auto cycles, profile_binding(program, profile->logical_tiles, profile->base));
    bindings.outputs.push_back(std::move(cycles));
    bindings.outputs.push_back(cycle_binding("profile.end-cycle", profile_end_cycle_address, tiles, physical_tiles));
  }
  return bindings;
}

}  // namespace txu_codegen::package
