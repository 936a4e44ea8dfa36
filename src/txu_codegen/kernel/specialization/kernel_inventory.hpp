// The distinct generated kernels and fixed-kernel uses of one projected program, collected from
// the kernel runs of its work lists; the kernel build plan is made from it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "txu_codegen/kernel/specialization/kernel_specialization.hpp"
#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::kernel::specialization {

// The GEMM kernels built together: both modes of every row count of the group.
struct GemmGroup {
  mid::layout::Precision precision;
  mid::operators::GemmWeightLoad weight_load = mid::operators::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  friend constexpr auto operator<=>(const GemmGroup&, const GemmGroup&) = default;
};

void debug_format(std::string& out, const GemmGroup& group);

struct KernelInventory {
  std::map<GemmGroup, std::set<std::uint32_t>> gemm_rows;
  std::set<KernelSpecialization::Rearrange> rearrangements;
  std::set<KernelSpecialization::Unpack> unpacks;
  std::set<low::call::AttentionKernelShape> flash_attention_shapes;
  std::set<KernelSpecialization> attention_kernels;  // softmax and merge keys only
  bool uses_gelu = false;
  bool uses_reduction_sum = false;

  // Adds the kernels of `list` (a tile's work list or a repeat body) and of every repeat body it
  // reaches. Stops at the first error: a validation error, Unavailable for a run without a device
  // implementation, or an error of the run's specialization; what was added before it stays.
  std::expected<void, low::call::KernelAbiError> collect(const low::LowProgram& program, const low::TileWorkList& list);

  bool operator==(const KernelInventory&) const = default;
};

void debug_format(std::string& out, const KernelInventory& inventory);

}  // namespace txu_codegen::kernel::specialization
