// Collection of the kernels a projected program needs.
#include "txu_codegen/kernel/specialization/kernel_inventory.hpp"

#include <cassert>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/kernel/abi/kernel_abi.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::kernel::specialization {
namespace {

using low::call::KernelAbiError;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

// Validation runs first, so a run that fails it never reaches the specialization step. A run
// without a device implementation fails here as well, even in a family with a fixed symbol. A
// fixed-symbol run only sets a flag. Every other run is turned into a specialization key and filed
// into the matching set.
std::expected<void, KernelAbiError> add_run(KernelInventory& inventory, const low::graph::KernelRun& run) {
  ZELVOR_TRY_ASSIGN(auto const abi, abi::validate_kernel_run(run));
  // This check comes before the symbol check. An Add run without a device implementation therefore
  // fails even though its family has a fixed symbol.
  if (abi.unavailable) return std::unexpected(KernelAbiError::Unavailable{run.spec()});
  if (abi.symbol) {
    // Of the families with fixed symbols, GELU and the reduction use runtime routines of their own.
    run.spec().visit(
        [&](const TileKernelSpec::Gelu&) { inventory.uses_gelu = true; },
        [&](const TileKernelSpec::ReductionSum&) { inventory.uses_reduction_sum = true; },
        [](const OneOf<TileKernelSpec::FillZero, TileKernelSpec::Gemm, TileKernelSpec::Add,
                       TileKernelSpec::FlashAttention, TileKernelSpec::AttentionSoftmax, TileKernelSpec::AttentionMerge,
                       TileKernelSpec::Cast, TileKernelSpec::Rearrange> auto&) {});
    // Returning here keeps fixed-symbol runs away from from_run, which rejects the FillZero, Gelu,
    // ReductionSum, Add and Cast families with RequirementMismatch.
    return {};
  }
  ZELVOR_TRY_ASSIGN(auto const key, KernelSpecialization::from_run(run));
  key.visit(
      [&](const KernelSpecialization::Gemm& gemm) {
        // The group key leaves out the mode, so an Initialize run and an Accumulate run with the
        // same row count add one entry. For example, f16 runs with 16, 16 and 8 rows leave the
        // group with the rows {8, 16}.
        inventory.gemm_rows[GemmGroup{gemm.precision, gemm.weight_load, gemm.inner_block, gemm.output_columns}].insert(
            gemm.rows);
      },
      [&](const KernelSpecialization::FlashAttention& attention) {
        // Only the shape is kept, so two runs with equal shapes count once.
        inventory.flash_attention_shapes.insert(attention.shape);
      },
      [&](const KernelSpecialization::Rearrange& rearrange) { inventory.rearrangements.insert(rearrange); },
      [&](const KernelSpecialization::Unpack& unpack) { inventory.unpacks.insert(unpack); },
      [&](const OneOf<KernelSpecialization::AttentionSoftmax, KernelSpecialization::AttentionMerge> auto&) {
        // The whole key is stored, so softmax and merge keys share one set, ordered by variant and
        // then by field.
        inventory.attention_kernels.insert(key);
      });
  return {};
}

}  // namespace

std::expected<void, KernelAbiError> KernelInventory::collect(const low::LowProgram& program,
                                                             const low::TileWorkList& list) {
  // Items are handled in list order, and each TRY returns on the first error. Anything inserted
  // before that error stays in the inventory. Every member is a set, a map of sets or a flag, so
  // reaching the same body twice adds nothing new.
  for (const low::TileWorkRef item : program.work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::Kernel:
        // The assert checks only debug builds; a release build dereferences the pointer directly.
        assert(item.kernel != nullptr);
        ZELVOR_TRY(add_run(*this, *item.kernel));
        break;
      case low::TileWorkKind::Repeat:
        assert(item.repeat != nullptr);
        // The recursion depth follows how deeply the repeats are nested.
        ZELVOR_TRY(collect(program, item.repeat->body));
        break;
      // These work items run no kernel, so they add nothing.
      case low::TileWorkKind::LocalCopy:
      case low::TileWorkKind::Exchange:
      case low::TileWorkKind::Checkpoint:
        break;
    }
  }
  return {};
}

void debug_format(std::string& out, const GemmGroup& group) {
  zelvor::DebugStruct(out, "GemmGroup")
      .field("precision", group.precision)
      .field("weight_load", group.weight_load)
      .field("inner_block", group.inner_block)
      .field("output_columns", group.output_columns)
      .finish();
}

// Fields are printed in declaration order, so the text of two equal inventories is the same.
void debug_format(std::string& out, const KernelInventory& inventory) {
  zelvor::DebugStruct(out, "KernelInventory")
      .field("gemm_rows", inventory.gemm_rows)
      .field("rearrangements", inventory.rearrangements)
      .field("unpacks", inventory.unpacks)
      .field("flash_attention_shapes", inventory.flash_attention_shapes)
      .field("attention_kernels", inventory.attention_kernels)
      .field("uses_gelu", inventory.uses_gelu)
      .field("uses_reduction_sum", inventory.uses_reduction_sum)
      .finish();
}

}  // namespace txu_codegen::kernel::specialization
