// The structural check of an operator plan against its required operand types.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::mid::operators {

namespace {

using layout::AmpOrder;
using layout::BlockMajorOrder;
using layout::TensorAxis;
using layout::TensorType;
using resolved::ResolvedLayout;

using Check = std::expected<void, PlanRejection>;

// Wraps a rejection reason as the failed result shared by every check below.
Check reject(PlanRejection reason) { return std::unexpected(reason); }

// a x b, saturating at the largest 16-bit value.
std::uint16_t saturating_product(std::uint16_t a, std::uint16_t b) {
  // Computed in 32 bits so it cannot wrap. For example, 300 × 300 = 90000 exceeds 0xFFFF and
  // clamps to 0xFFFF, while 2 × 4 = 8 passes through.
  std::uint32_t const product = static_cast<std::uint32_t>(a) * b;
  return product > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(product);
}

std::uint16_t tile_count(const TensorType& type) { return type.format.layout.tiling.tile_count; }

// False for any non-AMP order, as well as for an AMP order other than `order`.
bool has_amp_order(const TensorType& type, AmpOrder order) {
  std::optional<AmpOrder> const amp = type.format.layout.order.as_amp();
  return amp.has_value() && *amp == order;
}

bool has_block_major_kind(const TensorType& type, BlockMajorOrder::Kind kind) {
  std::optional<BlockMajorOrder> const block = type.format.layout.order.as_block_major();
  return block.has_value() && block->kind == kind;
}

// Vacuously true for an empty input list.
bool inputs_share_output_tile_count(std::span<const TensorType> inputs, const TensorType& output) {
  return std::ranges::all_of(inputs, [&](const TensorType& input) { return tile_count(input) == tile_count(output); });
}

// True when any shard of any axis has start equal to logical_end, that is, a shard with no logical
// elements.
bool has_logically_empty_extent(const ResolvedLayout& layout) {
  return std::ranges::any_of(layout.axes, [](const resolved::ResolvedAxis& axis) {
    return std::ranges::any_of(axis.extents, [](const layout::ShardExtent& e) { return e.start == e.logical_end; });
  });
}

// The first axis entry of a tiling whose axis is exactly `axis`.
const layout::AxisTiling* entry_with_axis(const layout::TensorTiling& tiling, TensorAxis axis) {
  // Returns only the first matching entry; later entries for the same axis are ignored.
  auto found = std::ranges::find_if(tiling.axes, [&](const layout::AxisTiling& entry) { return entry.axis == axis; });
  return found == tiling.axes.end() ? nullptr : &*found;
}

// The output must resolve against its shape and hold no logically empty shard.
Check validate_output_layout(const TensorType& output) {
  auto resolved = output.format.layout.resolve(output.shape);
  if (!resolved || has_logically_empty_extent(*resolved)) return reject(PlanRejection::OutputLayout);
  return {};
}

Check validate_pointwise_unary(const OperatorDispatch& dispatch, bool want_gelu, std::span<const TensorType> inputs,
                               const TensorType& output) {
  const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
  // Gelu operators need a Gelu kernel and Add operators an Add kernel. Any other dispatch, or a
  // mismatched kernel, is a Dispatch rejection.
  bool const kernel_fits = pointwise != nullptr && (want_gelu ? pointwise->kernel.is<TileKernelSpec::Gelu>()
                                                              : pointwise->kernel.is<TileKernelSpec::Add>());
  if (!kernel_fits) return reject(PlanRejection::Dispatch);
  // Checked after the kernel, so a plan failing both reports Dispatch.
  if (!inputs_share_output_tile_count(inputs, output)) return reject(PlanRejection::TileCount);
  return {};
}

Check validate_view(const MidOperator::View& op, const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                    const TensorType& output) {
  if (!dispatch.is<OperatorDispatch::View>()) return reject(PlanRejection::Dispatch);
  if (inputs.size() != 1) return reject(PlanRejection::OperandCount);
  // The view must map the input shape to exactly the output shape and keep its precision; a view
  // that cannot map the shape also fails.
  std::optional<graph::TensorShape> const shape = op.view.output_shape(inputs[0].shape);
  if (!shape || *shape != output.shape || inputs[0].format.precision != output.format.precision) {
    return reject(PlanRejection::Structure);
  }
  return {};
}

// The operand orders and kernels both attention dispatches require.
Check validate_attention_operands(const TileKernelSpec& query_key, const TileKernelSpec& probability_value,
                                  std::span<const TensorType> inputs, const TensorType& output) {
  // Precondition: three inputs, since inputs[0..2] are indexed. Query is AMP Left, key is AMP
  // TransposedRight, value is block-major Matrix and the output is row-major.
  bool const orders = has_amp_order(inputs[0], AmpOrder::Left) && has_amp_order(inputs[1], AmpOrder::TransposedRight) &&
                      has_block_major_kind(inputs[2], BlockMajorOrder::Kind::Matrix) &&
                      output.format.layout.order.is_row_major();
  // Query and output share a tile count, and key and value share another, which may differ from
  // the first.
  bool const tiles = tile_count(output) == tile_count(inputs[0]) && tile_count(inputs[1]) == tile_count(inputs[2]);
  bool const kernels = query_key.is<TileKernelSpec::Gemm>() && probability_value.is<TileKernelSpec::Gemm>();
  if (!orders || !tiles || !kernels) return reject(PlanRejection::Structure);
  return {};
}

Check validate_attention(const MidOperator::FlashAttention& op, const OperatorDispatch& dispatch,
                         std::span<const TensorType> inputs, const TensorType& output) {
  // A pointwise dispatch needs a FlashAttention kernel whose options and accumulation match the
  // operator exactly. Every input must then share the output's tile count, with no operand-count
  // or order check.
  if (const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>()) {
    const auto* kernel = pointwise->kernel.get_if<TileKernelSpec::FlashAttention>();
    if (kernel == nullptr || kernel->options != op.options || kernel->accumulate != op.accumulate) {
      return reject(PlanRejection::Dispatch);
    }
    if (!inputs_share_output_tile_count(inputs, output)) return reject(PlanRejection::TileCount);
    return {};
  }
  // Blocked attention needs three operands, non-causal options and F32 accumulation.
  if (const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedAttention>()) {
    if (inputs.size() != 3) return reject(PlanRejection::OperandCount);
    if (op.options.causal || op.accumulate != AccumulationPrecision::F32) return reject(PlanRejection::Dispatch);
    // Key blocks must be exactly 64 rows; the other block sizes only need to be non-zero.
    if (blocked->query_block_rows == 0 || blocked->key_block_rows != 64 || blocked->padded_query_dimension == 0 ||
        blocked->padded_value_dimension == 0) {
      return reject(PlanRejection::Structure);
    }
    return validate_attention_operands(blocked->query_key, blocked->probability_value, inputs, output);
  }
  // Materialized attention keeps the same operand and option rules as blocked attention.
  if (const auto* materialized = dispatch.get_if<OperatorDispatch::MaterializedAttention>()) {
    if (inputs.size() != 3) return reject(PlanRejection::OperandCount);
    if (op.options.causal || op.accumulate != AccumulationPrecision::F32) return reject(PlanRejection::Dispatch);
    // Padded key rows must be a non-zero multiple of 64, so 128 passes and 96 is rejected.
    if (materialized->query_block_rows == 0 || materialized->padded_key_rows == 0 ||
        materialized->padded_key_rows % 64 != 0 || materialized->padded_query_dimension == 0 ||
        materialized->padded_value_dimension == 0) {
      return reject(PlanRejection::Structure);
    }
    return validate_attention_operands(materialized->query_key, materialized->probability_value, inputs, output);
  }
  // Any other dispatch kind cannot run attention.
  return reject(PlanRejection::Dispatch);
}

// Precondition: at least two inputs. The output's order depends on the multiply precision: F16
// results stay in the Left or TransposedLeft order, while other precisions use the Output or
// TransposedOutput order.
Check validate_gemm_orders(const MidOperator::Gemm& op, GemmOrientation orientation, std::span<const TensorType> inputs,
                           const TensorType& output) {
  bool const f16 = op.multiply.kind() == layout::Precision::Kind::F16;
  bool orders = false;
  if (orientation == GemmOrientation::Normal) {
    orders = has_amp_order(inputs[0], AmpOrder::Left) &&
             has_block_major_kind(inputs[1], BlockMajorOrder::Kind::Matrix) &&
             has_amp_order(output, f16 ? AmpOrder::Left : AmpOrder::Output);
  } else {
    // Transposed orientation swaps the operand roles: inputs[0] is the transposed matrix and
    // inputs[1] the transposed left operand.
    orders = has_block_major_kind(inputs[0], BlockMajorOrder::Kind::TransposedMatrix) &&
             has_amp_order(inputs[1], AmpOrder::TransposedLeft) &&
             has_amp_order(output, f16 ? AmpOrder::TransposedLeft : AmpOrder::TransposedOutput);
  }
  // Transpose options are rejected even when the orders match; the orientation alone expresses
  // transposition.
  if (!orders || op.options.transpose_left || op.options.transpose_right) {
    return reject(PlanRejection::GemmOperandOrders);
  }
  return {};
}

// The partition counts of a parallel-reduction distribution against the output tiling.
bool parallel_reduction_fits(const GemmDistribution::ParallelReduction& reduction, GemmOrientation orientation,
                             const TensorType& output) {
  // Every partition count must be non-zero.
  if (reduction.row_partitions == 0 || reduction.column_partitions == 0 || reduction.result_row_partitions == 0 ||
      reduction.result_column_partitions == 0) {
    return false;
  }
  std::uint32_t const result_groups =
      static_cast<std::uint32_t>(reduction.result_row_partitions) * reduction.result_column_partitions;
  // The reduction needs at least two inner partitions.
  if (reduction.inner_partitions < 2) return false;
  // Inner partitions must cover every result group: with 2 result rows and 2 result columns, at
  // least 4. Above 0xFFFF groups the 16-bit count cannot reach that, so only the saturated 0xFFFF
  // is accepted.
  if (result_groups > 0xFFFF ? reduction.inner_partitions != 0xFFFF : reduction.inner_partitions < result_groups) {
    return false;
  }
  // Example: row partitions 2 and result row partitions 1 give 2 rows; column partitions 2 and
  // result column partitions 2 give 4 columns, so the output must have 8 tiles.
  std::uint16_t const rows = saturating_product(reduction.row_partitions, reduction.result_row_partitions);
  std::uint16_t const columns = saturating_product(reduction.column_partitions, reduction.result_column_partitions);
  const layout::TensorTiling& tiling = output.format.layout.tiling;
  if (tiling.tile_count != saturating_product(rows, columns)) return false;
  bool const normal = orientation == GemmOrientation::Normal;
  // Normal orientation tiles rows on the second-to-last axis and columns on the last axis;
  // Transposed swaps these. Each entry must exist and match its count exactly.
  const layout::AxisTiling* row_entry = entry_with_axis(tiling, TensorAxis::from_end(normal ? 2 : 1));
  const layout::AxisTiling* column_entry = entry_with_axis(tiling, TensorAxis::from_end(normal ? 1 : 2));
  return row_entry != nullptr && row_entry->partitions == rows && column_entry != nullptr &&
         column_entry->partitions == columns;
}

// The resolved layout of an operand and its dimension of interest (rank - 1 - o).
struct ResolvedOperand {
  // The dimension counted from the end, offset by the orientation; see resolve_operand.
  ResolvedLayout layout;
  std::size_t dimension = 0;
};

// Fails for an unresolvable layout, for one with a linear block, or for one whose resolved axes do
// not match the rank. For rank 3, offset 0 selects dimension 2 and offset 1 selects dimension 1.
std::optional<ResolvedOperand> resolve_operand(const TensorType& type, std::size_t orientation_offset) {
  auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->linear_block.has_value()) return std::nullopt;
  std::size_t const rank = type.shape.rank();
  // An operand too small to have the dimension cannot be a GEMM operand.
  if (rank < orientation_offset + 1 || resolved->axes.size() != rank) return std::nullopt;
  return ResolvedOperand{std::move(*resolved), rank - 1 - orientation_offset};
}

Check validate_gemm(const MidOperator::Gemm& op, const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                    const TensorType& output) {
  const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return reject(PlanRejection::Dispatch);
  if (inputs.size() != 2) return reject(PlanRejection::OperandCount);
  const auto* reduction = gemm->distribution.get_if<GemmDistribution::ParallelReduction>();
  // With a parallel reduction the output tile count is checked later against the partition product
  // instead.
  if (reduction == nullptr && tile_count(inputs[0]) != tile_count(output)) return reject(PlanRejection::TileCount);
  // The order check also reads inputs[0] and inputs[1], so it must follow the operand-count check.
  // Its rejection is what gets reported.
  ZELVOR_TRY(validate_gemm_orders(op, gemm->orientation, inputs, output));

  // 1. Blocks and ranks.
  if (gemm->inner_block == 0 || gemm->output_column_block == 0 || inputs[0].shape.rank() < 2 ||
      output.shape.rank() < 2) {
    return reject(PlanRejection::Structure);
  }
  // 2. Partitions of a parallel reduction.
  if (reduction != nullptr && !parallel_reduction_fits(*reduction, gemm->orientation, output)) {
    return reject(PlanRejection::Structure);
  }
  // 3. The left operand, the output and the weights resolve to tiled layouts.
  std::size_t const o = gemm->orientation == GemmOrientation::Normal ? 0 : 1;
  std::optional<ResolvedOperand> const left = resolve_operand(inputs[o], o);
  if (!left) return reject(PlanRejection::Structure);
  std::optional<ResolvedOperand> const result = resolve_operand(output, o);
  if (!result) return reject(PlanRejection::Structure);
  std::optional<ResolvedOperand> const weights = resolve_operand(inputs[1 - o], o);
  if (!weights) return reject(PlanRejection::Structure);
  // 4. Output column width U and weight column width g.
  std::uint32_t const output_columns = result->layout.axes[result->dimension].maximum_extent();
  const resolved::ResolvedAxis& weight_columns = weights->layout.axes[weights->dimension];
  // A reduction checks against the widest weight shard, any other distribution against the
  // narrowest.
  std::uint32_t const weight_width =
      reduction != nullptr ? weight_columns.maximum_extent() : weight_columns.minimum_extent();
  // 5. Replicated or row-split operands must not hold logically empty shards.
  bool const replicated = inputs[0].format.layout.tiling.replicas >= 2 || inputs[1].format.layout.tiling.replicas >= 2;
  const layout::AxisTiling* split_rows = entry_with_axis(inputs[1].format.layout.tiling, TensorAxis::from_end(2));
  // The empty-shard check applies only when either input is replicated at least twice, or the
  // weights split their rows into two or more partitions.
  if ((replicated || (split_rows != nullptr && split_rows->partitions >= 2)) &&
      (has_logically_empty_extent(left->layout) || has_logically_empty_extent(result->layout) ||
       has_logically_empty_extent(weights->layout))) {
    return reject(PlanRejection::Structure);
  }
  // 6. Whole inner blocks.
  if (left->layout.padded_dimensions[left->dimension] % gemm->inner_block != 0) {
    return reject(PlanRejection::Structure);
  }
  // 7. Output column blocks.
  std::uint32_t const multiple = reduction != nullptr ? 16 : gemm->output_column_block;
  if (result->layout.padded_dimensions[result->dimension] % multiple != 0 || weight_width < gemm->output_column_block ||
      (reduction != nullptr && output_columns > gemm->output_column_block) || output_columns % multiple != 0) {
    return reject(PlanRejection::Structure);
  }
  return {};
}

// Routes each operator variant to its validator, passing along the shared dispatch and operand
// types.
struct OperatorVisitor {
  const OperatorDispatch& dispatch;
  std::span<const TensorType> inputs;
  const TensorType& output;

  Check operator()(const MidOperator::Gemm& op) const { return validate_gemm(op, dispatch, inputs, output); }
  Check operator()(const MidOperator::Gelu&) const { return validate_pointwise_unary(dispatch, true, inputs, output); }
  Check operator()(const MidOperator::Add&) const { return validate_pointwise_unary(dispatch, false, inputs, output); }
  Check operator()(const MidOperator::View& op) const { return validate_view(op, dispatch, inputs, output); }
  Check operator()(const MidOperator::FlashAttention& op) const {
    return validate_attention(op, dispatch, inputs, output);
  }
};

}  // namespace

std::expected<void, PlanRejection> OperatorPlan::validate(std::span<const layout::TensorType> inputs,
                                                          const layout::TensorType& output) const {
  // The input count must match the requirements before any operator-specific check runs.
  if (inputs.size() != requirements.inputs.size()) return reject(PlanRejection::OperandCount);
  // Pointwise dispatches skip the output layout check; every other dispatch requires an output
  // that resolves with no empty shard.
  if (!dispatch.is<OperatorDispatch::Pointwise>()) {
    ZELVOR_TRY(validate_output_layout(output));
  }
  return std::visit(OperatorVisitor{dispatch, inputs, output}, op.value);
}

}  // namespace txu_codegen::mid::operators
