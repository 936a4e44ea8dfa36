// Kernel primitives: one device-kernel run per output shard, written in place where the plan says
// so and nothing still reads the input, and the blocked matrix product with its accumulate chain.
#include <algorithm>
#include <vector>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

namespace {

// The axis paired with `axis` in a matrix view of `rank` extents.
std::size_t partner(std::size_t axis, std::size_t rank) { return axis + 1 == rank ? axis - 1 : axis + 1; }

// TensorAxis::dimension maps the axis onto an index for this rank. When it yields none, the axis
// and rank are returned as a Layout error.
std::expected<std::size_t, ExpansionError> resolve(const mid::layout::TensorAxis& axis, std::size_t rank) {
  auto dimension = axis.dimension(rank);
  if (!dimension)
    return std::unexpected(
        ExpansionError::Layout{mid::layout::LayoutError::AxisOutOfRange{.axis = axis, .rank = rank}});
  return *dimension;
}

// Whether the kernel is pointwise: its operand shards on a tile are broadcast views of the output.
bool pointwise_kernel(const TileKernelSpec& kernel) {
  // Each alternative is named in one of the two lambdas. Only Add and Gelu are pointwise, and for
  // those build_compute accepts only operand shards that broadcast onto the output shard.
  return kernel.visit(
      [](const OneOf<TileKernelSpec::Add, TileKernelSpec::Gelu> auto&) { return true; },
      [](const OneOf<TileKernelSpec::FillZero, TileKernelSpec::Gemm, TileKernelSpec::ReductionSum,
                     TileKernelSpec::FlashAttention, TileKernelSpec::AttentionSoftmax, TileKernelSpec::AttentionMerge,
                     TileKernelSpec::Cast, TileKernelSpec::Rearrange> auto&) { return false; });
}

}  // namespace

// Walks the shards of the operation's first output. For each one it handles an aliased input,
// either by writing in place or by copying first. It then picks one same-tile shard per input and
// narrows it to the step's window. Finally it emits either a blocked product or a single kernel
// run into region on the output's tile.
std::expected<void, ExpansionError> TileGraphBuilder::build_compute(const mid::MidOperation& operation,
                                                                    const mid::primitive::Kernel& step,
                                                                    graph::BlockRegion& region) {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  // Only outputs.front() is expanded; any further outputs are not used here.
  if (operation.outputs.empty()) return std::unexpected(ExpansionError::ResultArity{});
  const mid::MidValueId output_value = operation.outputs.front();
  if (output_value.index >= value_shards.size() || value_shards[output_value.index].empty()) {
    return std::unexpected(ExpansionError::UnknownValue{output_value});
  }
  const graph::WorkProvenance provenance = operation_provenance(operation);
  // Held by value, so the loop does not depend on value_shards staying unchanged while copies and
  // runs are appended.
  const std::vector<BlockValueId> outputs = value_shards[output_value.index];
  const bool pointwise = pointwise_kernel(step.kernel);

  for (BlockValueId output : outputs) {
    const std::uint16_t tile = value(output).tile;
    // A shard with any extent whose physical end equals its start holds no bytes, so nothing is
    // emitted for it. For example, extent(0, 8, 8) is skipped.
    if (std::any_of(value(output).extents.begin(), value(output).extents.end(),
                    [](const auto& extent) { return extent.physical_end == extent.start; })) {
      continue;
    }
    if (step.aliases_input) {
      // aliases_input is an index into operation.inputs and must be in range.
      if (*step.aliases_input >= operation.inputs.size()) return invalid;
      const mid::MidValueId overwritten = operation.inputs[*step.aliases_input];
      if (overwritten.index >= value_shards.size() || value_shards[overwritten.index].empty()) {
        return std::unexpected(ExpansionError::UnknownValue{overwritten});
      }
      std::optional<BlockValueId> origin;
      for (BlockValueId shard : value_shards[overwritten.index]) {
        // The output can only reuse a shard on its own tile with exactly the same extents.
        if (value(shard).tile == tile && value(shard).extents == value(output).extents) {
          origin = shard;
          break;
        }
      }
      if (!origin) return invalid;
      // The kernel writes over its input. When anything else still reads that input, the output
      // gets storage of its own holding a copy of the input instead.
      const auto reads_here =
          static_cast<std::uint32_t>(std::count(operation.inputs.begin(), operation.inputs.end(), overwritten));
      // reads_here is how many of this operation's own inputs are the overwritten value. For
      // example, with 2 pending reads and 1 here, another operation still reads the value, so it
      // is copied. A value marked in alias_targets is always copied too.
      const bool still_read = pending_reads.at(overwritten.index) > reads_here || alias_targets.at(overwritten.index);
      if (!still_read) {
        // The output takes over origin's storage; no copy is emitted.
        values[output.index].origin = graph::BlockOrigin::in_place(*origin);
      } else {
        std::vector<copies::PendingCopy> copy;
        // When both shards share an element order, the copy asks for physical spans, as
        // build_mapped_views does with its physical flag.
        const bool same_order = value(*origin).tensor.format.layout.order == value(output).tensor.format.layout.order;
        ZELVOR_TRY(copies::append_span_copies(values, full_view(*origin), full_view(output), tile, copy, same_order));
        // These copies enter region before the kernel run below, so the output already holds the
        // input when the kernel writes over it.
        ZELVOR_TRY(append_local_copies(copy, region));
      }
    }

    std::vector<graph::KernelOperand> operands;
    // Inputs beyond the step's windows, or windows beyond the inputs, get no operand.
    const std::size_t operand_count = std::min(operation.inputs.size(), step.windows.size());
    for (std::size_t k = 0; k < operand_count; ++k) {
      const mid::MidValueId input = operation.inputs[k];
      if (input.index >= value_shards.size() || value_shards[input.index].empty()) {
        return std::unexpected(ExpansionError::UnknownValue{input});
      }
      std::optional<BlockValueId> chosen;
      for (BlockValueId shard : value_shards[input.index]) {
        // The first shard in list order that is on the output's tile is taken. For a pointwise
        // kernel it must also broadcast onto the output; otherwise the next shard is tried.
        if (value(shard).tile != tile) continue;
        if (pointwise && !broadcast_view(shard, output)) continue;
        chosen = shard;
        break;
      }
      if (!chosen) return invalid;
      // Narrows the chosen shard to this operand's window, keeping the shard.
      ZELVOR_TRY_ASSIGN(auto view, window(*chosen, step.windows[k]));
      operands.push_back(graph::KernelOperand{{std::move(view)}});
    }

    if (step.contraction) {
      // A contraction needs exactly two operands and a Gemm spec. build_blocked_product depends on
      // the Gemm check when it dereferences the spec.
      if (operands.size() != 2 || !step.kernel.is<TileKernelSpec::Gemm>()) return invalid;
      ZELVOR_TRY(build_blocked_product(step, operands[0].views[0], operands[1].views[0], output, provenance, region));
      continue;
    }
    // A non-contraction kernel gets one run that writes the output's full view.
    ZELVOR_TRY_ASSIGN(auto run, kernel_run(provenance, step.kernel, std::move(operands), full_view(output)));
    ZELVOR_TRY(append_kernel(region, tile, std::move(run)));
  }
  return {};
}

std::expected<void, ExpansionError> TileGraphBuilder::build_blocked_product(const mid::primitive::Kernel& step,
                                                                            const ShardView& left,
                                                                            const ShardView& right, BlockValueId output,
                                                                            const graph::WorkProvenance& provenance,
                                                                            graph::BlockRegion& region) {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  // Safe to dereference only because build_compute checked is<Gemm> before calling.
  const TileKernelSpec::Gemm& gemm = *step.kernel.get_if<TileKernelSpec::Gemm>();
  const ShardView out = full_view(output);
  // The three axes are the left inner axis, the right inner axis and the output column axis.
  const auto& [left_inner, right_inner, output_column] = *step.contraction;
  ZELVOR_TRY_ASSIGN(auto a, resolve(left_inner, left.extents.size()));
  ZELVOR_TRY_ASSIGN(auto b, resolve(right_inner, right.extents.size()));
  ZELVOR_TRY_ASSIGN(auto c, resolve(output_column, out.extents.size()));
  // partner needs at least two extents to name another axis. Without this check, rank 1 with axis
  // 0 would index axis -1.
  if (left.extents.size() < 2 || right.extents.size() < 2 || out.extents.size() < 2) return invalid;
  // partner takes the next axis, or the previous one when the axis is last. In rank 2, inner axis
  // 1 pairs with row 0; in rank 3, axis 1 pairs with 2.
  const std::size_t m = partner(a, left.extents.size());
  const std::size_t n = partner(b, right.extents.size());
  const std::size_t row = partner(c, out.extents.size());
  const auto same_range = [](const mid::layout::ShardExtent& x, const mid::layout::ShardExtent& y) {
    return x.start == y.start && x.physical_end == y.physical_end;
  };
  // Left rows must match the output rows and right columns must match the output columns, with the
  // same start and physical end. Both stored inner lengths must agree. The block sizes must be
  // nonzero for the loops to advance.
  if (!same_range(left.extents[m], out.extents[row]) || !same_range(right.extents[n], out.extents[c]) ||
      left.extents[a].stored() != right.extents[b].stored() || gemm.inner_block == 0 || gemm.output_columns == 0) {
    return invalid;
  }
  // The inner length counts stored elements, so padding along the inner axis takes part in the
  // product.
  const std::uint32_t inner = left.extents[a].stored();
  const std::uint32_t first_column = out.extents[c].start;
  const std::uint32_t end_column = out.extents[c].physical_end;
  // The weight load mode follows the right operand's memory class.
  const mid::operators::GemmWeightLoad weights =
      value(right.shard).tensor.format.layout.memory_class == mid::layout::MemoryClass::Txu21Interleaved
          ? mid::operators::GemmWeightLoad::Interleaved
          : mid::operators::GemmWeightLoad::Standard;
  const std::uint16_t tile = value(output).tile;

  // For example, columns 0..100 with output_columns 32 give 0..32, 32..64, 64..96 and 96..100.
  // With inner 40 and inner_block 16, each column block gets widths 16, 16 and 8.
  for (std::uint32_t c0 = first_column; c0 < end_column;) {
    const std::uint32_t c1 = end_column - c0 > gemm.output_columns ? c0 + gemm.output_columns : end_column;
    for (std::uint32_t k = 0; k < inner; k += gemm.inner_block) {
      const std::uint32_t width = std::min(gemm.inner_block, inner - k);
      // Narrowed from the operand windows, so a window's other axes are kept.
      const std::uint32_t left_start = left.extents[a].start + k;
      const std::uint32_t right_start = right.extents[b].start + k;
      const ViewConstraint left_constraint[] = {{a, left_start, left_start + width}};
      // c0 and c1 come from the output's column extent. They are valid on the right's column axis
      // n because same_range made the two ranges equal.
      const ViewConstraint right_constraints[] = {{b, right_start, right_start + width}, {n, c0, c1}};
      // The output narrows only on its columns; its row range stays whole.
      const ViewConstraint output_constraint[] = {{c, c0, c1}};
      ZELVOR_TRY_ASSIGN(auto left_view, narrow(left, left_constraint));
      ZELVOR_TRY_ASSIGN(auto right_view, narrow(right, right_constraints));
      ZELVOR_TRY_ASSIGN(auto output_view, narrow(out, output_constraint));
      TileKernelSpec::Gemm block = gemm;
      // Only the first inner block uses the planned mode. Later blocks accumulate into the same
      // output columns, forming a chain that must stay in region order.
      block.mode = k == 0 ? gemm.mode : mid::operators::GemmKernelMode::Accumulate;
      block.inner_block = width;
      // Each run carries its own block sizes, which can be smaller at the ends.
      block.output_columns = c1 - c0;
      block.weights = weights;
      ZELVOR_TRY_ASSIGN(auto run, kernel_run(provenance, block,
                                             {graph::KernelOperand{{std::move(left_view)}},
                                              graph::KernelOperand{{std::move(right_view)}}},
                                             std::move(output_view)));
      ZELVOR_TRY(append_kernel(region, tile, std::move(run)));
      // Leaves once the remaining inner length fits one block, so k is never advanced past the
      // end, where it could wrap near the top of the uint32 range.
      if (inner - k <= gemm.inner_block) break;
    }
    // The same early exit keeps c0 from moving past end_column.
    if (end_column - c0 <= gemm.output_columns) break;
    c0 += gemm.output_columns;
  }
  return {};
}

}  // namespace txu_codegen::low::expand
