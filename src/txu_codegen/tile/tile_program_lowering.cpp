// Lowering of every tile's work list to its step program.
#include "txu_codegen/tile/tile_program_lowering.hpp"

#include <algorithm>

#include "txu_codegen/tile/exchange_row_layout.hpp"
#include "txu_codegen/tile/lower_work.hpp"
#include "txu_codegen/tile/materialize_kernel_run.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::tile {

namespace {

// Exchange rows must lie in executable tile SRAM.
constexpr std::uint32_t code_memory_limit = 0x80000;

}  // namespace

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernels,
    std::uint32_t row_base, std::uint16_t execution_tiles, bool check_row_conflicts, zelvor::WorkerPool& pool) {
  // Each of the program's scheduled tiles needs an execution tile. Extra execution tiles are
  // allowed.
  std::uint16_t const scheduled = program.graph->tile_count;
  if (execution_tiles < scheduled) {
    return std::unexpected(
        TileLoweringError::MissingExecutionTiles{.scheduled = scheduled, .execution = execution_tiles});
  }
  // The largest row table over all execution tiles. Every tile reserves that same region.
  ZELVOR_TRY_ASSIGN(auto const largest, compact_exchange_table_bytes(phases, execution_tiles, scheduled, pool));
  // The sum is taken in 64 bits so the overflow check comes before the SRAM check. For example,
  // row_base 0x7F000 plus 0x2000 gives 0x81000, past 0x80000, which is an ExchangeCodeMemory
  // error.
  std::uint64_t const end = std::uint64_t{row_base} + largest;
  if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
  if (end > code_memory_limit) {
    return std::unexpected(TileLoweringError::ExchangeCodeMemory{
        .start = row_base, .end = static_cast<std::uint32_t>(end), .limit = code_memory_limit});
  }
  // Only pointers to the inputs are stored. The per-tile row layout is computed again by each
  // lower_tile call.
  TileProgramLowering lowering;
  lowering.program_ = &program;
  lowering.placement_ = &placement;
  lowering.phases_ = phases;
  lowering.kernels_ = &kernels;
  lowering.row_base_ = row_base;
  lowering.row_end_ = static_cast<std::uint32_t>(end);
  lowering.execution_tiles_ = execution_tiles;
  lowering.check_row_conflicts_ = check_row_conflicts;
  return lowering;
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tiles_) {
    // Widened to 32 bits so that tile 65535 + 1 does not wrap to 0. The result is then capped at
    // 65535 to fit the field.
    auto const scheduled = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{tile} + 1, 65535));
    return std::unexpected(
        TileLoweringError::MissingExecutionTiles{.scheduled = scheduled, .execution = execution_tiles_});
  }
  std::uint16_t const scheduled = scheduled_tiles();
  // The layout is recomputed per call and kept local. This leaves the object unchanged and lets
  // calls run for different tiles at once.
  ZELVOR_TRY_ASSIGN(auto const layout, layout_exchange_rows(phases_, tile, scheduled, row_base_, check_row_conflicts_));

  const low::graph::TileGraph& graph = *program_->graph;
  // Kernel errors are wrapped in TileLoweringError::Kernel. The pointer slots become the repeat
  // addresses that take precedence over the placement.
  KernelMaterializer const kernels = [&](const low::graph::KernelRun& run,
                                         const PointerSlots& slots) -> std::expected<ComputeStep, TileLoweringError> {
    auto step = materialize_kernel_run(run, graph.values, placement_->addresses, *kernels_, slots);
    if (!step) return std::unexpected(TileLoweringError::Kernel{std::move(step.error())});
    return std::move(*step);
  };
  // The context points at locals of this call (layout and kernels). It must not outlive
  // lower_tile.
  WorkLowering const context{program_, &placement_->addresses, &layout.placed, &kernels};

  TileProgram result;
  result.tile = tile;
  // Tiles past the scheduled ones lower tile 0's work list as inactive work.
  if (tile < scheduled) {
    ZELVOR_TRY_ASSIGN(auto steps, lower_work(context, program_->tiles.at(tile), false, {}));
    result.steps = std::move(steps);
  } else {
    result.steps = lower_inactive_work(context, program_->tiles.at(0));
  }
  return result;
}

}  // namespace txu_codegen::tile
