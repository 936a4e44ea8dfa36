// Kernel runs as compute calls of a tile's step program: the build plan's device symbol and scalar
// arguments, and every view turned into the tile address of the one byte range it occupies.
#pragma once

#include <expected>
#include <map>
#include <span>

#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/tile/kernel_materialization_error.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen::tile {

// Block values addressed differently inside a repeat body (a frame pointer slot, usually); an
// entry takes precedence over the placement.
using RepeatAddresses = std::map<low::graph::BlockValueId, TileAddress>;

// The compute step of `run` (cycle-sample markers absent). `values` is the tile graph's
// block-value table, `placement` the placed address of every block value. A FillZero output
// address points at the first byte to clear. Reads its inputs only.
std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::graph::KernelRun& run, std::span<const low::graph::BlockValue> values,
    const low::PlacedAddresses& placement, const kernel::build::KernelBuildPlan& plan,
    const RepeatAddresses& repeat_addresses);

}  // namespace txu_codegen::tile
