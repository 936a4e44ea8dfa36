// The work-list walkers of tile-program lowering: a scheduled tile's work list becomes steps
// (exchanges at their placed rows, kernel calls, copy calls, repeats with pointer slots,
// checkpoints); a tile beyond the scheduled ones follows tile 0's exchanges, repeats and
// checkpoints without computing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/tile/placed_exchange.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen::tile {

// Body block values addressed through a repeat pointer slot.
using PointerSlots = std::map<low::graph::BlockValueId, TileAddress>;

// A kernel run as a compute call at placed addresses, with the block values in `slots` addressed
// through their pointer slots.
using KernelMaterializer =
    std::function<std::expected<ComputeStep, TileLoweringError>(const low::graph::KernelRun&, const PointerSlots&)>;

// What the walkers read, all owned by the caller.
struct WorkLowering {
  const low::LowProgram* program = nullptr;
  const low::PlacedAddresses* addresses = nullptr;
  const std::map<low::graph::ExchangePhaseId, PlacedExchange>* rows = nullptr;  // the tile's placed rows
  const KernelMaterializer* kernels = nullptr;
};

std::expected<std::vector<TileStep>, TileLoweringError> lower_work(const WorkLowering& context,
                                                                   const low::TileWorkList& list, bool inside_repeat,
                                                                   const PointerSlots& slots);

// Every placed row must exist: an inactive tile's layout covers every phase.
std::vector<TileStep> lower_inactive_work(const WorkLowering& context, const low::TileWorkList& list);

}  // namespace txu_codegen::tile
