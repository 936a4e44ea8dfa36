// Messages and debug forms of kernel call interface errors.
#include "txu_codegen/low/call/kernel_abi_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::call {

namespace {

using E = KernelAbiError;

// One text overload per case. message() visits the whole variant, so a new case needs both a text
// and a debug_case overload here.
std::string text(const E::RequirementMismatch&) { return "kernel requirements do not match the tile-kernel family"; }
std::string text(const E::PointerArity& error) {
  // The message names the actual count first, while the debug form below lists expected first.
  return fmt::format("kernel run has {} pointer operands, ABI requires {}", error.actual, error.expected);
}
std::string text(const E::FragmentedOperand& error) {
  return fmt::format("kernel operand {} is fragmented into multiple views", error.operand);
}
std::string text(const E::Unavailable& error) {
  // The debug form of the kernel is read through the shared spec, which the Unavailable
  // constructor always fills.
  return fmt::format("kernel {} has no device implementation", zelvor::debug_string(*error.spec));
}
std::string text(const E::MissingGemmRows&) { return "GEMM output view does not have a matrix row axis"; }
std::string text(const E::ElementCountOverflow&) { return "kernel element count overflowed"; }
std::string text(const E::UnsupportedElementCount& error) {
  // The message order is symbol, divisor, count, which differs from the field order of the debug
  // form.
  return fmt::format("kernel {} requires an element count divisible by {}, got {}", error.symbol, error.divisor,
                     error.count);
}

// Cases without fields print as their bare name, and the other cases print in struct or tuple
// form.
void debug_case(std::string& out, const E::RequirementMismatch&) { out += "RequirementMismatch"; }
void debug_case(std::string& out, const E::PointerArity& error) {
  zelvor::DebugStruct(out, "PointerArity").field("expected", error.expected).field("actual", error.actual).finish();
}
void debug_case(std::string& out, const E::FragmentedOperand& error) {
  zelvor::debug_tuple(out, "FragmentedOperand", error.operand);
}
void debug_case(std::string& out, const E::Unavailable& error) { zelvor::debug_tuple(out, "Unavailable", *error.spec); }
void debug_case(std::string& out, const E::MissingGemmRows&) { out += "MissingGemmRows"; }
void debug_case(std::string& out, const E::ElementCountOverflow&) { out += "ElementCountOverflow"; }
void debug_case(std::string& out, const E::UnsupportedElementCount& error) {
  zelvor::DebugStruct(out, "UnsupportedElementCount")
      .field("symbol", error.symbol)
      .field("count", error.count)
      .field("divisor", error.divisor)
      .finish();
}

}  // namespace

KernelAbiError::KernelAbiError(const KernelAbiError& other) = default;
KernelAbiError::KernelAbiError(KernelAbiError&& other) noexcept = default;
KernelAbiError& KernelAbiError::operator=(const KernelAbiError& other) = default;
KernelAbiError& KernelAbiError::operator=(KernelAbiError&& other) noexcept = default;
KernelAbiError::~KernelAbiError() = default;

std::string KernelAbiError::message() const {
  // Dispatches on the active case, so the message always matches the stored error.
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const KernelAbiError& error) {
  // Writes the active case's debug form straight into `out`, appending to its contents.
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::low::call
