// Kernel requirements by family: GEMM operands aligned to 32 bytes with a left-operand read tail
// and an output that must not overlap the left operand; rearrangements aligned to 2; the rest to 8.
#include "txu_codegen/low/call/kernel_requirements.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/internal/overloaded.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::call {

using mid::layout::Precision;
using mid::operators::MemoryOperand;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

namespace {

// The operand alignment of a kernel family: 32 bytes for GEMM, 2 for rearrangements, else 8.
std::uint32_t family_alignment(const TileKernelSpec& kernel) {
  // The eight families grouped under OneOf share alignment 8; only Gemm (32) and Rearrange (2)
  // differ.
  return kernel.visit(
      [](const TileKernelSpec::Gemm&) -> std::uint32_t { return 32; },
      [](const TileKernelSpec::Rearrange&) -> std::uint32_t { return 2; },
      [](const OneOf<TileKernelSpec::FillZero, TileKernelSpec::Gelu, TileKernelSpec::ReductionSum, TileKernelSpec::Add,
                     TileKernelSpec::FlashAttention, TileKernelSpec::AttentionSoftmax, TileKernelSpec::AttentionMerge,
                     TileKernelSpec::Cast> auto&) -> std::uint32_t { return 8; });
}

}  // namespace

KernelRequirements KernelRequirements::create(const TileKernelSpec& kernel,
                                              std::span<const mid::layout::TensorFormat> operand_formats,
                                              const mid::layout::TensorFormat& output) {
  KernelRequirements requirements;
  requirements.alignment = family_alignment(kernel);
  requirements.accesses.reserve(operand_formats.size());
  for (const mid::layout::TensorFormat& format : operand_formats) {
    // Each access starts with the family alignment and no tail, in operand order, so access i
    // describes input i.
    requirements.accesses.push_back(KernelAccess{format, requirements.alignment, 0});
  }
  requirements.output = output;
  // Only GEMM gets extra rules, and only when it has an operand, because the tail goes on the
  // first (left) operand.
  if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>(); gemm != nullptr && !requirements.accesses.empty()) {
    // The tail grows with the multiply precision: 8 bytes for F8F143, 16 for F16 and 32 for F32.
    // Any kind not listed keeps 0.
    switch (gemm->multiply.kind()) {
      case Precision::Kind::F8F143:
        requirements.accesses.front().access_tail_bytes = 8;
        break;
      case Precision::Kind::F16:
        requirements.accesses.front().access_tail_bytes = 16;
        break;
      case Precision::Kind::F32:
        requirements.accesses.front().access_tail_bytes = 32;
        break;
    }
    // The output must not share elements with input 0, the left operand that the tail lets the
    // kernel read past.
    requirements.distinct_elements.push_back({MemoryOperand::output(), MemoryOperand::input(0)});
  }
  return requirements;
}

void debug_format(std::string& out, const KernelAccess& access) {
  zelvor::DebugStruct(out, "KernelAccess")
      .field("format", access.format)
      .field("alignment", access.alignment)
      .field("access_tail_bytes", access.access_tail_bytes)
      .finish();
}

void debug_format(std::string& out, const KernelRequirements& requirements) {
  zelvor::DebugStruct(out, "KernelRequirements")
      .field("accesses", requirements.accesses)
      .field("output", requirements.output)
      .field("alignment", requirements.alignment)
      .field("access_tail_bytes", requirements.access_tail_bytes)
      .field("distinct_elements", requirements.distinct_elements)
      .finish();
}

std::size_t hash_value(const KernelRequirements& requirements) {
  // The seed takes the scalars and both list lengths before the elements, so contents split
  // differently across the lists hash differently.
  std::size_t seed = internal::hash_values(requirements.output, requirements.alignment, requirements.access_tail_bytes,
                                           requirements.accesses.size(), requirements.distinct_elements.size());
  // Each access is mixed field by field in order, so the hash depends on operand order.
  for (const KernelAccess& access : requirements.accesses) {
    internal::hash_combine(seed, access.format);
    internal::hash_combine(seed, access.alignment);
    internal::hash_combine(seed, access.access_tail_bytes);
  }
  // Each non-overlap group is hashed as an ordered range, so swapping output and input changes the
  // hash.
  for (const auto& group : requirements.distinct_elements) internal::hash_range(seed, group);
  return seed;
}

}  // namespace txu_codegen::low::call
