// The kernels of the simulated device, identified by their device symbols: the fixed GeLU and
// reduction kernels and the generated GEMM, rearrangement, unpack, flash-attention, softmax and
// merge kernels, whose shapes are written into their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace txu_sim::kernels {

// zelvor_gemm_{f16|f32}_{init|accumulate}_{small|large}_rows[_interleaved]_k{K}_c{C}_r{small}_r{large}
struct GemmKernel {
  bool f32 = false;          // binary32 operands and output; binary16 otherwise
  bool accumulate = false;   // adds to the output instead of overwriting it
  bool large = false;        // the large row count of the pair
  bool interleaved = false;  // right operand in interleaved memory
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
  std::uint32_t small_rows = 0;
  std::uint32_t large_rows = 0;

  std::uint32_t rows() const { return large ? large_rows : small_rows; }
  friend bool operator==(const GemmKernel&, const GemmKernel&) = default;
};

// zelvor_gelu_tanh_approx_f16
struct GeluKernel {
  friend bool operator==(const GeluKernel&, const GeluKernel&) = default;
};

// zelvor_reduce_sum_f16
struct ReduceKernel {
  friend bool operator==(const ReduceKernel&, const ReduceKernel&) = default;
};

// Row-major into a matrix-unit or block-major order:
// zelvor_rearrange_row_major_to_amp_f16_o{T}_r{LR}_p{PR}_c{LC}_p{PC}[_b{BH}x{BW}]
struct RearrangeKernel {
  std::uint32_t target = 0;  // 0 Left, 1 TransposedRight, 2 block-major Matrix
  std::uint32_t logical_rows = 0, physical_rows = 0, logical_columns = 0, physical_columns = 0;
  std::uint32_t row_block = 0, column_block = 0;  // block-major target only
  friend bool operator==(const RearrangeKernel&, const RearrangeKernel&) = default;
};

// A matrix-unit order into row-major: zelvor_unpack_amp_to_row_major_f16_o{S}_r{LR}_p{PR}_c{LC}_p{PC}
struct UnpackKernel {
  std::uint32_t source = 0;  // 0 Output, 1 TransposedLeft
  std::uint32_t logical_rows = 0, physical_rows = 0, logical_columns = 0, physical_columns = 0;
  friend bool operator==(const UnpackKernel&, const UnpackKernel&) = default;
};

// zelvor_flash_attention_online_f16_m{M}_q{Q}_k{K}_d{D}_v{V}_{scale bits, 8 hex digits}
struct FlashAttentionKernel {
  std::uint32_t matrices = 0, query_rows = 0, key_rows = 0, query_dimension = 0, value_dimension = 0;
  std::uint32_t scale_bits = 0;
  friend bool operator==(const FlashAttentionKernel&, const FlashAttentionKernel&) = default;
};

// zelvor_attention_softmax_q{rows}_k{key columns}_d{head dimension}_f16, or, with padded key
// columns, zelvor_attention_softmax_d{head dimension}_p{padded key columns}_f16.
struct SoftmaxKernel {
  bool padded = false;
  std::uint32_t rows = 0, key_columns = 0;  // unpadded form only
  std::uint32_t head_dimension = 0;
  std::uint32_t padded_key_columns = 0;  // padded form only
  friend bool operator==(const SoftmaxKernel&, const SoftmaxKernel&) = default;
};

// zelvor_attention_merge_v{value dimension}_p{padded value dimension}_k{key block columns}_f16
struct MergeKernel {
  std::uint32_t value_dimension = 0, padded_value_dimension = 0, key_block_columns = 0;
  friend bool operator==(const MergeKernel&, const MergeKernel&) = default;
};

using KernelName = std::variant<GemmKernel, GeluKernel, ReduceKernel, RearrangeKernel, UnpackKernel,
                                FlashAttentionKernel, SoftmaxKernel, MergeKernel>;

// The kernel a symbol names, or nothing for a symbol that names no kernel the device can run
// (F8 GEMMs, adds, casts, unsupported kernels, malformed names).
std::optional<KernelName> parse_kernel_name(std::string_view symbol);

}  // namespace txu_sim::kernels
