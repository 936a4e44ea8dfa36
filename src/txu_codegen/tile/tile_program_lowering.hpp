// Tile-program lowering: every tile's work list, with the final placement, the lowered exchange
// phases and the kernel build plan, becomes that tile's step program; tiles beyond the scheduled
// ones follow the synchronisation only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_codegen/tile_program.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::tile {

// Read-only after creation; refers to the caller's program, placement, phases and plan, which must
// outlive it. `lower_tile` may run for different tiles at once.
class TileProgramLowering {
 public:
  // Sizes the row tables of all execution tiles, on `pool`, and reserves [row_base, row_end) in
  // every tile.
  static std::expected<TileProgramLowering, TileLoweringError> create(
      const low::LowProgram& program, const place::Placement& placement,
      std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernels,
      std::uint32_t row_base, std::uint16_t execution_tiles, bool check_row_conflicts, zelvor::WorkerPool& pool);

  std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

  std::uint32_t row_base() const { return row_base_; }
  std::uint32_t row_end() const { return row_end_; }
  std::uint16_t scheduled_tiles() const { return program_->graph->tile_count; }
  std::uint16_t execution_tiles() const { return execution_tiles_; }

 private:
  TileProgramLowering() = default;

  const low::LowProgram* program_ = nullptr;
  const place::Placement* placement_ = nullptr;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  const kernel::build::KernelBuildPlan* kernels_ = nullptr;
  std::uint32_t row_base_ = 0;
  std::uint32_t row_end_ = 0;
  std::uint16_t execution_tiles_ = 0;
  bool check_row_conflicts_ = false;
};

}  // namespace txu_codegen::tile
