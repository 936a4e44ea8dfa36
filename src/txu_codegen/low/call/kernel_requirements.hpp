// The storage requirements of a kernel run: per-operand formats, alignments and access tails, the
// output format, and the groups of operands that must not share storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "txu_codegen/mid/operator/requirements.hpp"

namespace txu_codegen::low::call {

struct KernelAccess {
  mid::layout::TensorFormat format;     // the format of the operand's block value
  std::uint32_t alignment = 0;          // required byte alignment of the operand's storage
  std::uint32_t access_tail_bytes = 0;  // bytes the kernel may read past the operand's end

  friend bool operator==(const KernelAccess&, const KernelAccess&) = default;
};

struct KernelRequirements {
  std::vector<KernelAccess> accesses;  // one per operand, in operand order
  mid::layout::TensorFormat output;
  std::uint32_t alignment = 0;          // of every operand and of the output
  std::uint32_t access_tail_bytes = 0;  // of the output, always 0
  std::vector<std::vector<mid::operators::MemoryOperand>> distinct_elements;

  // The requirements of `kernel` reading operands of `operand_formats` and writing `output`.
  static KernelRequirements create(const mid::operators::TileKernelSpec& kernel,
                                   std::span<const mid::layout::TensorFormat> operand_formats,
                                   const mid::layout::TensorFormat& output);

  friend bool operator==(const KernelRequirements&, const KernelRequirements&) = default;
};

void debug_format(std::string& out, const KernelAccess& access);
void debug_format(std::string& out, const KernelRequirements& requirements);

std::size_t hash_value(const KernelRequirements& requirements);

}  // namespace txu_codegen::low::call
