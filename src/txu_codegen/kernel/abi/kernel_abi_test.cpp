// The kernel call interface per family: symbols, pointer counts, scalar codes, availability, the
// validation errors in their order, and scalar evaluation.
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/kernel/abi/kernel_abi.hpp"
#include "txu_codegen/low/call/attention_shape.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::kernel::abi {
namespace {

using low::call::KernelAbiError;
using low::graph::KernelOperand;
using low::graph::KernelRun;
using low::graph::ShardView;
using low::testing::extent;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using mid::operators::TileKernelSpec;
using S = ScalarValue;
namespace k = mid::operators::tile_kernel;

// Gives a format of `precision` whose layout comes from the testing helper `whole` with first
// argument 1 and the given element order, row-major by default; block-major and amp orders are
// passed to reach the kernels' other paths.
TensorFormat format(Precision precision, ElementOrder order = ElementOrder::row_major()) {
  return TensorFormat{precision, txu_codegen::testing::whole(1, order)};
}

// Shared row-major formats; most cases build their operands and outputs from these two.
const TensorFormat f16 = format(Precision::f16());
const TensorFormat f32 = format(Precision::f32());

// Turns a list of sizes into one full extent per axis, so box({4, 8}) describes a 4 by 8 operand
// whose 32 elements the gelu case expects as its element count.
std::vector<ShardExtent> box(std::vector<std::uint32_t> dims) { return low::testing::full_extents(dims); }

// One input operand for run_of; a `views` value above 1 splits it into that many shard views,
// which validation reports as a fragmented operand.
struct Operand {
  TensorFormat format;
  std::vector<ShardExtent> extents;
  std::size_t views = 1;
};

// Builds a KernelRun from a spec, its inputs and its output. Every input view gets its own shard
// id, counted up from 1 across all operands, while the output view uses shard 0, so two operands
// with one and two views get ids 1, then 2 and 3. Requirements are derived from the spec and the
// formats, so a format the family does not accept surfaces in validation rather than here.
KernelRun run_of(TileKernelSpec spec, std::vector<Operand> operands, TensorFormat output,
                 std::vector<ShardExtent> output_extents) {
  std::vector<TensorFormat> formats;
  std::vector<KernelOperand> kernel_operands;
  std::uint32_t shard = 1;
  for (const Operand& operand : operands) {
    formats.push_back(operand.format);
    KernelOperand kernel_operand;
    // Each view repeats the operand's extents; only the shard id differs.
    for (std::size_t v = 0; v < operand.views; ++v)
      kernel_operand.views.push_back(ShardView{{shard++}, operand.extents});
    kernel_operands.push_back(std::move(kernel_operand));
  }
  auto requirements = low::call::KernelRequirements::create(spec, formats, output);
  return KernelRun::create({}, spec, std::move(kernel_operands), ShardView{{0}, std::move(output_extents)},
                           std::move(requirements));
}

// Block-major order with 16 by 16 blocks; as a rearrange target it evaluates RearrangeTarget to 2,
// and as a gelu input it selects the unsupported gelu symbol.
const ElementOrder blocked = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));

// A Rearrange spec whose source and target layouts use the testing helper `whole` with first
// argument 1 and the given orders.
k::Rearrange rearrange(ElementOrder from, ElementOrder to) {
  return k::Rearrange{txu_codegen::testing::whole(1, from), txu_codegen::testing::whole(1, to)};
}

// Checks, per family, the symbol, pointer count, scalar codes and availability that
// validate_kernel_run reports, and evaluates the scalars where a case lists them.
TEST(KernelAbi, FamilyRulesAndScalars) {
  using Symbol = std::optional<std::string_view>;
  struct Case {
    const char* name;
    KernelRun run;
    Symbol symbol;
    std::size_t pointers;
    std::vector<ScalarValue> codes;
    bool unavailable;
    std::optional<std::vector<std::uint32_t>> scalars;  // checked when given
  };
  // Two axes: the expected rearrange scalars 40, 48, 20 and 32 show 40 logical of 48 physical rows
  // on the first and 20 of 32 columns on the second.
  const std::vector<ShardExtent> rows_40_of_48{extent(0, 0, 40, 48), extent(1, 0, 20, 32)};
  // Worked values: FillZero of 96 gives 2 chunks and 0 tail words, 104 gives 2 and 1. The f8
  // gemm's scale exponent -3 becomes 4294967293, its 32-bit two's complement. Four reduction
  // partials give 3 extra partials. A 3 by 4 by 64 merge output gives 12 rows, its two flags 1 and
  // 0. Softmax lists scalars only when 100 key columns are padded to 128; at 128 of 128 it lists
  // none. Unavailable cases still report a symbol and codes.
  const Case cases[] = {
      {"fill 96",
       run_of(k::FillZero{0, 96, true}, {}, f16, {}),
       "zelvor_fill_zero_u64",
       0,
       {S::FillChunks, S::FillTailWords},
       false,
       std::vector<std::uint32_t>{2, 0}},
      {"fill 104",
       run_of(k::FillZero{8, 104, false}, {}, f16, {}),
       "zelvor_fill_zero_u64",
       0,
       {S::FillChunks, S::FillTailWords},
       false,
       std::vector<std::uint32_t>{2, 1}},
      {"gemm f16",
       run_of(k::Gemm{Precision::f16(), {}, {}, mid::operators::GemmWeightLoad::Interleaved, 64, 64},
              {{f16, box({64, 64})}, {f16, box({64, 64})}}, f16, box({64, 64})),
       std::nullopt,
       2,
       {},
       false,
       std::nullopt},
      {"gemm f8",
       run_of(k::Gemm{Precision::f8f143(-3), {}, mid::operators::GemmKernelMode::Accumulate, {}, 64, 64},
              {{format(Precision::f8f143(-3)), box({64, 64})}, {format(Precision::f8f143(-3)), box({64, 64})}}, f16,
              box({64, 64})),
       "zelvor_gemm_f8_accumulate",
       2,
       {S::GemmScaleExponent},
       true,
       std::vector<std::uint32_t>{4294967293u}},
      {"gelu",
       run_of(k::Gelu{}, {{f16, box({4, 8})}}, f16, box({4, 8})),
       "zelvor_gelu_tanh_approx_f16",
       1,
       {S::OutputElements},
       false,
       std::vector<std::uint32_t>{32}},
      {"gelu block-major input",
       run_of(k::Gelu{}, {{format(Precision::f16(), blocked), box({4, 8})}}, f16, box({4, 8})),
       "zelvor_unsupported_gelu",
       1,
       {S::OutputElements},
       true,
       std::nullopt},
      {"reduction 48",
       run_of(k::ReductionSum{4}, {{f16, box({48})}, {f16, box({192})}}, f16, box({6, 8})),
       "zelvor_reduce_sum_f16",
       2,
       {S::ExtraPartials, S::OutputElements},
       false,
       std::vector<std::uint32_t>{3, 48}},
      {"add f16",
       run_of(k::Add{}, {{f16, box({8})}, {f16, box({8})}}, f16, box({8})),
       "zelvor_add_f16",
       2,
       {S::OutputElements, S::Reserved15, S::Reserved16},
       true,
       std::nullopt},
      {"add f8",
       run_of(k::Add{}, {{f16, box({8})}, {f16, box({8})}}, format(Precision::f8f143(0)), box({8})),
       "zelvor_unsupported_f8_kernel",
       2,
       {S::OutputElements, S::Reserved15, S::Reserved16},
       true,
       std::nullopt},
      {"attention",
       run_of(k::FlashAttention{}, {{f16, box({2, 8})}, {f16, box({2, 8})}, {f16, box({2, 8})}}, f32, box({2, 8})),
       std::nullopt,
       3,
       {},
       false,
       std::nullopt},
      {"attention f16 out",
       run_of(k::FlashAttention{}, {{f16, box({2, 8})}, {f16, box({2, 8})}, {f16, box({2, 8})}}, f16, box({2, 8})),
       std::nullopt,
       3,
       {},
       true,
       std::nullopt},
      {"softmax padded",
       run_of(k::AttentionSoftmax{64, 100, 128}, {{f16, box({4, 128})}}, f16, box({4, 128})),
       std::nullopt,
       1,
       {S::OutputRows, S::SoftmaxKeyColumns},
       false,
       std::vector<std::uint32_t>{4, 100}},
      {"softmax exact",
       run_of(k::AttentionSoftmax{64, 128, 128}, {{f16, box({4, 128})}}, f16, box({4, 128})),
       std::nullopt,
       1,
       {},
       false,
       std::nullopt},
      {"merge",
       run_of(k::AttentionMerge{64, 64, 128, true, false}, {{f16, box({4, 64})}, {f16, box({4, 64})}}, f32,
              box({3, 4, 64})),
       std::nullopt,
       2,
       {S::MergeInitial, S::MergeFinalBlock, S::OutputRows},
       false,
       std::vector<std::uint32_t>{1, 0, 12}},
      {"cast f16 f32",
       run_of(k::Cast{Precision::f16(), Precision::f32()}, {{f16, box({8})}}, f32, box({8})),
       "zelvor_cast_f16_f32",
       1,
       {S::OutputElements},
       true,
       std::nullopt},
      {"cast f8 f16",
       run_of(k::Cast{Precision::f8f143(2), Precision::f16()}, {{f16, box({8})}}, f16, box({8})),
       "zelvor_cast_f8_f16",
       1,
       {S::OutputElements},
       true,
       std::nullopt},
      {"cast identity",
       run_of(k::Cast{Precision::f32(), Precision::f32()}, {{f32, box({8})}}, f32, box({8})),
       "zelvor_cast_identity",
       1,
       {S::OutputElements},
       true,
       std::nullopt},
      {"rearrange to amp left",
       run_of(rearrange(ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Left)), {{f16, rows_40_of_48}},
              format(Precision::f16(), ElementOrder::amp(AmpOrder::Left)), rows_40_of_48),
       std::nullopt,
       1,
       {S::LogicalRows, S::PhysicalRows, S::RearrangeTarget, S::LogicalColumns, S::PhysicalColumns},
       false,
       std::vector<std::uint32_t>{40, 48, 0, 20, 32}},
      {"rearrange to block-major",
       run_of(rearrange(ElementOrder::row_major(), blocked), {{f16, box({16, 16})}}, format(Precision::f16(), blocked),
              box({16, 16})),
       std::nullopt,
       1,
       {S::LogicalRows, S::PhysicalRows, S::RearrangeTarget, S::LogicalColumns, S::PhysicalColumns},
       false,
       std::vector<std::uint32_t>{16, 16, 2, 16, 16}},
      {"rearrange from amp output",
       run_of(rearrange(ElementOrder::amp(AmpOrder::Output), ElementOrder::row_major()),
              {{format(Precision::f16(), ElementOrder::amp(AmpOrder::Output)), box({3, 16, 16})}}, f16,
              box({3, 16, 16})),
       std::nullopt,
       1,
       {S::InputMatrices, S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns},
       false,
       std::vector<std::uint32_t>{3, 16, 16, 16, 16}},
      {"rearrange other",
       run_of(rearrange(ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Output)), {{f16, box({16, 16})}}, f16,
              box({16, 16})),
       "zelvor_rearrange",
       1,
       {},
       true,
       std::nullopt},
      {"rearrange f32",
       run_of(rearrange(ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Left)), {{f32, box({16, 16})}}, f32,
              box({16, 16})),
       "zelvor_rearrange",
       1,
       {},
       true,
       std::nullopt},
  };
  // Scalars are evaluated with the codes the ABI itself returned, so a wrong code list also shows
  // up as a value mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto abi = validate_kernel_run(c.run);
    ASSERT_TRUE(abi.has_value()) << abi.error().message();
    EXPECT_EQ(abi->symbol, c.symbol);
    EXPECT_EQ(abi->pointer_operands, c.pointers);
    EXPECT_EQ(abi->scalars, c.codes);
    EXPECT_EQ(abi->unavailable, c.unavailable);
    // Evaluation does not depend on availability: the unavailable f8 gemm still evaluates its
    // scale exponent.
    if (c.scalars) {
      auto values = scalar_values(abi->scalars, c.run);
      ASSERT_TRUE(values.has_value()) << values.error().message();
      EXPECT_EQ(*values, *c.scalars);
    }
  }
}

// Each run fails more than one rule or exactly one; the expected error shows which check comes
// first. The fill with an operand also has 100 elements, not a multiple of 8, yet reports pointer
// arity; the one-operand gemm reports a requirement mismatch, not arity, so the family rule
// precedes the operand count.
TEST(KernelAbi, ValidationErrorsInOrder) {
  struct Case {
    const char* name;
    KernelRun run;
    KernelAbiError error;
    const char* message;
  };
  // Worked counts: reduction 44 and gelu 3 by 3 = 9 fail divisibility by 8 and by 2. A reduction
  // of one partial fails with 48 elements although 48 is a multiple of 8, so that error also
  // covers the partial count.
  const Case cases[] = {
      {"fill with an operand", run_of(k::FillZero{0, 100, false}, {{f16, box({8})}}, f16, {}),
       KernelAbiError::PointerArity{.expected = 0, .actual = 1}, "kernel run has 1 pointer operands, ABI requires 0"},
      {"fill 100", run_of(k::FillZero{0, 100, false}, {}, f16, {}),
       KernelAbiError::UnsupportedElementCount{.symbol = "zelvor_fill_zero_u64", .count = 100, .divisor = 8},
       "kernel zelvor_fill_zero_u64 requires an element count divisible by 8, got 100"},
      {"reduction 44", run_of(k::ReductionSum{4}, {{f16, box({44})}, {f16, box({176})}}, f16, box({4, 11})),
       KernelAbiError::UnsupportedElementCount{.symbol = "zelvor_reduce_sum_f16", .count = 44, .divisor = 8},
       "kernel zelvor_reduce_sum_f16 requires an element count divisible by 8, got 44"},
      {"reduction of one partial", run_of(k::ReductionSum{1}, {{f16, box({48})}, {f16, box({48})}}, f16, box({48})),
       KernelAbiError::UnsupportedElementCount{.symbol = "zelvor_reduce_sum_f16", .count = 48, .divisor = 8},
       "kernel zelvor_reduce_sum_f16 requires an element count divisible by 8, got 48"},
      {"reduction f32", run_of(k::ReductionSum{4}, {{f16, box({48})}, {f16, box({48})}}, f32, box({48})),
       KernelAbiError::RequirementMismatch{}, "kernel requirements do not match the tile-kernel family"},
      {"gelu odd", run_of(k::Gelu{}, {{f16, box({3, 3})}}, f16, box({3, 3})),
       KernelAbiError::UnsupportedElementCount{.symbol = "zelvor_gelu_tanh_approx_f16", .count = 9, .divisor = 2},
       "kernel zelvor_gelu_tanh_approx_f16 requires an element count divisible by 2, got 9"},
      {"gelu fragmented", run_of(k::Gelu{}, {{f16, box({4}), 2}}, f16, box({4})), KernelAbiError::FragmentedOperand{0},
       "kernel operand 0 is fragmented into multiple views"},
      {"gemm one operand",
       run_of(k::Gemm{Precision::f16(), {}, {}, {}, 64, 64}, {{f16, box({64, 64})}}, f16, box({64, 64})),
       KernelAbiError::RequirementMismatch{}, "kernel requirements do not match the tile-kernel family"},
      {"gemm f32 interleaved",
       run_of(k::Gemm{Precision::f32(), {}, {}, mid::operators::GemmWeightLoad::Interleaved, 64, 64},
              {{f32, box({64, 64})}, {f32, box({64, 64})}}, f32, box({64, 64})),
       KernelAbiError::RequirementMismatch{}, "kernel requirements do not match the tile-kernel family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto abi = validate_kernel_run(c.run);
    ASSERT_FALSE(abi.has_value());
    // debug_string prints the whole error when the variant or its fields differ.
    EXPECT_EQ(abi.error(), c.error) << zelvor::debug_string(abi.error());
    EXPECT_EQ(abi.error().message(), c.message);
  }
}

// Calls scalar_values on its own, without validation, so the runs need not satisfy their family:
// the gelu run has an 8-element input but a 65536 by 65536 output, whose 4294967296 elements
// exceed 32 bits and give ElementCountOverflow.
TEST(KernelAbi, ScalarPreconditions) {
  const KernelRun gemm_no_rows = run_of(k::Gemm{Precision::f16(), {}, {}, {}, 64, 64}, {}, f16, {});
  const KernelRun gemm_zero_rows = run_of(k::Gemm{Precision::f16(), {}, {}, {}, 64, 64}, {}, f16, box({0, 64}));
  const KernelRun add = run_of(k::Add{}, {{f16, box({8})}, {f16, box({8})}}, f16, box({8}));
  const KernelRun huge = run_of(k::Gelu{}, {{f16, box({8})}}, f16, box({65536, 65536}));
  const ScalarValue rows[] = {S::OutputRows};
  const ScalarValue reserved[] = {S::Reserved15};
  const ScalarValue elements[] = {S::OutputElements};
  const ScalarValue key_columns[] = {S::SoftmaxKeyColumns};
  // OutputRows on a gemm needs a row axis of nonzero size; both a missing output extent and zero
  // rows give MissingGemmRows.
  EXPECT_EQ(scalar_values(rows, gemm_no_rows).error(), KernelAbiError::MissingGemmRows{});
  EXPECT_EQ(scalar_values(rows, gemm_zero_rows).error(), KernelAbiError::MissingGemmRows{});
  EXPECT_EQ(scalar_values(rows, gemm_zero_rows).error().message(), "GEMM output view does not have a matrix row axis");
  // Codes outside a family's list are rejected for an add run: Reserved15 as well as softmax key
  // columns.
  EXPECT_EQ(scalar_values(reserved, add).error(), KernelAbiError::RequirementMismatch{});
  EXPECT_EQ(scalar_values(key_columns, add).error(), KernelAbiError::RequirementMismatch{});
  EXPECT_EQ(scalar_values(elements, huge).error(), KernelAbiError::ElementCountOverflow{});
  // A transposed-left output counts rows over every axis but the second to last.
  const KernelRun transposed =
      run_of(k::AttentionMerge{}, {{f16, box({4})}, {f16, box({4})}},
             format(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft)), box({2, 3, 5}));
  // Axes 2, 3 and 5 skip the second to last, so rows are 2 × 5 = 10.
  EXPECT_EQ(*scalar_values(rows, transposed), std::vector<std::uint32_t>{10});
}

// The message names the spec through its debug form, here Gelu.
TEST(KernelAbi, UnavailableNamesTheKernelInItsDebugForm) {
  const KernelAbiError error = KernelAbiError::Unavailable{k::Gelu{}};
  EXPECT_EQ(error.message(), "kernel Gelu has no device implementation");
}

// The first gemm operand's access tail is 8, 16 or 32 bytes for f8, f16 and f32 gemms although all
// three get f16 input formats, so the tail follows the gemm's precision. Output and input 0 form
// one distinct-elements group, while a rearrangement lists no such group.
TEST(KernelRequirements, GemmAndRearrange) {
  const TensorFormat formats[] = {f16, f16};
  const auto gemm = low::call::KernelRequirements::create(k::Gemm{Precision::f16(), {}, {}, {}, 64, 64}, formats, f32);
  EXPECT_EQ(gemm.alignment, 32u);
  ASSERT_EQ(gemm.accesses.size(), 2u);
  EXPECT_EQ(gemm.accesses[0].access_tail_bytes, 16u);
  EXPECT_EQ(gemm.accesses[1].access_tail_bytes, 0u);
  EXPECT_EQ(gemm.accesses[1].alignment, 32u);
  EXPECT_EQ(gemm.output, f32);
  EXPECT_EQ(gemm.distinct_elements,
            (std::vector<std::vector<mid::operators::MemoryOperand>>{
                {mid::operators::MemoryOperand::output(), mid::operators::MemoryOperand::input(0)}}));
  EXPECT_EQ(low::call::KernelRequirements::create(k::Gemm{Precision::f8f143(0), {}, {}, {}, 64, 64}, formats, f16)
                .accesses[0]
                .access_tail_bytes,
            8u);
  EXPECT_EQ(low::call::KernelRequirements::create(k::Gemm{Precision::f32(), {}, {}, {}, 64, 64}, formats, f32)
                .accesses[0]
                .access_tail_bytes,
            32u);

  const auto rearranged = low::call::KernelRequirements::create(rearrange(ElementOrder::row_major(), blocked),
                                                                std::span<const TensorFormat>(formats, 1), f16);
  // A row-major to block-major rearrangement needs only 2-byte alignment, against 32 for gemm and
  // 8 for gelu.
  EXPECT_EQ(rearranged.alignment, 2u);
  EXPECT_EQ(rearranged.accesses[0].access_tail_bytes, 0u);
  EXPECT_TRUE(rearranged.distinct_elements.empty());
  EXPECT_EQ(low::call::KernelRequirements::create(k::Gelu{}, std::span<const TensorFormat>(formats, 1), f16).alignment,
            8u);
}

// attention_shape reads batch, query rows, key rows and both widths from the operands: queries of
// 8 by 128 by 64 with keys and values of 8 by 256 by 64 give {8, 128, 256, 64, 64}, and without an
// explicit scale the scale is 1/sqrt(64) = 0.125 as float bits.
TEST(AttentionShape, DefaultScaleAndRejections) {
  const auto q = box({8, 128, 64});
  const auto kv = box({8, 256, 64});
  auto shape = low::call::attention_shape(run_of(k::FlashAttention{}, {{f16, q}, {f16, kv}, {f16, kv}}, f32, q));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(*shape, (low::call::AttentionKernelShape{8, 128, 256, 64, 64, std::bit_cast<std::uint32_t>(0.125f)}));

  k::FlashAttention explicit_scale;
  // An explicit scale's bits are passed through unchanged.
  explicit_scale.options.scale = txu_codegen::graph::AttentionScale::value_bits(0x3f000000);
  EXPECT_EQ(low::call::attention_shape(run_of(explicit_scale, {{f16, q}, {f16, kv}, {f16, kv}}, f32, q))->scale_bits,
            0x3f000000u);
  // Two-axis operands count as a single matrix.
  EXPECT_EQ(
      low::call::attention_shape(
          run_of(k::FlashAttention{}, {{f16, box({128, 64})}, {f16, box({256, 64})}, {f16, box({256, 64})}}, f32, q))
          ->matrices,
      1u);

  k::FlashAttention causal;
  causal.options.causal = true;
  k::FlashAttention f16_accumulate;
  f16_accumulate.accumulate = mid::operators::AccumulationPrecision::F16;
  // Each run breaks one rule: causal masking, f16 accumulation, two operands, a fragmented key,
  // mismatched widths, key rows or batches, one-axis operands, or a non-attention spec; all report
  // RequirementMismatch.
  const KernelRun rejected[] = {
      run_of(causal, {{f16, q}, {f16, kv}, {f16, kv}}, f32, q),
      run_of(f16_accumulate, {{f16, q}, {f16, kv}, {f16, kv}}, f32, q),
      run_of(k::FlashAttention{}, {{f16, q}, {f16, kv}}, f32, q),
      run_of(k::FlashAttention{}, {{f16, q}, {f16, kv, 2}, {f16, kv}}, f32, q),
      run_of(k::FlashAttention{}, {{f16, q}, {f16, box({8, 256, 32})}, {f16, kv}}, f32, q),  // widths differ
      run_of(k::FlashAttention{}, {{f16, q}, {f16, kv}, {f16, box({8, 128, 64})}}, f32, q),  // key rows differ
      run_of(k::FlashAttention{}, {{f16, q}, {f16, box({4, 256, 64})}, {f16, kv}}, f32, q),  // batches differ
      run_of(k::FlashAttention{}, {{f16, box({64})}, {f16, box({64})}, {f16, box({64})}}, f32, q),
      run_of(k::Gelu{}, {{f16, q}, {f16, kv}, {f16, kv}}, f32, q),
  };
  for (const KernelRun& run : rejected) {
    EXPECT_EQ(low::call::attention_shape(run).error(), KernelAbiError::RequirementMismatch{});
  }
}

}  // namespace
}  // namespace txu_codegen::kernel::abi
