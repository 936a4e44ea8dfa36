// Host bindings of a compiled package: placed tensors as package bindings with one region slice
// per shard; the input, weight and output collections (with a profiled package's profile outputs);
// the input descriptions and the precision in which the package stores each graph value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

// The binding `name` over `blocks`: the shards' stored bytes back to back in block order.
// `physical_tiles` maps logical tiles to physical tile identifiers.
std::expected<txu_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const low::PlacedAddresses& addresses,
                                                               std::span<const std::uint16_t> physical_tiles,
                                                               std::string name,
                                                               std::span<const low::graph::BlockValueId> blocks);

// One binding per host input, per parameter, and per output ("output.0", "output.1", ...), in the
// tile graph's order.
std::expected<std::vector<txu_package::Binding>, PackageBuildError> input_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles);
std::expected<std::vector<txu_package::Binding>, PackageBuildError> weight_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles);
std::expected<std::vector<txu_package::Binding>, PackageBuildError> output_bindings(
    const low::LowProgram& program, const low::PlacedAddresses& addresses,
    std::span<const std::uint16_t> physical_tiles);

struct PackageBindings {
  std::vector<txu_package::Binding> inputs;
  std::vector<txu_package::Binding> weights;
  std::vector<txu_package::Binding> outputs;
};

// Where a profiled package's samples lie.
struct ProfileStorage {
  std::uint32_t base = 0;                        // the "cycle profile samples" region
  std::span<const std::uint16_t> logical_tiles;  // the logical tile of every physical tile
};

// Inputs, weights and outputs of `program` at `addresses`; a profiled package appends
// "profile.start-cycle", "profile.cycles" and "profile.end-cycle" to the outputs.
std::expected<PackageBindings, PackageBuildError> package_bindings(const low::LowProgram& program,
                                                                   const low::PlacedAddresses& addresses,
                                                                   std::span<const std::uint16_t> physical_tiles,
                                                                   std::optional<ProfileStorage> profile);

// One description per program input, host inputs and parameters alike, named after the input.
std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(
    std::span<const low::graph::ProgramInput> inputs, const low::LowProgram& program,
    const low::PlacedAddresses& addresses, const txu_exchange::Topology& topology);

// The precision of every graph value that a mid-level value stands for; the last one listed wins.
std::map<graph::ValueId, mid::layout::Precision> package_precisions(std::span<const mid::MidValue> values);

}  // namespace txu_codegen::package
