// Kernel cost model of TXU21 tiles: per-kernel cycle formulas over the output's element count.
#include "txu_codegen/estimate/primitive.hpp"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::primitive {
namespace {

namespace layout = txu_codegen::mid::layout;
namespace operators = txu_codegen::mid::operators;

using zelvor::ceil_div;
using zelvor::saturating_add;
using zelvor::saturating_mul;

// The fixed call overhead of most kernels.
constexpr std::uint64_t call_overhead = 11;

// Saturating product of the dimensions. A scalar (no dimensions) has one element, and any zero
// dimension gives 0.
std::uint64_t element_count(const graph::TensorShape& shape) {
  std::uint64_t product = 1;
  for (std::uint32_t dimension : shape.dimensions) product = saturating_mul(product, dimension);
  return product;
}

// a * E + b, saturating.
std::uint64_t linear(std::uint64_t a, std::uint64_t elements, std::uint64_t b) {
  return saturating_add(saturating_mul(a, elements), b);
}

// Output rows of a GEMM: the output's element count without its column dimension, which is the
// second-to-last dimension for transposed matrix-unit outputs and the last one otherwise.
std::uint64_t gemm_rows(const layout::TensorType& output) {
  const std::vector<std::uint32_t>& dims = output.shape.dimensions;
  // A scalar output counts as one row.
  if (dims.empty()) return 1;
  const std::optional<layout::AmpOrder> amp = output.format.layout.order.as_amp();
  const bool transposed = amp == layout::AmpOrder::TransposedLeft || amp == layout::AmpOrder::TransposedOutput;
  // Transposed outputs keep their column axis second to last. For a transposed {4, 16, 32},
  // skipped is 1 and rows are 4 x 32 = 128. For a plain {16, 16}, skipped is 1 and rows are 16.
  // For a one-axis transposed {5}, skipped is 0 and rows are 1.
  const std::size_t needed = transposed ? 2 : 1;
  const std::size_t skipped = dims.size() < needed ? 0 : dims.size() - needed;
  std::uint64_t rows = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (d != skipped) rows = saturating_mul(rows, dims[d]);
  }
  return rows;
}

std::uint64_t gemm_cycles(const operators::TileKernelSpec::Gemm& gemm, std::span<const layout::TensorType> inputs,
                          const layout::TensorType& output) {
  // The spec's mode, accumulation precision and weight-load setting are never read. Only the
  // multiply precision, inner block and output columns count, plus the second input's memory class
  // for F16.
  const std::uint64_t n = gemm.output_columns;
  const std::uint64_t k = gemm.inner_block;
  const std::uint64_t m = gemm_rows(output);
  std::uint64_t effective_rows = m;
  std::uint64_t weight_load = 1063;
  switch (gemm.multiply.kind()) {
    case layout::Precision::Kind::F8F143: {
      // F8F143 bypasses the block formula: 2 x m x n x k products at 256 a cycle. With m = n = k =
      // 16: 8,192 / 256 + 11 = 43. The product saturates before the division.
      const std::uint64_t products = saturating_mul(saturating_mul(saturating_mul(2, m), n), k);
      return saturating_add(ceil_div(products, 256), call_overhead);
    }
    case layout::Precision::Kind::F16:
      // Only a second input (the weights) in the interleaved class lowers the F16 weight load.
      // With one input, 1063 stays.
      if (inputs.size() >= 2 && inputs[1].format.layout.memory_class == layout::MemoryClass::Txu21Interleaved) {
        weight_load = 940;
      }
      break;
    case layout::Precision::Kind::F32:
      // F32 counts each output row four times.
      effective_rows = saturating_mul(4, m);
      weight_load = 2126;
      break;
  }
  // Each inner block of 16 costs ceil(rows x n / 4) + ceil(weight_load x ceil(n / 16) / 4). For
  // F16 16x16 with k 16: 1 x (64 + 266) + 294 = 624. With interleaved weights: 64 + 235 + 294 =
  // 593.
  const std::uint64_t per_block = saturating_add(ceil_div(saturating_mul(effective_rows, n), 4),
                                                 ceil_div(saturating_mul(weight_load, ceil_div(n, 16)), 4));
  return saturating_add(saturating_mul(ceil_div(k, 16), per_block), 294);
}

std::uint64_t flash_attention_cycles(std::span<const layout::TensorType> inputs) {
  // Anything but three operands of one rank of at least 2 is priced at u64::MAX.
  if (inputs.size() != 3) return zelvor::u64_max;
  const std::size_t rank = inputs[0].shape.rank();
  if (rank < 2 || inputs[1].shape.rank() != rank || inputs[2].shape.rank() != rank) return zelvor::u64_max;
  const std::vector<std::uint32_t>& queries = inputs[0].shape.dimensions;
  std::uint64_t query_rows = 1;
  // Query rows are every query dimension but the last. Key rows come from the second-to-last key
  // dimension. Widths add the query and value last dimensions in 64 bits. For {2,8,16}, {2,32,16},
  // {2,32,8}: 4 x 16 x 32 x 24 = 49,152, then / 6 = 8,192, then + 11 = 8,203.
  for (std::size_t d = 0; d + 1 < rank; ++d) query_rows = saturating_mul(query_rows, queries[d]);
  const std::uint64_t key_rows = inputs[1].shape.dimensions[rank - 2];
  const std::uint64_t widths = static_cast<std::uint64_t>(queries[rank - 1]) + inputs[2].shape.dimensions[rank - 1];
  const std::uint64_t work = saturating_mul(saturating_mul(saturating_mul(4, query_rows), key_rows), widths);
  return saturating_add(ceil_div(work, 6), call_overhead);
}

std::uint64_t rearrange_cycles(const layout::ElementOrder& order, std::uint64_t elements) {
  switch (order.kind()) {
    case layout::ElementOrder::Kind::RowMajor:
      return linear(10, elements, call_overhead);
    case layout::ElementOrder::Kind::BlockMajor: {
      const layout::BlockMajorOrder block = *order.as_block_major();
      // Only the 64 x 16 block-major matrix order gets the cheaper 4E + 4096 rate (1,024 elements
      // cost 8,192). Other block-major shapes fall back to 10E + 11.
      if (block == layout::BlockMajorOrder::matrix(64, 16)) return linear(4, elements, 4096);
      return linear(10, elements, call_overhead);
    }
    case layout::ElementOrder::Kind::Amp:
      switch (*order.as_amp()) {
        case layout::AmpOrder::Left:
          return linear(4, elements, call_overhead);
        case layout::AmpOrder::TransposedRight:
          return linear(3, elements, call_overhead);
        case layout::AmpOrder::TransposedLeft:
        case layout::AmpOrder::Output:
        case layout::AmpOrder::TransposedOutput:
          return linear(10, elements, call_overhead);
      }
  }
  // Reached only for an order kind or AMP order outside those listed above.
  return linear(10, elements, call_overhead);
}

}  // namespace

std::uint64_t kernel_cycles(const operators::TileKernelSpec& kernel, std::span<const layout::TensorType> inputs,
                            const layout::TensorType& output) {
  // Most formulas count output elements; the reduction counts output bytes.
  const std::uint64_t elements = element_count(output.shape);
  const std::uint64_t bytes = saturating_mul(elements, output.format.precision.element_size());
  return std::visit(
      [&](const auto& spec) -> std::uint64_t {
        using Spec = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::FillZero>) {
          // Priced from the spec's own byte count, not the output: 49 bytes give ceil(49 / 48) +
          // 11 = 13.
          return ceil_div(spec.bytes, 48) + call_overhead;
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::Gemm>) {
          return gemm_cycles(spec, inputs, output);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::Gelu> ||
                             std::is_same_v<Spec, operators::TileKernelSpec::AttentionSoftmax>) {
          return linear(10, elements, call_overhead);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::ReductionSum>) {
          // A 16-element F32 output is 64 bytes; with 3 partials, 4 x 64 + 11 = 267.
          return linear(static_cast<std::uint64_t>(spec.partials) + 1, bytes, call_overhead);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::Add>) {
          return saturating_add(ceil_div(elements, 16), call_overhead);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::FlashAttention>) {
          return flash_attention_cycles(inputs);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::AttentionMerge>) {
          return linear(4, elements, call_overhead);
        } else if constexpr (std::is_same_v<Spec, operators::TileKernelSpec::Cast>) {
          return saturating_add(ceil_div(elements, 8), call_overhead);
        } else {
          // Fails to compile if the variant gains an alternative without a branch above.
          static_assert(std::is_same_v<Spec, operators::TileKernelSpec::Rearrange>);
          // Priced by the order the kernel writes, not by the layouts the kernel spec names.
          return rearrange_cycles(output.format.layout.order, elements);
        }
      },
      kernel.value);
}

}  // namespace txu_codegen::estimate::primitive
