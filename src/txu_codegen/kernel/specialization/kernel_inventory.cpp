// Collection of the kernels a projected program needs.
#include "txu_codegen/kernel/specialization/kernel_inventory.hpp"

#include <cassert>

#include "txu_codegen/kernel/abi/kernel_abi.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::kernel::specialization {
namespace {

using low::call::KernelAbiError;
using mid::operators::TileKernelSpec;

std::expected<void, KernelAbiError> add_run(KernelInventory& inventory, const low::graph::KernelRun& run) {
  ZELVOR_TRY_ASSIGN(auto const abi, abi::validate_kernel_run(run));
  if (abi.unavailable) return std::unexpected(KernelAbiError::unavailable(run.spec()));
  if (abi.symbol) {
    if (run.spec().is<TileKernelSpec::Gelu>()) inventory.uses_gelu = true;
    if (run.spec().is<TileKernelSpec::ReductionSum>()) inventory.uses_reduction_sum = true;
    return {};
  }
  ZELVOR_TRY_ASSIGN(auto const key, KernelSpecialization::from_run(run));
  if (const auto* gemm = key.get_if<KernelSpecialization::Gemm>()) {
    inventory.gemm_rows[GemmGroup{gemm->precision, gemm->weight_load, gemm->inner_block, gemm->output_columns}].insert(
        gemm->rows);
  } else if (const auto* attention = key.get_if<KernelSpecialization::FlashAttention>()) {
    inventory.flash_attention_shapes.insert(attention->shape);
  } else if (const auto* rearrange = key.get_if<KernelSpecialization::Rearrange>()) {
    inventory.rearrangements.insert(*rearrange);
  } else if (const auto* unpack = key.get_if<KernelSpecialization::Unpack>()) {
    inventory.unpacks.insert(*unpack);
  } else {
    inventory.attention_kernels.insert(key);
  }
  return {};
}

}  // namespace

std::expected<void, KernelAbiError> KernelInventory::collect(const low::LowProgram& program,
                                                             const low::TileWorkList& list) {
  for (const low::TileWorkRef item : program.work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::Kernel:
        assert(item.kernel != nullptr);
        ZELVOR_TRY(add_run(*this, *item.kernel));
        break;
      case low::TileWorkKind::Repeat:
        assert(item.repeat != nullptr);
        ZELVOR_TRY(collect(program, item.repeat->body));
        break;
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
