// The calling convention of the device kernels: per-family validation of a kernel run (device
// symbol, pointer operands, scalar argument codes, availability) and evaluation of the scalars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"

namespace txu_codegen::kernel::abi {

// The scalar argument codes; `scalar_values` evaluates them against a run.
enum class ScalarValue : std::uint8_t {
  OutputElements = 0,
  OutputRows = 1,
  SoftmaxKeyColumns = 2,
  ExtraPartials = 3,
  GemmScaleExponent = 4,
  MergeInitial = 5,
  MergeFinalBlock = 6,
  FillChunks = 7,
  FillTailWords = 8,
  LogicalRows = 9,
  PhysicalRows = 10,
  InputMatrices = 11,
  LogicalColumns = 12,
  PhysicalColumns = 13,
  RearrangeTarget = 14,
  Reserved15 = 15,  // listed by the element-wise add family only; never evaluated
  Reserved16 = 16,
};

void debug_format(std::string& out, ScalarValue code);

struct KernelAbi {
  std::optional<std::string_view> symbol;  // the fixed device symbol; absent for generated kernels
  std::size_t pointer_operands = 0;        // 0 to 3
  std::vector<ScalarValue> scalars;
  bool unavailable = false;  // the family and formats have no device implementation

  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

void debug_format(std::string& out, const KernelAbi& abi);

// Checks `run` against its kernel family: family rule, pointer arity, one view per operand, and
// the element count the kernel accepts, reporting the first that fails.
std::expected<KernelAbi, low::call::KernelAbiError> validate_kernel_run(const low::graph::KernelRun& run);

// The scalar arguments of `run`, one per code in order.
std::expected<std::vector<std::uint32_t>, low::call::KernelAbiError> scalar_values(std::span<const ScalarValue> codes,
                                                                                   const low::graph::KernelRun& run);

}  // namespace txu_codegen::kernel::abi
