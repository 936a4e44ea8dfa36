// The type of the partial sums of one reduction group of a parallel-reduction GEMM.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "txu_codegen/mid/operator/dispatch.hpp"

namespace txu_codegen::mid::operators {

namespace {

// The position of the first axis entry of a tiling whose axis names dimension `dimension` of a
// tensor of `rank`.
std::optional<std::size_t> entry_for_dimension(const layout::TensorTiling& tiling, std::size_t rank,
                                               std::size_t dimension) {
  // Returns only the first match, so a tiling that lists one dimension twice yields the earlier
  // entry. Each axis is resolved against `rank`, so axes counted from the end map onto absolute
  // dimension indices.
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    if (tiling.axes[i].axis.dimension(rank) == dimension) return i;
  }
  return std::nullopt;
}

}  // namespace

layout::TensorType OperatorDispatch::gemm_partial_tensor(const layout::TensorType& output) const {
  const auto* gemm = get_if<BlockedGemm>();
  const auto* reduction = gemm != nullptr ? gemm->distribution.get_if<GemmDistribution::ParallelReduction>() : nullptr;
  // Any dispatch that is not a parallel-reduction BlockedGemm, including output-stationary GEMMs
  // and views, gets the output type unchanged.
  if (reduction == nullptr) return output;

  // Tiles per reduction group are the row x column grid. The product is computed in 32 bits so two
  // 16-bit counts cannot overflow, then clamped to 0xFFFF to fit the 16-bit argument; for example,
  // 4 x 1 gives 4.
  std::uint32_t const grid = static_cast<std::uint32_t>(reduction->row_partitions) * reduction->column_partitions;
  std::uint16_t const tiles = grid > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(grid);
  // An output without an AMP order gets nullopt here, which falls into the output-grid branch of
  // either orientation below.
  std::optional<layout::AmpOrder> const order = output.format.layout.order.as_amp();
  bool const normal = gemm->orientation == GemmOrientation::Normal;
  layout::Layout partial;
  if (normal) {
    partial = order == layout::AmpOrder::Left
                  ? layout::Layout::amp_left_result_grid(gemm->output_column_block, tiles, reduction->row_partitions,
                                                         reduction->column_partitions, false)
                  : layout::Layout::amp_output_grid(gemm->output_column_block, tiles, reduction->row_partitions,
                                                    reduction->column_partitions, false);
  } else {
    partial =
        order == layout::AmpOrder::TransposedLeft
            ? layout::Layout::amp_transposed_left_result_grid(
                  gemm->output_column_block, tiles, reduction->row_partitions, reduction->column_partitions, false)
            : layout::Layout::amp_transposed_output_grid(gemm->output_column_block, tiles, reduction->row_partitions,
                                                         reduction->column_partitions, false);
  }

  // Align the column entry with the output's, so partials and output split columns alike.
  std::size_t const rank = output.shape.rank();
  // Normal GEMMs align the last dimension and swapped ones the second to last, so rank 2 gives
  // dimension 1 or 0. A rank below offset + 1 skips the alignment.
  std::size_t const offset = normal ? 0 : 1;
  if (rank >= offset + 1) {
    std::size_t const dimension = rank - 1 - offset;
    std::optional<std::size_t> const output_index = entry_for_dimension(output.format.layout.tiling, rank, dimension);
    std::optional<std::size_t> const partial_index = entry_for_dimension(partial.tiling, rank, dimension);
    if (output_index && partial_index) {
      const layout::AxisTiling& output_entry = output.format.layout.tiling.axes[*output_index];
      layout::AxisTiling& partial_entry = partial.tiling.axes[*partial_index];
      partial_entry.block_size = output_entry.block_size;
      // Padding defaults to the copied block size. Only when the output's column partition count
      // equals the reduction's are its padding and shard padding copied as well.
      partial_entry.padding_multiple = output_entry.block_size;
      if (output_entry.partitions == reduction->column_partitions) {
        partial_entry.padding_multiple = output_entry.padding_multiple;
        partial_entry.shard_padding_multiple = output_entry.shard_padding_multiple;
      }
    }
  }
  // Shape and precision come from the output, and only the layout is replaced.
  return layout::TensorType{output.shape, layout::TensorFormat{output.format.precision, std::move(partial)}};
}

}  // namespace txu_codegen::mid::operators
