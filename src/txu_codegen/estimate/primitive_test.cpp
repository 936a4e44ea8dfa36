/*
 * Checks kernel_cycles against a table of kernel, input types, output type and expected cycles,
 * with each row named in failure output. The rows reach every pricing branch with small worked
 * shapes. They also cover the edges: empty outputs costing only the call overhead, rounding up,
 * saturation before rounding, and flash-attention operands that cannot be priced. A second test
 * shows that the GEMM mode, weight load and accumulation precision in the spec leave the price
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "txu_codegen/estimate/primitive.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::primitive {
namespace {

using graph::TensorShape;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorType;
using mid::operators::AccumulationPrecision;
using mid::operators::GemmKernelMode;
using mid::operators::GemmWeightLoad;
using mid::operators::TileKernelSpec;

// The largest 32-bit dimension; three of them multiply past u64::MAX and force saturation.
constexpr std::uint32_t u32_max = 0xFFFF'FFFF;

// Defaults to F16, row-major and the standard memory class. Only the order and memory class are
// set on the layout.
TensorType tensor(TensorShape shape, Precision precision = Precision::f16(),
                  ElementOrder order = ElementOrder::row_major(),
                  MemoryClass memory_class = MemoryClass::Txu21Standard) {
  Layout layout;
  layout.order = order;
  layout.memory_class = memory_class;
  return TensorType{std::move(shape), TensorFormat{precision, layout}};
}

// Fixes the accumulation precision, mode and weight load, which the pricing ignores. Only the
// multiply precision, inner block and output columns vary.
TileKernelSpec gemm(Precision multiply, std::uint32_t inner_block, std::uint32_t output_columns) {
  return TileKernelSpec::Gemm{
      multiply,      AccumulationPrecision::F32, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, inner_block,
      output_columns};
}

// One table row: `name` labels a failure, and `cycles` is the exact expected price.
struct Case {
  std::string name;
  TileKernelSpec kernel;
  std::vector<TensorType> inputs;
  TensorType output;
  std::uint64_t cycles;
};

// Fill of nothing costs 11 although the output has 1,000 elements, because fill pricing reads only
// the spec's bytes. The saturating add and flash rows divide u64::MAX and round up, hence the + 1
// before the overhead.
TEST(KernelCycles, TableOfKernels) {
  // The one block-major order with the cheaper rearrange rate.
  const ElementOrder matrix_64_16 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  const TensorType standard_weights = tensor({16, 16});
  // Same shape as standard_weights but interleaved, which lowers the F16 weight load only when
  // passed as the second input.
  const TensorType interleaved_weights =
      tensor({16, 16}, Precision::f16(), ElementOrder::row_major(), MemoryClass::Txu21Interleaved);
  // Sample traces: gelu over 4 x 8 = 32 elements is 10 x 32 + 11 = 331. The f32 gemm 16x16 has 64
  // effective rows, so 256 + ceil(2126 / 4) = 532, plus 294, is 1,082. The transposed output {4,
  // 16, 32} has 128 rows: 2 x 128 x 16 x 16 / 256 + 11 = 267. The saturating f8 gemm gives
  // ceil(u64::MAX / 256) = 2^56, plus 11. With weights not given there is only one input, so the
  // 1063 load applies.
  const std::vector<Case> cases = {
      {"fill of nothing", TileKernelSpec::FillZero{0, 0, false}, {}, tensor({1000}), 11},
      {"fill of one line", TileKernelSpec::FillZero{64, 48, true}, {}, tensor({0}), 12},
      {"fill of a line and a byte", TileKernelSpec::FillZero{0, 49, false}, {}, tensor({0}), 13},
      {"gelu of nothing", TileKernelSpec::Gelu{}, {}, tensor({0}), 11},
      {"add of nothing", TileKernelSpec::Add{}, {}, tensor({0}), 11},
      {"gelu", TileKernelSpec::Gelu{}, {}, tensor({4, 8}), 331},
      {"add rounds up", TileKernelSpec::Add{}, {}, tensor({100}), 18},
      {"reduction over bytes", TileKernelSpec::ReductionSum{3}, {}, tensor({16}, Precision::f32()), 267},
      {"softmax", TileKernelSpec::AttentionSoftmax{16, 8, 16}, {}, tensor({2, 8}), 171},
      {"merge", TileKernelSpec::AttentionMerge{8, 16, 64, true, false}, {}, tensor({2, 8}), 75},
      {"cast", TileKernelSpec::Cast{Precision::f32(), Precision::f16()}, {}, tensor({20}), 14},
      {"rearrange into matrix 64x16",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), matrix_64_16),
       8192},
      {"rearrange into row-major", TileKernelSpec::Rearrange{}, {}, tensor({1024}), 10251},
      {"rearrange into transposed matrix",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))),
       10251},
      {"rearrange into matrix 32x16",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), ElementOrder::block_major(BlockMajorOrder::matrix(32, 16))),
       10251},
      {"rearrange into left",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), ElementOrder::amp(AmpOrder::Left)),
       4107},
      {"rearrange into transposed right",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight)),
       3083},
      {"rearrange into output",
       TileKernelSpec::Rearrange{},
       {},
       tensor({1024}, Precision::f16(), ElementOrder::amp(AmpOrder::Output)),
       10251},
      {"f16 gemm", gemm(Precision::f16(), 16, 16), {tensor({16, 16}), standard_weights}, tensor({16, 16}), 624},
      {"f16 gemm, interleaved weights",
       gemm(Precision::f16(), 16, 16),
       {tensor({16, 16}), interleaved_weights},
       tensor({16, 16}),
       593},
      {"f16 gemm, weights not given", gemm(Precision::f16(), 16, 16), {interleaved_weights}, tensor({16, 16}), 624},
      {"f32 gemm", gemm(Precision::f32(), 16, 16), {tensor({16, 16}), interleaved_weights}, tensor({16, 16}), 1082},
      {"f8 gemm", gemm(Precision::f8f143(3), 16, 16), {}, tensor({16, 16}), 43},
      {"gemm rows without the column axis of a transposed output",
       gemm(Precision::f8f143(0), 16, 16),
       {},
       tensor({4, 16, 32}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedOutput)),
       267},
      {"gemm over a one-axis transposed output",
       gemm(Precision::f8f143(0), 256, 1),
       {},
       tensor({5}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft)),
       13},
      {"gemm over a scalar output", gemm(Precision::f8f143(0), 256, 1), {}, tensor({}), 13},
      {"f8 gemm saturates before rounding",
       gemm(Precision::f8f143(0), u32_max, u32_max),
       {},
       tensor({u32_max, u32_max, u32_max}),
       (std::uint64_t{1} << 56) + 11},
      {"flash attention",
       TileKernelSpec::FlashAttention{},
       {tensor({2, 8, 16}), tensor({2, 32, 16}), tensor({2, 32, 8})},
       tensor({2, 8, 8}),
       8203},
      {"flash attention with two operands",
       TileKernelSpec::FlashAttention{},
       {tensor({2, 8, 16}), tensor({2, 32, 16})},
       tensor({2, 8, 8}),
       zelvor::u64_max},
      {"flash attention over ranks 3, 3 and 2",
       TileKernelSpec::FlashAttention{},
       {tensor({2, 8, 16}), tensor({2, 32, 16}), tensor({32, 8})},
       tensor({2, 8, 8}),
       zelvor::u64_max},
      {"flash attention over rank 1",
       TileKernelSpec::FlashAttention{},
       {tensor({8}), tensor({8}), tensor({8})},
       tensor({8}),
       zelvor::u64_max},
      {"flash attention saturates",
       TileKernelSpec::FlashAttention{},
       {tensor({u32_max, u32_max, 1}), tensor({1, u32_max, 1}), tensor({1, 1, 1})},
       tensor({1}),
       zelvor::u64_max / 6 + 1 + 11},
      {"gelu saturates", TileKernelSpec::Gelu{}, {}, tensor({u32_max, u32_max, u32_max}), zelvor::u64_max},
      {"add saturates before rounding",
       TileKernelSpec::Add{},
       {},
       tensor({u32_max, u32_max, u32_max}),
       zelvor::u64_max / 16 + 1 + 11},
  };
  // EXPECT rather than ASSERT, so every failing row is reported, each with its name.
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_cycles(c.kernel, c.inputs, c.output), c.cycles) << c.name;
  }
}

TEST(KernelCycles, GemmModeAndWeightLoadDoNotMatter) {
  const std::vector<TensorType> inputs = {tensor({16, 16}), tensor({16, 16})};
  TileKernelSpec initialize = gemm(Precision::f16(), 32, 48);
  // Mode, weight load and accumulation precision all change together, yet the price must equal the
  // default gemm's.
  initialize.get_if<TileKernelSpec::Gemm>()->mode = GemmKernelMode::Initialize;
  initialize.get_if<TileKernelSpec::Gemm>()->weights = GemmWeightLoad::Standard;
  initialize.get_if<TileKernelSpec::Gemm>()->accumulate = AccumulationPrecision::F16;
  EXPECT_EQ(kernel_cycles(initialize, inputs, tensor({16, 48})),
            kernel_cycles(gemm(Precision::f16(), 32, 48), inputs, tensor({16, 48})));
  // ceil(32 / 16) x (ceil(16 x 48 / 4) + ceil(1063 x 3 / 4)) + 294
  EXPECT_EQ(kernel_cycles(initialize, inputs, tensor({16, 48})), 2 * (192 + 798) + 294);
}

}  // namespace
}  // namespace txu_codegen::estimate::primitive
