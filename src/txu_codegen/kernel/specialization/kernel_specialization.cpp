// Derivation of kernel specializations from kernel runs.
#include "txu_codegen/kernel/specialization/kernel_specialization.hpp"

#include <optional>
#include <span>

#include "txu_codegen/internal/overloaded.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::kernel::specialization {
namespace {

using low::call::KernelAbiError;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

// The rows of a run: the product of the physical lengths of every output axis but the column
// axis, which is the last axis, or the second-last for the transposed matrix-unit output orders.
std::expected<std::uint32_t, KernelAbiError> run_rows(const low::graph::KernelRun& run) {
  // Only the output view decides the rows; the operand views are not read.
  const std::vector<ShardExtent>& extents = run.output.extents;
  std::optional<AmpOrder> const amp = run.requirements().output.layout.order.as_amp();
  // Comparing the optional with an enum value is false when the order is not a matrix-unit order,
  // so such orders use the last axis.
  bool const transposed = amp == AmpOrder::TransposedLeft || amp == AmpOrder::TransposedOutput;
  std::size_t const from_end = transposed ? 2 : 1;
  // Too few axes is an error: no axes at all, or a single axis in a transposed order.
  if (extents.size() < from_end) return std::unexpected(KernelAbiError::MissingGemmRows{});
  std::size_t const column_axis = extents.size() - from_end;
  // The product starts at 1, so a row-major view with only a column axis has one row.
  std::uint32_t rows = 1;
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    if (axis == column_axis) continue;
    // Stored lengths are multiplied with an overflow check. An overflow is reported with the same
    // error as a missing row axis, as for {65536, 65536, 4}.
    auto const product = zelvor::checked_mul<std::uint32_t>(rows, extents[axis].stored());
    if (!product) return std::unexpected(KernelAbiError::MissingGemmRows{});
    rows = *product;
  }
  // Any zero stored length outside the column axis makes the product 0, which is rejected.
  if (rows == 0) return std::unexpected(KernelAbiError::MissingGemmRows{});
  return rows;
}

// Logical and physical lengths of the rows (second-last) and columns (last) axes of a view.
struct MatrixExtents {
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
};

std::optional<MatrixExtents> matrix_extents(std::span<const ShardExtent> extents) {
  // A view with fewer than two axes has no matrix; the callers turn this into RequirementMismatch.
  if (extents.size() < 2) return std::nullopt;
  const ShardExtent& rows = extents[extents.size() - 2];
  const ShardExtent& columns = extents.back();
  // Both lengths of an axis are measured from its start. An axis starting at 8 with ends 30 and 40
  // gives 22 logical and 32 physical.
  return MatrixExtents{rows.logical_end - rows.start, rows.physical_end - rows.start,
                       columns.logical_end - columns.start, columns.physical_end - columns.start};
}

std::optional<RearrangeTarget> rearrange_target(const ElementOrder& to) {
  if (std::optional<AmpOrder> const amp = to.as_amp()) {
    // Only the Left and TransposedRight matrix-unit orders are rearrangement targets. Every other
    // matrix-unit order returns nothing.
    if (*amp == AmpOrder::Left) return RearrangeTarget::amp_left();
    if (*amp == AmpOrder::TransposedRight) return RearrangeTarget::amp_transposed_right();
    return std::nullopt;
  }
  if (std::optional<BlockMajorOrder> const block = to.as_block_major()) {
    // A transposed block-major order is not a Matrix kind, so it has no target.
    if (block->kind == BlockMajorOrder::Kind::Matrix) {
      return RearrangeTarget::block_major(block->row_block, block->column_block);
    }
  }
  return std::nullopt;
}

std::optional<UnpackSource> unpack_source(const ElementOrder& from) {
  std::optional<AmpOrder> const amp = from.as_amp();
  // A view that is not in a matrix-unit order compares unequal to both values and yields nothing.
  if (amp == AmpOrder::Output) return UnpackSource::AmpOutput;
  if (amp == AmpOrder::TransposedLeft) return UnpackSource::AmpTransposedLeft;
  return std::nullopt;
}

std::expected<KernelSpecialization, KernelAbiError> rearrangement(const low::graph::KernelRun& run,
                                                                  const TileKernelSpec::Rearrange& kernel) {
  const ElementOrder& from = kernel.from.order;
  const ElementOrder& to = kernel.to.order;
  // A row-major source makes this a rearrangement into the target order. Otherwise the run must be
  // an unpack from a matrix-unit order into row-major order.
  if (from.is_row_major()) {
    std::optional<RearrangeTarget> const target = rearrange_target(to);
    // A rearrangement is measured on its output view. An unpack is measured further down on the
    // first view of its first operand.
    std::optional<MatrixExtents> const m = matrix_extents(run.output.extents);
    if (!target || !m) return std::unexpected(KernelAbiError::RequirementMismatch{});
    KernelSpecialization::Rearrange key{*target, m->logical_rows, m->physical_rows, m->logical_columns,
                                        m->physical_columns};
    // Partial 64-row panels of one physical width share one kernel, which reads the real extents
    // from its scalar arguments.
    if (target->kind != RearrangeTarget::Kind::AmpLeft && key.physical_rows == 64 && key.logical_rows < 64) {
      key.logical_rows = 0;
      key.logical_columns = 0;
    }
    return key;
  }
  std::optional<UnpackSource> const source = unpack_source(from);
  // The emptiness checks guard the front() calls below.
  if (!source || !to.is_row_major() || run.operands.empty() || run.operands.front().views.empty()) {
    return std::unexpected(KernelAbiError::RequirementMismatch{});
  }
  std::optional<MatrixExtents> const m = matrix_extents(run.operands.front().views.front().extents);
  if (!m) return std::unexpected(KernelAbiError::RequirementMismatch{});
  return KernelSpecialization::Unpack{*source, m->logical_rows, m->physical_rows, m->logical_columns,
                                      m->physical_columns};
}

}  // namespace

// Dispatches on the kernel family. GEMM, softmax and merge all take their rows from run_rows, so
// each fails the same way when the output has no row axis. Flash attention keeps only the shape
// that attention_shape derives from the run.
std::expected<KernelSpecialization, KernelAbiError> KernelSpecialization::from_run(const low::graph::KernelRun& run) {
  using Result = std::expected<KernelSpecialization, KernelAbiError>;
  return run.spec().visit(
      [&](const TileKernelSpec::Gemm& gemm) -> Result {
        ZELVOR_TRY_ASSIGN(auto const rows, run_rows(run));
        return Gemm{gemm.multiply, gemm.weights, gemm.inner_block, gemm.output_columns, gemm.mode, rows};
      },
      [&](const TileKernelSpec::AttentionSoftmax& softmax) -> Result {
        ZELVOR_TRY_ASSIGN(auto const rows, run_rows(run));
        return AttentionSoftmax{softmax.head_dimension, softmax.key_columns, softmax.padded_key_columns, rows};
      },
      [&](const TileKernelSpec::AttentionMerge& merge) -> Result {
        ZELVOR_TRY_ASSIGN(auto const rows, run_rows(run));
        return AttentionMerge{merge.value_dimension, merge.padded_value_dimension, merge.key_block_columns, rows};
      },
      [&](const TileKernelSpec::FlashAttention&) -> Result {
        ZELVOR_TRY_ASSIGN(auto const shape, low::call::attention_shape(run));
        return FlashAttention{shape};
      },
      [&](const TileKernelSpec::Rearrange& rearrange) -> Result { return rearrangement(run, rearrange); },
      // Families with fixed device symbols have no generated kernel.
      [](const OneOf<TileKernelSpec::FillZero, TileKernelSpec::Gelu, TileKernelSpec::ReductionSum, TileKernelSpec::Add,
                     TileKernelSpec::Cast> auto&) -> Result {
        // add_run returns before calling this for runs with a fixed symbol, so this error surfaces
        // only through direct calls.
        return std::unexpected(KernelAbiError::RequirementMismatch{});
      });
}

void debug_format(std::string& out, const RearrangeTarget& target) {
  switch (target.kind) {
    case RearrangeTarget::Kind::AmpLeft:
      out += "AmpLeft";
      return;
    case RearrangeTarget::Kind::AmpTransposedRight:
      out += "AmpTransposedRight";
      return;
    case RearrangeTarget::Kind::BlockMajor:
      zelvor::DebugStruct(out, "BlockMajor")
          .field("row_block", target.row_block)
          .field("column_block", target.column_block)
          .finish();
      return;
  }
}

// Any value other than AmpOutput prints as AmpTransposedLeft.
void debug_format(std::string& out, UnpackSource source) {
  out += source == UnpackSource::AmpOutput ? "AmpOutput" : "AmpTransposedLeft";
}

namespace kernel_specialization {

void debug_format(std::string& out, const Gemm& key) {
  zelvor::DebugStruct(out, "Gemm")
      .field("precision", key.precision)
      .field("weight_load", key.weight_load)
      .field("inner_block", key.inner_block)
      .field("output_columns", key.output_columns)
      .field("mode", key.mode)
      .field("rows", key.rows)
      .finish();
}

void debug_format(std::string& out, const FlashAttention& key) {
  zelvor::DebugStruct(out, "FlashAttention").field("shape", key.shape).finish();
}

void debug_format(std::string& out, const AttentionSoftmax& key) {
  zelvor::DebugStruct(out, "AttentionSoftmax")
      .field("head_dimension", key.head_dimension)
      .field("key_columns", key.key_columns)
      .field("padded_key_columns", key.padded_key_columns)
      .field("rows", key.rows)
      .finish();
}

void debug_format(std::string& out, const AttentionMerge& key) {
  zelvor::DebugStruct(out, "AttentionMerge")
      .field("value_dimension", key.value_dimension)
      .field("padded_value_dimension", key.padded_value_dimension)
      .field("key_block_columns", key.key_block_columns)
      .field("rows", key.rows)
      .finish();
}

void debug_format(std::string& out, const Rearrange& key) {
  zelvor::DebugStruct(out, "Rearrange")
      .field("target", key.target)
      .field("logical_rows", key.logical_rows)
      .field("physical_rows", key.physical_rows)
      .field("logical_columns", key.logical_columns)
      .field("physical_columns", key.physical_columns)
      .finish();
}

void debug_format(std::string& out, const Unpack& key) {
  zelvor::DebugStruct(out, "Unpack")
      .field("source", key.source)
      .field("logical_rows", key.logical_rows)
      .field("physical_rows", key.physical_rows)
      .field("logical_columns", key.logical_columns)
      .field("physical_columns", key.physical_columns)
      .finish();
}

}  // namespace kernel_specialization

void debug_format(std::string& out, const KernelSpecialization& key) {
  // The unqualified call lets each alternative pick its own overload from the
  // kernel_specialization namespace.
  std::visit([&out](const auto& alternative) { debug_format(out, alternative); }, key.value);
}

}  // namespace txu_codegen::kernel::specialization
