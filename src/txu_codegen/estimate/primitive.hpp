// The estimated tile cycles of one device-kernel call: every constant of the kernel cost model.
#pragma once

#include <cstdint>
#include <span>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::estimate::primitive {

// Cycles of one call of `kernel` that reads `inputs` (the per-tile types of its input operands, in
// operand order) and writes `output`. Never fails: saturates at u64::MAX, and a kernel that cannot
// be estimated (a flash attention without three operands of one rank of at least 2) costs u64::MAX.
std::uint64_t kernel_cycles(const txu_codegen::mid::operators::TileKernelSpec& kernel,
                            std::span<const txu_codegen::mid::layout::TensorType> inputs,
                            const txu_codegen::mid::layout::TensorType& output);

}  // namespace txu_codegen::estimate::primitive
