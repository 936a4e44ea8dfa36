// The error of the kernel call interface: runs that do not fit their kernel family's calling
// convention, kernels without a device implementation, and element counts the kernels cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::low::call {

struct KernelAbiError {
  // "kernel requirements do not match the tile-kernel family"
  struct RequirementMismatch {
    bool operator==(const RequirementMismatch&) const = default;
  };
  // "kernel run has {} pointer operands, ABI requires {}" (actual, expected)
  struct PointerArity {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const PointerArity&) const = default;
  };
  // "kernel operand {} is fragmented into multiple views"
  struct FragmentedOperand {
    std::size_t operand = 0;
    bool operator==(const FragmentedOperand&) const = default;
  };
  // "kernel {} has no device implementation": the run's kernel in its debug form. The kernel is
  // held out of line (shared, never changed): an inline TileKernelSpec here trips g++ 12's
  // maybe-uninitialized analysis wherever the error is moved. Equal when the kernels are equal.
  struct Unavailable {
    Unavailable(mid::operators::TileKernelSpec kernel)
        : spec(std::make_shared<const mid::operators::TileKernelSpec>(std::move(kernel))) {}

    std::shared_ptr<const mid::operators::TileKernelSpec> spec;

    bool operator==(const Unavailable& other) const { return *spec == *other.spec; }
  };
  // "GEMM output view does not have a matrix row axis"
  struct MissingGemmRows {
    bool operator==(const MissingGemmRows&) const = default;
  };
  // "kernel element count overflowed"
  struct ElementCountOverflow {
    bool operator==(const ElementCountOverflow&) const = default;
  };
  // "kernel {} requires an element count divisible by {}, got {}" (symbol, divisor, count); the
  // symbol is static text.
  struct UnsupportedElementCount {
    std::string_view symbol;
    std::uint32_t count = 0;
    std::uint32_t divisor = 0;
    bool operator==(const UnsupportedElementCount&) const = default;
  };

  using Variant = std::variant<RequirementMismatch, PointerArity, FragmentedOperand, Unavailable, MissingGemmRows,
                               ElementCountOverflow, UnsupportedElementCount>;

  template <zelvor::CaseOf<Variant> Case>
  KernelAbiError(Case error) : variant(std::move(error)) {}
  // Copied, moved and destroyed out of line: inlined into a caller, g++ 12 reports the inactive
  // cases of a moved variant as maybe uninitialized.
  KernelAbiError(const KernelAbiError& other);
  KernelAbiError(KernelAbiError&& other) noexcept;
  KernelAbiError& operator=(const KernelAbiError& other);
  KernelAbiError& operator=(KernelAbiError&& other) noexcept;
  ~KernelAbiError();

  std::string message() const;

  friend bool operator==(const KernelAbiError&, const KernelAbiError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const KernelAbiError& error);

}  // namespace txu_codegen::low::call
