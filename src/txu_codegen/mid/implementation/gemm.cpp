// Blocked GEMM implementations: output-stationary (the operands projected onto the output's tile
// grid, walked in inner blocks unless already in place) and parallel reduction (partial sums of
// inner-dimension groups stacked along a new first axis, then reduced).
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "txu_codegen/mid/implementation/builder.hpp"
#include "txu_codegen/mid/implementation/internal/axis_tilings.hpp"
#include "txu_codegen/mid/implementation/project_grid.hpp"
#include "txu_codegen/mid/same_distribution.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::AxisTiling;
using layout::TensorAxis;
using layout::TensorType;

// The operand roles and axes of one GEMM orientation.
struct GemmRoles {
  std::size_t swap = 0;  // 0 for Normal, 1 for Swapped
  // Values 0 and 1 as the left and right operands: Normal takes the left operand from value 0,
  // Swapped from value 1.
  MidValueId left;
  MidValueId right;
  std::size_t left_rank = 0;
  std::size_t right_rank = 0;
  std::size_t output_rank = 0;
  // Axis indices counted from the start of each shape. Row and inner (or inner and column) are the
  // last two axes, exchanged when swapped.
  std::size_t left_row = 0;
  std::size_t left_inner = 0;
  std::size_t right_inner = 0;
  std::size_t right_column = 0;
  std::size_t output_row = 0;
  std::size_t output_column = 0;

  // Example: Swapped with left [128, 64], right [192, 128] and output [192, 64] gives left_row 1,
  // left_inner 0, right_inner 1, right_column 0, output_row 1 and output_column 0. Normal with
  // rank-2 shapes gives the reverse of each pair.
  GemmRoles(GemmOrientation orientation, const Builder& builder, const TensorType& output) {
    swap = orientation == GemmOrientation::Normal ? 0 : 1;
    left = MidValueId{static_cast<std::uint32_t>(swap)};
    right = MidValueId{static_cast<std::uint32_t>(1 - swap)};
    left_rank = builder.type(left).shape.rank();
    right_rank = builder.type(right).shape.rank();
    output_rank = output.shape.rank();
    // gemm() checks these ranks before any GemmRoles is built, so the subtractions below cannot
    // wrap in release builds either.
    assert(left_rank >= 2 && right_rank >= 2 && output_rank >= 2);
    left_row = left_rank - 2 + swap;
    left_inner = left_rank - 1 - swap;
    right_inner = right_rank - 2 + swap;
    right_column = right_rank - 1 - swap;
    output_row = output_rank - 2 + swap;
    output_column = output_rank - 1 - swap;
  }

  // The left operand's inner axis, the right operand's inner axis and the output's column axis.
  primitive::Contraction contraction() const {
    // The output column is counted from the end: from_end(1) for Normal and from_end(2) for
    // Swapped, which matches output_column for any output rank.
    return {TensorAxis::from_start(static_cast<std::uint16_t>(left_inner)),
            TensorAxis::from_start(static_cast<std::uint16_t>(right_inner)),
            TensorAxis::from_end(static_cast<std::uint16_t>(swap + 1))};
  }
};

// An entry over the whole of one dimension in blocks of `block`, padded with zeros.
AxisTiling whole_dimension_in_blocks(std::size_t dimension, std::uint32_t block) {
  // The block length fills two fields and the last field stays empty. For blocks of 32 along axis
  // 1, the left blocks of an inner-block walk end with exactly {from_start(1), 1, 1, 32, 32, 1,
  // Zero, nullopt}.
  return AxisTiling{TensorAxis::from_start(static_cast<std::uint16_t>(dimension)),
                    1,
                    1,
                    block,
                    block,
                    1,
                    layout::Padding::Zero,
                    std::nullopt};
}

// Offsets of a block: zero except `offset` along `dimension`.
std::vector<std::uint32_t> block_offsets(std::size_t rank, std::size_t dimension, std::uint32_t offset) {
  // `dimension` must be below `rank`, and the GemmRoles indices passed here always are.
  std::vector<std::uint32_t> offsets(rank, 0);
  offsets[dimension] = offset;
  return offsets;
}

}  // namespace

std::optional<MidValueId> Builder::gemm(const operators::OperatorDispatch& dispatch,
                                        const operators::MidOperator::Gemm& gemm,
                                        const operators::StorageRequirements& requirements, const TensorType& output) {
  // Valid plans meet these; a broken one builds nothing rather than looping or underflowing.
  const auto* blocked = dispatch.get_if<operators::OperatorDispatch::BlockedGemm>();
  // The order of these checks matters because they short-circuit: the dispatch pointer is tested
  // before its inner_block is read, and at least two values must exist before type() reads values
  // 0 and 1. An inner block of 0 would leave the block walk's offset stuck at 0.
  const bool valid = blocked != nullptr && blocked->inner_block >= 1 && program_.values.size() >= 2 &&
                     requirements.inputs.size() >= 2 && type(MidValueId{0}).shape.rank() >= 2 &&
                     type(MidValueId{1}).shape.rank() >= 2 && output.shape.rank() >= 2;
  assert(valid);
  if (!valid) return std::nullopt;
  // Any distribution other than OutputStationary goes to the parallel reduction path, which reads
  // the dispatch from the variant again.
  if (blocked->distribution.is<operators::GemmDistribution::OutputStationary>()) {
    return output_stationary_gemm(*blocked, gemm, requirements, output);
  }
  return parallel_reduction_gemm(dispatch, gemm, requirements, output);
}

std::optional<MidValueId> Builder::output_stationary_gemm(const operators::OperatorDispatch::BlockedGemm& dispatch,
                                                          const operators::MidOperator::Gemm& gemm,
                                                          const operators::StorageRequirements& requirements,
                                                          const TensorType& output) {
  const GemmRoles roles(dispatch.orientation, *this, output);
  // Copied rather than bound to type()'s reference into the program's values, because materialize
  // and compute append to those values below.
  const TensorType left = type(roles.left);
  const TensorType right = type(roles.right);
  // Requirements are listed by operator input, so the left operand's requirement is entry `swap`.
  // The operand keeps its own shape but takes the required format.
  const TensorType left_required{left.shape, requirements.inputs[roles.swap].format};
  const TensorType right_required{right.shape, requirements.inputs[1 - roles.swap].format};

  // The operands on the output's tile grid: the left operand split like the output's rows, the
  // right operand like its columns, each keeping its own inner-axis tiling.
  TensorType left_target = left_required;
  // The output's row split is carried onto the left operand's row axis. A projection that fails,
  // for instance one that does not fit 16 bits, builds nothing.
  const std::optional<layout::TensorTiling> left_grid =
      project_grid(output, roles.left_rank, roles.output_row, static_cast<std::uint16_t>(roles.left_row));
  if (!left_grid) return std::nullopt;
  left_target.format.layout.tiling = *left_grid;
  const std::vector<AxisTiling>& left_axes = left_required.format.layout.tiling.axes;
  // Of the required tiling, only the inner-axis entry survives; every other entry comes from the
  // projected grid.
  if (auto inner = internal::find_tiling(left_axes, roles.left_inner, roles.left_rank)) {
    left_target.format.layout.tiling.axes.push_back(left_axes[*inner]);
  }
  TensorType right_target = right_required;
  const std::optional<layout::TensorTiling> right_grid =
      project_grid(output, roles.right_rank, roles.output_column, static_cast<std::uint16_t>(roles.right_column));
  if (!right_grid) return std::nullopt;
  right_target.format.layout.tiling = *right_grid;
  const std::vector<AxisTiling>& right_axes = right_required.format.layout.tiling.axes;
  if (auto inner = internal::find_tiling(right_axes, roles.right_inner, roles.right_rank)) {
    right_target.format.layout.tiling.axes.push_back(right_axes[*inner]);
  }

  // The spec starts in Initialize mode; the block walk below switches it to Accumulate after the
  // first kernel.
  operators::TileKernelSpec::Gemm spec{gemm.multiply,
                                       gemm.accumulate,
                                       operators::GemmKernelMode::Initialize,
                                       operators::GemmWeightLoad::Standard,
                                       dispatch.inner_block,
                                       dispatch.output_column_block};

  // When both operands are already spread like their targets and in the target element orders, one
  // kernel runs on the inputs as they are, with no copies, accumulator or windows.
  if (same_distribution(left_target, left) && same_distribution(right_target, right) &&
      left_target.format.layout.order == left.format.layout.order &&
      right_target.format.layout.order == right.format.layout.order) {
    return compute({roles.left, roles.right}, output, spec, roles.contraction(), std::nullopt, {});
  }

  // Blocked: both operands cut into inner blocks of `inner_block` elements, padded with zeros.
  const std::uint32_t block = dispatch.inner_block;
  left_target.shape.dimensions[roles.left_inner] = block;
  internal::remove_tilings(left_target.format.layout.tiling.axes, roles.left_inner, roles.left_rank);
  left_target.format.layout.tiling.axes.push_back(whole_dimension_in_blocks(roles.left_inner, block));
  right_target.shape.dimensions[roles.right_inner] = block;
  internal::remove_tilings(right_target.format.layout.tiling.axes, roles.right_inner, roles.right_rank);
  right_target.format.layout.tiling.axes.push_back(whole_dimension_in_blocks(roles.right_inner, block));
  // With an F16 multiply the right blocks are stored interleaved, whatever memory class the
  // requirement names.
  if (gemm.multiply.kind() == layout::Precision::Kind::F16) {
    right_target.format.layout.memory_class = layout::MemoryClass::Txu21Interleaved;
  }

  // Example: inner 100 with block 32 gives blocks at offsets 0, 32, 64 and 96 with lengths 32, 32,
  // 32 and 4. The 64-bit counter cannot wrap when inner is near the 32-bit limit. An inner of 0
  // runs no block and returns nothing.
  const std::uint32_t inner = left.shape[roles.left_inner];
  std::optional<MidValueId> result;
  for (std::uint64_t offset = 0; offset < inner; offset += block) {
    const auto at = static_cast<std::uint32_t>(offset);
    const std::uint32_t length = std::min(inner - at, block);
    TensorType left_block = left_target;
    left_block.shape.dimensions[roles.left_inner] = length;
    TensorType right_block = right_target;
    right_block.shape.dimensions[roles.right_inner] = length;
    // Each block is taken at its offset along the inner axis only, e.g. left offsets {0, 32} and
    // right offsets {32, 0} for the second block of a Normal GEMM.
    const MidValueId left_value =
        materialize(roles.left, left_block, block_offsets(roles.left_rank, roles.left_inner, at), true);
    const MidValueId right_value =
        materialize(roles.right, right_block, block_offsets(roles.right_rank, roles.right_inner, at), true);
    // The first kernel initializes. Each later kernel takes the previous result as its accumulator
    // (appended as input 2 and aliased by the output) and adds into it, so the last kernel's
    // output is the GEMM result.
    spec.mode = result ? operators::GemmKernelMode::Accumulate : operators::GemmKernelMode::Initialize;
    result = compute({left_value, right_value}, output, spec, roles.contraction(), result, {});
  }
  return result;
}

std::optional<MidValueId> Builder::parallel_reduction_gemm(const operators::OperatorDispatch& dispatch,
                                                           const operators::MidOperator::Gemm& gemm,
                                                           const operators::StorageRequirements& requirements,
                                                           const TensorType& output) {
  // gemm() has already checked that the dispatch is a BlockedGemm.
  const auto& blocked = *dispatch.get_if<operators::OperatorDispatch::BlockedGemm>();
  const auto& reduction = *blocked.distribution.get_if<operators::GemmDistribution::ParallelReduction>();
  const GemmRoles roles(blocked.orientation, *this, output);
  const TensorType left = type(roles.left);
  const TensorType right = type(roles.right);
  const TensorType left_required{left.shape, requirements.inputs[roles.swap].format};
  const TensorType right_required{right.shape, requirements.inputs[1 - roles.swap].format};

  // The left operand is brought whole into its required format, and stays unchanged when it is
  // already there.
  const MidValueId left_value = materialize(roles.left, left_required, {}, true);

  // The partial sums of one inner group, rows split like the left operand's.
  TensorType partial = dispatch.gemm_partial_tensor(output);
  std::vector<AxisTiling>& partial_axes = partial.format.layout.tiling.axes;
  const std::vector<AxisTiling>& left_axes = left_required.format.layout.tiling.axes;
  const std::optional<std::size_t> left_row = internal::find_tiling(left_axes, roles.left_row, roles.left_rank);
  const std::optional<std::size_t> partial_row =
      internal::find_tiling(partial_axes, roles.output_row, roles.output_rank);
  // A required left format or partial tensor without a row entry builds nothing.
  if (!left_row || !partial_row) return std::nullopt;
  partial_axes[*partial_row] = left_axes[*left_row];
  partial_axes[*partial_row].axis = TensorAxis::from_start(static_cast<std::uint16_t>(roles.output_row));

  const std::optional<std::size_t> left_inner = internal::find_tiling(left_axes, roles.left_inner, roles.left_rank);
  const std::optional<std::size_t> partial_column =
      internal::find_tiling(partial_axes, roles.output_column, roles.output_rank);
  if (!left_inner || !partial_column) return std::nullopt;

  // Tile count = rows × columns × inner groups, in 16 bits. For example, 2 × 1 × 4 = 8, while 256
  // × 1 × 256 = 65,536 overflows and builds nothing.
  const std::optional<std::uint16_t> grid =
      zelvor::checked_mul<std::uint16_t>(reduction.row_partitions, reduction.column_partitions);
  const std::optional<std::uint16_t> tiles =
      grid ? zelvor::checked_mul<std::uint16_t>(*grid, reduction.inner_partitions) : std::nullopt;
  if (!tiles) return std::nullopt;

  // The right operand: columns split like the partial sums', inner groups like the left operand's
  // inner dimension, one copy per row partition.
  AxisTiling right_columns = partial_axes[*partial_column];
  right_columns.tile_stride = 1;
  right_columns.axis = TensorAxis::from_start(static_cast<std::uint16_t>(roles.right_column));
  AxisTiling right_inner = left_axes[*left_inner];
  right_inner.tile_stride = reduction.column_partitions;
  right_inner.axis = TensorAxis::from_start(static_cast<std::uint16_t>(roles.right_inner));
  TensorType right_target = right_required;
  // Example: 2 row, 1 column and 4 inner partitions give a tiling of 8 tiles with row_partitions 2
  // as its second field, holding only these two entries.
  right_target.format.layout.tiling =
      layout::TensorTiling{*tiles, reduction.row_partitions, {right_columns, right_inner}};
  if (gemm.multiply.kind() == layout::Precision::Kind::F16) {
    right_target.format.layout.memory_class = layout::MemoryClass::Txu21Interleaved;
  }
  // Only a Direct local staging requirement on the right operand makes its copy direct; the left
  // copy is always direct.
  const bool direct = requirements.inputs[1 - roles.swap].local_staging == LocalOperandStaging::Direct;
  const MidValueId right_value = materialize(roles.right, right_target, {}, direct);

  // Stack the partial sums of the inner groups along a new first axis.
  const std::optional<std::uint16_t> row_stride =
      zelvor::checked_mul<std::uint16_t>(reduction.column_partitions, reduction.inner_partitions);
  // The new first axis shifts every entry one axis later. Rows step over all column and inner
  // tiles; the other entries step tile by tile. Example: with 1 column and 4 inner partitions, the
  // row entry moves to axis 1 with stride 4.
  for (AxisTiling& entry : partial_axes) {
    const std::optional<std::size_t> index = entry.axis.dimension(roles.output_rank);
    // An entry whose axis does not resolve in the output's rank builds nothing.
    if (!index) return std::nullopt;
    entry.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*index + 1));
    if (*index == roles.output_row) {
      if (!row_stride) return std::nullopt;
      entry.tile_stride = *row_stride;
    } else {
      entry.tile_stride = 1;
    }
  }
  // The stacking axis has one index per inner group, steps over the column partitions and rejects
  // padding.
  partial_axes.push_back(AxisTiling{TensorAxis::from_start(0), reduction.inner_partitions, 1, 1, 1, 1,
                                    layout::Padding::Reject, reduction.column_partitions});
  // Example: output [64, 128] with 4 inner groups gives partials of shape [4, 64, 128].
  partial.shape.dimensions.insert(partial.shape.dimensions.begin(), reduction.inner_partitions);
  partial.format.layout.tiling.tile_count = *tiles;

  const operators::TileKernelSpec::Gemm spec{gemm.multiply,
                                             gemm.accumulate,
                                             operators::GemmKernelMode::Initialize,
                                             operators::GemmWeightLoad::Standard,
                                             blocked.inner_block,
                                             blocked.output_column_block};
  // One kernel writes every inner group's partial sums in Initialize mode, with no accumulator.
  const MidValueId partials =
      compute({left_value, right_value}, std::move(partial), spec, roles.contraction(), std::nullopt, {});
  // The stacked partials are reduced into the output type, which becomes the program's result.
  return emit({partials}, output, primitive::ReducePartials{0, reduction.reduction_staging});
}

}  // namespace txu_codegen::mid::implementation
