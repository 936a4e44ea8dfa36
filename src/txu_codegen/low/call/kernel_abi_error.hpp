// The error of the kernel call interface: runs that do not fit their kernel family's calling
// convention, kernels without a device implementation, and element counts the kernels cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::low::call {

struct KernelAbiError {
  enum class Kind : std::uint8_t {
    RequirementMismatch,
    PointerArity,
    FragmentedOperand,
    Unavailable,
    MissingGemmRows,
    ElementCountOverflow,
    UnsupportedElementCount,
  };

  Kind kind = Kind::RequirementMismatch;
  std::size_t expected = 0;  // PointerArity
  std::size_t actual = 0;    // PointerArity
  std::size_t operand = 0;   // FragmentedOperand
  // Unavailable: the run's kernel (held out of line: an inline variant here trips g++ 12's
  // maybe-uninitialized analysis wherever the error is moved).
  std::shared_ptr<const mid::operators::TileKernelSpec> spec;
  std::string_view symbol;    // UnsupportedElementCount (static text)
  std::uint32_t count = 0;    // UnsupportedElementCount
  std::uint32_t divisor = 0;  // UnsupportedElementCount

  static KernelAbiError requirement_mismatch();
  static KernelAbiError pointer_arity(std::size_t expected, std::size_t actual);
  static KernelAbiError fragmented_operand(std::size_t operand);
  static KernelAbiError unavailable(mid::operators::TileKernelSpec spec);
  static KernelAbiError missing_gemm_rows();
  static KernelAbiError element_count_overflow();
  static KernelAbiError unsupported_element_count(std::string_view symbol, std::uint32_t count, std::uint32_t divisor);

  std::string message() const;

  friend bool operator==(const KernelAbiError& a, const KernelAbiError& b) {
    const bool same_spec = a.spec == b.spec || (a.spec != nullptr && b.spec != nullptr && *a.spec == *b.spec);
    return a.kind == b.kind && a.expected == b.expected && a.actual == b.actual && a.operand == b.operand &&
           same_spec && a.symbol == b.symbol && a.count == b.count && a.divisor == b.divisor;
  }
};

void debug_format(std::string& out, const KernelAbiError& error);

}  // namespace txu_codegen::low::call
