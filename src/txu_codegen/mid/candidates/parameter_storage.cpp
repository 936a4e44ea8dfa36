// The grid choice of independent parameter storage.
#include "txu_codegen/mid/candidates/parameter_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "zelvor/integer.hpp"

namespace txu_codegen::mid::candidates {

namespace {

// A candidate split of the weight's block grid into row_partitions (k) by column_partitions (u)
// groups over k x u tiles; blocks_per_tile is ceil(row blocks / k) x ceil(column blocks / u), the
// most blocks any one tile holds.
struct Grid {
  std::uint32_t blocks_per_tile = 0;
  std::uint32_t tiles = 0;
  std::uint32_t row_partitions = 0;     // k
  std::uint32_t column_partitions = 0;  // u

  // Fewer blocks per tile, then more tiles, then fewer column partitions, then fewer row ones.
  bool better_than(const Grid& other) const {
    if (blocks_per_tile != other.blocks_per_tile) return blocks_per_tile < other.blocks_per_tile;
    if (tiles != other.tiles) return tiles > other.tiles;
    if (column_partitions != other.column_partitions) return column_partitions < other.column_partitions;
    // Only the last tie-break reaches the row partitions, so two grids compare equal only when all
    // four fields match.
    return row_partitions < other.row_partitions;
  }
};

// Values above the 32-bit range clamp to its maximum instead of wrapping, so huge shapes still
// give a valid, if large, block count.
std::uint32_t saturating_u32(std::uint64_t value) { return zelvor::saturating_cast<std::uint32_t>(value); }

}  // namespace

std::vector<operators::OperatorPlan> independent_parameter_storage(const operators::OperatorPlan& plan,
                                                                   std::span<const layout::TensorType> input_types,
                                                                   std::size_t operand, const PipelineConfig& config) {
  const auto* gemm = plan.dispatch.get_if<operators::OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return {};
  if (operand >= plan.requirements.inputs.size() || operand >= input_types.size()) return {};
  const operators::OperandRequirement& requirement = plan.requirements.inputs[operand];
  const std::optional<layout::BlockMajorOrder> order = requirement.format.layout.order.as_block_major();
  if (!order || order->kind != layout::BlockMajorOrder::Kind::Matrix || order->row_block == 0) return {};
  const graph::TensorShape& shape = input_types[operand].shape;
  if (shape.rank() < 2) return {};
  const std::uint32_t row_block = order->row_block;
  const std::uint32_t column_block = gemm->output_column_block;
  // Output column blocks narrower than 64 give no alternative.
  if (column_block < 64) return {};

  const std::uint32_t inner = shape[shape.rank() - 2];
  const std::uint32_t columns = shape[shape.rank() - 1];
  // Partial blocks count whole: an inner extent of 100 with 64-row blocks gives 2 row blocks.
  const std::uint32_t row_blocks = saturating_u32(zelvor::ceil_div(inner, row_block));
  const std::uint32_t column_blocks = saturating_u32(zelvor::ceil_div(columns, column_block));
  const std::uint32_t tiles = config.tile_count;

  std::optional<Grid> best;
  // k never exceeds the tile count or the row blocks, so zero tiles, zero rows or zero columns
  // leave `best` empty and the function returns nothing.
  for (std::uint32_t k = 1; k <= std::min(tiles, row_blocks); ++k) {
    const std::uint32_t rows_per_tile = saturating_u32(zelvor::ceil_div(row_blocks, k));
    // u is capped at tiles / k so that k x u never exceeds the tile count; with 16 tiles and k =
    // 4, u runs up to 4.
    for (std::uint32_t u = 1; u <= std::min(column_blocks, tiles / k); ++u) {
      const Grid grid{saturating_u32(zelvor::saturating_mul(rows_per_tile, zelvor::ceil_div(column_blocks, u))), k * u,
                      k, u};
      // Every (k, u) pair is compared, so the result is the best grid by better_than over the
      // whole range, whatever the loop order.
      if (!best || grid.better_than(*best)) best = grid;
    }
  }
  if (!best) return {};

  // Only this operand's stored layout changes; the dispatch, the other operands and the memory
  // class are kept from `plan`.
  operators::OperatorPlan alternative = plan;
  layout::Layout& stored = alternative.requirements.inputs[operand].format.layout;
  // k and u are bounded by the 16-bit tile count, and k x u by it too.
  stored = layout::Layout::block_major_matrix_storage(
      static_cast<std::uint16_t>(row_block), column_block, static_cast<std::uint16_t>(best->column_partitions),
      static_cast<std::uint16_t>(best->row_partitions), 1, stored.memory_class);
  return {std::move(alternative)};
}

}  // namespace txu_codegen::mid::candidates
