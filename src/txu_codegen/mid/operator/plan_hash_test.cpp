/*
 * Tests that operator plans and conversion plans hash and compare consistently, and that tile
 * kernel specs print in a stable debug form. Two builder functions each return one fully populated
 * plan: a blocked GEMM with a parallel-reduction distribution, and a pointwise flash-attention
 * plan with a deferred output. The tests copy these plans, or change exactly one field of a fresh
 * copy. They then check that equality and `std::hash` agree on which plans are the same key. The
 * debug test pins the exact text `zelvor::debug_string` produces: the variant name first, then the
 * fields in declaration order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>
#include <vector>

#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {
namespace {

using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;

// Fills every part of a GEMM plan: operator, dispatch, per-input and output requirements and a
// non-overlap group. A change to any one of these can then be seen by the hash and equality tests.
OperatorPlan grid_gemm_plan() {
  OperatorPlan plan;
  plan.op = MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F16};
  plan.dispatch = OperatorDispatch::BlockedGemm{
      64, 64, GemmOrientation::Normal, GemmDistribution::ParallelReduction{2, 2, 4, 1, 2, ReductionStaging::Complete}};
  plan.requirements.inputs = {
      OperandRequirement{TensorFormat{Precision::f16(), Layout::amp_left(64, 8)}, 32, 16, LocalOperandStaging::Direct,
                         OperandMaterialization::DispatchSlices},
      OperandRequirement{TensorFormat{Precision::f16(), Layout::block_major_matrix(64, 8)}, 32, 0,
                         LocalOperandStaging::MatchRemote, OperandMaterialization::Complete}};
  plan.requirements.output =
      OperandRequirement{TensorFormat{Precision::f16(), Layout::amp_left_result_grid(64, 8, 4, 2, false)}, 32, 0,
                         LocalOperandStaging::Direct, OperandMaterialization::Complete};
  // The output and input 0 form one group whose storage must not overlap.
  plan.requirements.distinct_elements = {{MemoryOperand::output(), MemoryOperand::input(0)}};
  return plan;
}

// Covers the parts the GEMM plan leaves at their defaults: a Pointwise dispatch, a MayAliasInputs
// aliasing and a deferred output.
OperatorPlan flash_plan() {
  OperatorPlan plan;
  graph::AttentionOptions const options{false, graph::AttentionScale::value_bits(0x3E000000)};
  plan.op = MidOperator::FlashAttention{options, AccumulationPrecision::F32};
  plan.dispatch = OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{options, AccumulationPrecision::F32},
                                              PointwiseInputMapping::TileLocal};
  // Output may reuse input 0's storage first, then input 1's.
  plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({0, 1});
  plan.deferred_output = DeferredOutputPlan{0, graph::view::AxisFactorView{2, 0, 4}, 100, 20};
  return plan;
}

// A copy must compare equal and hash equal, for both plan kinds.
TEST(OperatorPlanHash, EqualPlansHashEqually) {
  for (const OperatorPlan& plan : {grid_gemm_plan(), flash_plan()}) {
    OperatorPlan const copy = plan;
    EXPECT_EQ(copy, plan);
    EXPECT_EQ(std::hash<OperatorPlan>{}(copy), std::hash<OperatorPlan>{}(plan));
  }
}

// Each variant after a base plan changes exactly one field of that base, so every pair must
// differ.
TEST(OperatorPlanHash, PlansDifferingInOneFieldAreDistinctKeys) {
  std::vector<OperatorPlan> variants;
  variants.push_back(grid_gemm_plan());
  variants.push_back(grid_gemm_plan());
  // Input 1's staging becomes Direct, where the base uses MatchRemote.
  variants.back().requirements.inputs[1].local_staging = LocalOperandStaging::Direct;
  variants.push_back(grid_gemm_plan());
  // The two f8f143 variants differ only in their argument, so the argument itself must reach
  // equality and the hash.
  variants.back().op.get_if<MidOperator::Gemm>()->multiply = Precision::f8f143(-1);
  variants.push_back(grid_gemm_plan());
  variants.back().op.get_if<MidOperator::Gemm>()->multiply = Precision::f8f143(1);
  variants.push_back(grid_gemm_plan());
  // Only the nested reduction staging changes, Complete to Streamed, two variant levels deep in
  // the dispatch.
  variants.back()
      .dispatch.get_if<OperatorDispatch::BlockedGemm>()
      ->distribution.get_if<GemmDistribution::ParallelReduction>()
      ->reduction_staging = ReductionStaging::Streamed;
  variants.push_back(grid_gemm_plan());
  // An empty group list must still differ from a one-group list.
  variants.back().requirements.distinct_elements.clear();
  variants.push_back(flash_plan());
  variants.push_back(flash_plan());
  // Removing the deferred output must yield a distinct key.
  variants.back().deferred_output.reset();
  variants.push_back(flash_plan());
  // Same candidates in reverse order; preference order is part of the key, so this must differ
  // from {0, 1}.
  variants.back().requirements.output_aliasing = OutputAliasing::may_alias_inputs({1, 0});

  // The set merges elements that compare equal, so its size matches the count only when no two
  // variants are equal.
  std::unordered_set<OperatorPlan> keys(variants.begin(), variants.end());
  EXPECT_EQ(keys.size(), variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The full pairwise matrix names the offending pair through the streamed indices, which the
    // set size alone cannot do.
    for (std::size_t j = 0; j < variants.size(); ++j) EXPECT_EQ(variants[i] == variants[j], i == j) << i << ' ' << j;
  }
}

// Conversion plans with the same formats and strategy hash alike, and changing only the strategy
// breaks equality.
TEST(ConversionPlanHash, EqualPlansHashEqually) {
  OperandRequirement const from{TensorFormat{Precision::f16(), Layout::amp_left(64, 4)}};
  OperandRequirement const to{TensorFormat{Precision::f16(), Layout::block_major_matrix(64, 4)}};
  ConversionPlan const plan{from, to, ConversionStrategy::StageLogicalThenTransform};
  ConversionPlan const copy = plan;
  EXPECT_EQ(std::hash<ConversionPlan>{}(copy), std::hash<ConversionPlan>{}(plan));
  EXPECT_NE(plan, (ConversionPlan{from, to, ConversionStrategy::DirectRetile}));
}

// Pins the exact debug text: the variant name, then `name: value` pairs in declaration order.
TEST(TileKernelSpecDebug, VariantNameThenFields) {
  TileKernelSpec const gemm = TileKernelSpec::Gemm{
      Precision::f16(), AccumulationPrecision::F32, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 64, 128};
  EXPECT_EQ(zelvor::debug_string(gemm),
            "Gemm { multiply: F16, accumulate: F32, mode: Accumulate, weights: Interleaved, inner_block: 64, "
            "output_columns: 128 }");
  // A field-less variant prints as its bare name, with no braces.
  EXPECT_EQ(zelvor::debug_string(TileKernelSpec{TileKernelSpec::Gelu{}}), "Gelu");
  // A default-constructed FlashAttention prints its default options: not causal, with the
  // InverseSqrtQueryWidth scale.
  EXPECT_EQ(zelvor::debug_string(TileKernelSpec{TileKernelSpec::FlashAttention{}}),
            "FlashAttention { options: AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }, "
            "accumulate: F32 }");
}

}  // namespace
}  // namespace txu_codegen::mid::operators
