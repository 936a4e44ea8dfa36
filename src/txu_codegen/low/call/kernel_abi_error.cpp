// Construction, messages and debug forms of kernel call interface errors.
#include "txu_codegen/low/call/kernel_abi_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::call {

namespace {

KernelAbiError of_kind(KernelAbiError::Kind kind) {
  KernelAbiError error;
  error.kind = kind;
  return error;
}

}  // namespace

KernelAbiError KernelAbiError::requirement_mismatch() { return of_kind(Kind::RequirementMismatch); }

KernelAbiError KernelAbiError::pointer_arity(std::size_t expected, std::size_t actual) {
  KernelAbiError error = of_kind(Kind::PointerArity);
  error.expected = expected;
  error.actual = actual;
  return error;
}

KernelAbiError KernelAbiError::fragmented_operand(std::size_t operand) {
  KernelAbiError error = of_kind(Kind::FragmentedOperand);
  error.operand = operand;
  return error;
}

KernelAbiError KernelAbiError::unavailable(mid::operators::TileKernelSpec spec) {
  KernelAbiError error = of_kind(Kind::Unavailable);
  error.spec = std::make_shared<const mid::operators::TileKernelSpec>(std::move(spec));
  return error;
}

KernelAbiError KernelAbiError::missing_gemm_rows() { return of_kind(Kind::MissingGemmRows); }

KernelAbiError KernelAbiError::element_count_overflow() { return of_kind(Kind::ElementCountOverflow); }

KernelAbiError KernelAbiError::unsupported_element_count(std::string_view symbol, std::uint32_t count,
                                                         std::uint32_t divisor) {
  KernelAbiError error = of_kind(Kind::UnsupportedElementCount);
  error.symbol = symbol;
  error.count = count;
  error.divisor = divisor;
  return error;
}

std::string KernelAbiError::message() const {
  switch (kind) {
    case Kind::RequirementMismatch:
      return "kernel requirements do not match the tile-kernel family";
    case Kind::PointerArity:
      return fmt::format("kernel run has {} pointer operands, ABI requires {}", actual, expected);
    case Kind::FragmentedOperand:
      return fmt::format("kernel operand {} is fragmented into multiple views", operand);
    case Kind::Unavailable:
      return fmt::format("kernel {} has no device implementation", zelvor::debug_string(*spec));
    case Kind::MissingGemmRows:
      return "GEMM output view does not have a matrix row axis";
    case Kind::ElementCountOverflow:
      return "kernel element count overflowed";
    case Kind::UnsupportedElementCount:
      return fmt::format("kernel {} requires an element count divisible by {}, got {}", symbol, divisor, count);
  }
  return {};
}

void debug_format(std::string& out, const KernelAbiError& error) {
  switch (error.kind) {
    case KernelAbiError::Kind::RequirementMismatch:
      out += "RequirementMismatch";
      return;
    case KernelAbiError::Kind::PointerArity:
      zelvor::DebugStruct(out, "PointerArity").field("expected", error.expected).field("actual", error.actual).finish();
      return;
    case KernelAbiError::Kind::FragmentedOperand:
      zelvor::debug_tuple(out, "FragmentedOperand", error.operand);
      return;
    case KernelAbiError::Kind::Unavailable:
      zelvor::debug_tuple(out, "Unavailable", *error.spec);
      return;
    case KernelAbiError::Kind::MissingGemmRows:
      out += "MissingGemmRows";
      return;
    case KernelAbiError::Kind::ElementCountOverflow:
      out += "ElementCountOverflow";
      return;
    case KernelAbiError::Kind::UnsupportedElementCount:
      zelvor::DebugStruct(out, "UnsupportedElementCount")
          .field("symbol", error.symbol)
          .field("count", error.count)
          .field("divisor", error.divisor)
          .finish();
      return;
  }
}

}  // namespace txu_codegen::low::call
