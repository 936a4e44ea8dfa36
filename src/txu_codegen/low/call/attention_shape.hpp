// The shape key of a flash-attention kernel run: matrix count, row counts, widths and scale.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"

namespace txu_codegen::low::call {

// Ordered field by field in declaration order.
struct AttentionKernelShape {
  std::uint32_t matrices = 0;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t scale_bits = 0;  // single-precision bit pattern of the softmax scale

  friend auto operator<=>(const AttentionKernelShape&, const AttentionKernelShape&) = default;
};

void debug_format(std::string& out, const AttentionKernelShape& shape);

// The shape of a non-causal, F32-accumulating flash-attention run with one view per query, key and
// value operand; RequirementMismatch for anything else, ElementCountOverflow for too many matrices.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const graph::KernelRun& run);

}  // namespace txu_codegen::low::call
