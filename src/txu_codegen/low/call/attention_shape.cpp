// Shape keys of flash-attention runs, with the default scale 1/sqrt(query width) in single precision.
#include "txu_codegen/low/call/attention_shape.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::low::call {

using mid::operators::AccumulationPrecision;
using mid::operators::TileKernelSpec;

void debug_format(std::string& out, const AttentionKernelShape& shape) {
  // Fields print in declaration order, which is also the comparison order.
  zelvor::DebugStruct(out, "AttentionKernelShape")
      .field("matrices", shape.matrices)
      .field("query_rows", shape.query_rows)
      .field("key_rows", shape.key_rows)
      .field("query_dimension", shape.query_dimension)
      .field("value_dimension", shape.value_dimension)
      .field("scale_bits", shape.scale_bits)
      .finish();
}

// Family, causality and accumulation are checked before any extent is read, so a wrong family
// fails without touching the operands.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const graph::KernelRun& run) {
  const auto* attention = run.spec().get_if<TileKernelSpec::FlashAttention>();
  if (attention == nullptr || attention->options.causal || attention->accumulate != AccumulationPrecision::F32 ||
      run.operands.size() != 3) {
    return std::unexpected(KernelAbiError::RequirementMismatch{});
  }
  std::vector<std::uint32_t> sizes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (run.operands[i].views.size() != 1) return std::unexpected(KernelAbiError::RequirementMismatch{});
    // Uses each extent's stored length, so the key follows the stored sizes.
    for (const auto& extent : run.operands[i].views.front().extents) sizes[i].push_back(extent.stored());
  }
  const auto& q = sizes[0];
  const auto& k = sizes[1];
  const auto& v = sizes[2];
  const std::size_t n = q.size();
  // At least a row axis and a width axis are needed, and all three operands must have the same
  // rank.
  if (n < 2 || k.size() != n || v.size() != n) return std::unexpected(KernelAbiError::RequirementMismatch{});
  // Every leading (matrix) axis must match across query, key and value.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (q[i] != k[i] || q[i] != v[i]) return std::unexpected(KernelAbiError::RequirementMismatch{});
  }
  // Query and key must share the width, and key and value must share the row count; the value
  // width may differ.
  if (q[n - 1] != k[n - 1] || k[n - 2] != v[n - 2]) return std::unexpected(KernelAbiError::RequirementMismatch{});

  AttentionKernelShape shape;
  std::uint32_t matrices = 1;
  // Matrices is the product of the leading axes: [2, 3, 16, 64] gives 6, and a rank of 2 gives 1.
  // A product past 32 bits returns ElementCountOverflow.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    auto product = zelvor::checked_mul<std::uint32_t>(matrices, q[i]);
    if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
    matrices = *product;
  }
  shape.matrices = matrices;
  shape.query_rows = q[n - 2];
  shape.key_rows = k[n - 2];
  shape.query_dimension = q[n - 1];
  shape.value_dimension = v[n - 1];
  if (attention->options.scale.kind == txu_codegen::graph::AttentionScale::Kind::ValueBits) {
    shape.scale_bits = attention->options.scale.bits;
  } else {
    const float width = static_cast<float>(shape.query_dimension);
    // For example, a query width of 64 gives the bit pattern of 0.125.
    shape.scale_bits = std::bit_cast<std::uint32_t>(1.0f / std::sqrt(width));
  }
  return shape;
}

}  // namespace txu_codegen::low::call
