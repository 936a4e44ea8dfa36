/*
 * Tests OperatorPlan::validate and OperatorPlan::tensor_types. Helper builders make GELU, GEMM and
 * attention plans whose storage requirements copy the operand formats exactly, so each plan starts
 * out valid. A table test then changes one aspect per row and expects either success or one
 * specific PlanRejection. Further tests probe pointwise plans, views, the attention dispatches,
 * the parallel-reduction partitions, the weight shards and the swapped GEMM operands. The last
 * test checks that tensor_types takes shapes from the given types and formats from the
 * requirements.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {
namespace {

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;

// Builds an F16 tensor type with the given shape and layout.
TensorType f16(TensorShape shape, Layout layout) {
  return TensorType{std::move(shape), TensorFormat{Precision::f16(), std::move(layout)}};
}

// The requirement holds just the operand's format, so tensor_types rebuilds the same type from
// that operand's shape.
OperandRequirement plain(const TensorType& type) { return OperandRequirement{type.format}; }

// Rows split over the tiles, each row whole.
Layout row_split(std::uint16_t tiles) {
  // Splits the second-to-last axis over `tiles` tiles, with padding rejected.
  return Layout{
      layout::TensorTiling{tiles, 1, {AxisTiling{TensorAxis::from_end(2), tiles, 1, 1, 1, 1, Padding::Reject, {}}}},
      ElementOrder::row_major(), MemoryClass::Txu21Standard};
}

// A plan with its required operand types.
struct Case {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;

  // Checks the stored plan against the stored operand types.
  std::expected<void, PlanRejection> validate() const { return plan.validate(inputs, output); }
};

// The output is a [64, 64] F16 tensor. Every input is a copy of the output type, and the
// requirements mirror those types one for one.
Case pointwise_case(MidOperator op, TileKernelSpec kernel, std::size_t inputs, Layout layout) {
  Case c;
  c.output = f16({64, 64}, layout);
  c.inputs.assign(inputs, c.output);
  c.plan.op = std::move(op);
  c.plan.dispatch = OperatorDispatch::Pointwise{std::move(kernel), PointwiseInputMapping::TileLocal};
  for (const TensorType& input : c.inputs) c.plan.requirements.inputs.push_back(plain(input));
  c.plan.requirements.output = plain(c.output);
  return c;
}

// A GELU plan with one input, its rows spread over 4 tiles.
Case gelu_case() { return pointwise_case(MidOperator::Gelu{}, TileKernelSpec::Gelu{}, 1, row_split(4)); }

// A normal F16 GEMM [64, 128] x [128, 192] over a 2-tile grid, output columns in blocks of 128
// (or `output_column_block`). Output-stationary by default; the parallel-reduction form splits the
// inner dimension in two with a 1 x 2 result grid. The weight columns come in shards of 128 and
// 64 (3 blocks of 64 over 2 partitions).
Case gemm_case(bool parallel_reduction, std::uint32_t output_column_block = 128) {
  Case c;
  // The left operand is [64, 128], so its inner dimension of 128 matches the 128 rows of the
  // weights.
  TensorType const left = f16({64, 128}, Layout::amp_left_parallel_grid(64, 2, 1, 1, 2));
  TensorType const weights =
      f16({128, 192}, Layout::block_major_matrix_storage(64, 64, 2, 2, 1, MemoryClass::Txu21Standard));
  c.inputs = {left, weights};
  c.output = f16({64, 192}, Layout::amp_left_result_grid(128, 2, 1, 2, false));
  c.plan.op = MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F16};
  // Inner blocks of 64; the output column block comes from the argument.
  OperatorDispatch::BlockedGemm gemm{64, output_column_block, GemmOrientation::Normal,
                                     GemmDistribution::OutputStationary{}};
  // Replaces the output-stationary distribution with the parallel-reduction one.
  if (parallel_reduction)
    gemm.distribution = GemmDistribution::ParallelReduction{1, 2, 2, 1, 1, ReductionStaging::Complete};
  c.plan.dispatch = gemm;
  c.plan.requirements.inputs = {plain(left), plain(weights)};
  c.plan.requirements.output = plain(c.output);
  return c;
}

// A GEMM tile kernel with F16 products, F32 accumulation and 64-wide blocks, shared by both
// attention dispatches.
TileKernelSpec gemm_kernel() {
  return TileKernelSpec::Gemm{
      Precision::f16(), AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64};
}

// Single-tile attention: query [1, 64, 64], key and value [1, 128, 64].
Case attention_case(OperatorDispatch dispatch) {
  Case c;
  TensorType const query = f16({1, 64, 64}, Layout::amp_left(64, 1));
  TensorType const key = f16({1, 128, 64}, Layout::attention_key(1, 1));
  TensorType const value = f16({1, 128, 64}, Layout::block_major_matrix(64, 1));
  c.inputs = {query, key, value};
  // The output is F32 while the query, key and value are F16.
  c.output = TensorType{{1, 64, 64}, TensorFormat{Precision::f32(), Layout::attention_output(1, 1)}};
  c.plan.op = MidOperator::FlashAttention{{}, AccumulationPrecision::F32};
  c.plan.dispatch = std::move(dispatch);
  c.plan.requirements.inputs = {plain(query), plain(key), plain(value)};
  c.plan.requirements.output = plain(c.output);
  return c;
}

OperatorDispatch blocked_attention() {
  return OperatorDispatch::BlockedAttention{gemm_kernel(), gemm_kernel(), 64, 64, 64, 64};
}

// The padded key row count is the one parameter the tests vary. 128 matches the key rows and
// passes; 96 is rejected further down.
OperatorDispatch materialized_attention(std::uint32_t padded_key_rows) {
  return OperatorDispatch::MaterializedAttention{gemm_kernel(), gemm_kernel(), 64, padded_key_rows, 64, 64};
}

struct ValidateRow {
  std::string name;
  std::function<Case()> make;
  std::expected<void, PlanRejection> expected;
};

std::expected<void, PlanRejection> passes() { return {}; }

// Turns a result into a string: "passes" for success, otherwise the rejection's name. A failing
// EXPECT_EQ then shows the reason, and any two successes compare equal.
std::string outcome(const std::expected<void, PlanRejection>& result) {
  return result ? "passes" : zelvor::debug_string(result.error());
}
std::expected<void, PlanRejection> rejects(PlanRejection reason) { return std::unexpected(reason); }

// Each row names one case, builds it fresh and states the expected outcome.
TEST(OperatorPlanValidate, OneRowPerOutcome) {
  std::vector<ValidateRow> const rows = {
      {"gelu passes", gelu_case, passes()},
      {"gemm output-stationary passes", [] { return gemm_case(false, 64); }, passes()},
      {"gemm parallel reduction passes", [] { return gemm_case(true); }, passes()},
      {"blocked attention passes", [] { return attention_case(blocked_attention()); }, passes()},
      {"materialized attention with 128 key rows passes", [] { return attention_case(materialized_attention(128)); },
       passes()},
      {"operand count: two requirements for three types",
       [] {
         Case c = gemm_case(false, 64);
         // A third operand type against only two requirements.
         c.inputs.push_back(c.inputs[0]);
         return c;
       },
       rejects(PlanRejection::OperandCount)},
      {"output layout: a column partition without columns",
       [] {
         Case c = gemm_case(false, 64);
         // A View dispatch does not fit a GEMM either. The expected OutputLayout reason holds only
         // while validate reports the output layout before the dispatch mismatch.
         c.plan.dispatch = OperatorDispatch::View{};
         c.output.shape = {3, 64};
         return c;
       },
       rejects(PlanRejection::OutputLayout)},
      {"output layout: unresolvable output of a gemm",
       [] {
         Case c = gemm_case(false, 64);
         // The result grid was built for 2 tiles, so declaring 3 leaves a layout that cannot
         // resolve.
         c.output.format.layout.tiling.tile_count = 3;
         return c;
       },
       rejects(PlanRejection::OutputLayout)},
      {"dispatch: gelu with the add kernel",
       [] { return pointwise_case(MidOperator::Gelu{}, TileKernelSpec::Add{}, 1, row_split(4)); },
       rejects(PlanRejection::Dispatch)},
      {"tile count: add input on fewer tiles",
       [] {
         Case c = pointwise_case(MidOperator::Add{}, TileKernelSpec::Add{}, 2, row_split(4));
         // The second input sits on 2 tiles while the output and the first input sit on 4.
         c.inputs[1].format.layout = row_split(2);
         return c;
       },
       rejects(PlanRejection::TileCount)},
      {"gemm operand orders: transposed left",
       [] {
         Case c = gemm_case(false, 64);
         // The operand element orders stay those of an untransposed left operand, so they no
         // longer match the options.
         c.plan.op.get_if<MidOperator::Gemm>()->options.transpose_left = true;
         return c;
       },
       rejects(PlanRejection::GemmOperandOrders)},
      {"gemm operand orders: f32 product into an Amp(Left) output",
       [] {
         Case c = gemm_case(false, 64);
         // Changing only the product precision to F32 is enough to reject the Amp(Left) output.
         c.plan.op.get_if<MidOperator::Gemm>()->multiply = Precision::f32();
         return c;
       },
       rejects(PlanRejection::GemmOperandOrders)},
      {"structure: zero inner block",
       [] {
         Case c = gemm_case(false, 64);
         // An inner block of 0 fails the structural check.
         c.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->inner_block = 0;
         return c;
       },
       rejects(PlanRejection::Structure)},
  };
  // Each row builds a fresh case, and the row's name is printed on failure.
  for (const ValidateRow& row : rows) {
    Case const c = row.make();
    EXPECT_EQ(outcome(c.validate()), outcome(row.expected)) << row.name;
  }
}

TEST(OperatorPlanValidate, PointwisePlansResolveNoLayout) {
  // A layout that cannot resolve (3 declared tiles for 4 partitions) is not looked at.
  Layout broken = row_split(4);
  // The row axis is still split into 4 parts while only 3 tiles are declared, yet the pointwise
  // plan passes.
  broken.tiling.tile_count = 3;
  EXPECT_TRUE(pointwise_case(MidOperator::Gelu{}, TileKernelSpec::Gelu{}, 1, broken).validate());
}

TEST(OperatorPlanValidate, ViewNeedsMatchingShapeAndPrecision) {
  // The view maps the [1, 16, 64] input to the [4, 16, 16] output; both hold 1024 elements.
  graph::view::AxisFactorView const heads{2, 0, 4};
  Case c;
  c.inputs = {f16({1, 16, 64}, row_split(1))};
  c.output = f16({4, 16, 16}, row_split(1));
  c.plan.op = MidOperator::View{heads};
  c.plan.dispatch = OperatorDispatch::View{};
  c.plan.requirements.inputs = {plain(c.inputs[0])};
  c.plan.requirements.output = plain(c.output);
  EXPECT_TRUE(c.validate());

  Case wrong_shape = c;
  // [4, 16, 32] is not the shape the view produces.
  wrong_shape.output.shape = {4, 16, 32};
  EXPECT_EQ(wrong_shape.validate(), rejects(PlanRejection::Structure));

  Case other_scale = c;
  other_scale.inputs[0].format.precision = Precision::f8f143(1);
  // Precisions that differ only in their argument are rejected, so a view needs identical input
  // and output precisions.
  other_scale.output.format.precision = Precision::f8f143(2);
  EXPECT_EQ(other_scale.validate(), rejects(PlanRejection::Structure));

  Case pointwise = c;
  // A View operator accepts only the View dispatch.
  pointwise.plan.dispatch = OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};
  EXPECT_EQ(pointwise.validate(), rejects(PlanRejection::Dispatch));
}

TEST(OperatorPlanValidate, AttentionDispatches) {
  // Causal attention runs only as the whole-attention kernel with equal options.
  graph::AttentionOptions const causal{true, graph::AttentionScale::inverse_sqrt_query_width()};
  // Causal options are rejected under both the blocked and the materialized dispatch; the test
  // checks only that they fail, not the reason.
  for (OperatorDispatch const& dispatch : {blocked_attention(), materialized_attention(128)}) {
    Case c = attention_case(dispatch);
    c.plan.op.get_if<MidOperator::FlashAttention>()->options = causal;
    EXPECT_FALSE(c.validate()) << zelvor::debug_string(dispatch);
  }
  Case flash = attention_case(OperatorDispatch::Pointwise{
      TileKernelSpec::FlashAttention{causal, AccumulationPrecision::F32}, PointwiseInputMapping::TileLocal});
  // The options inside the kernel equal the operator's options, so the plan passes. Dropping
  // causal on the operator alone makes them differ and yields a Dispatch rejection.
  flash.plan.op.get_if<MidOperator::FlashAttention>()->options = causal;
  EXPECT_TRUE(flash.validate());
  flash.plan.op.get_if<MidOperator::FlashAttention>()->options.causal = false;
  EXPECT_EQ(flash.validate(), rejects(PlanRejection::Dispatch));

  Case short_keys = attention_case(blocked_attention());
  // A 32-row key block is rejected against the 128 key rows.
  short_keys.plan.dispatch.get_if<OperatorDispatch::BlockedAttention>()->key_block_rows = 32;
  EXPECT_EQ(short_keys.validate(), rejects(PlanRejection::Structure));

  // 96 padded key rows, fewer than the 128 keys, are rejected, while 128 passes.
  EXPECT_EQ(attention_case(materialized_attention(96)).validate(), rejects(PlanRejection::Structure));

  Case value_order = attention_case(blocked_attention());
  // The value is expected in block-major order; an Amp(Left) order is a structural rejection.
  value_order.inputs[2].format.layout.order = ElementOrder::amp(AmpOrder::Left);
  EXPECT_EQ(value_order.validate(), rejects(PlanRejection::Structure));

  Case view_dispatch = attention_case(OperatorDispatch::View{});
  // Attention does not accept the View dispatch.
  EXPECT_EQ(view_dispatch.validate(), rejects(PlanRejection::Dispatch));
}

TEST(OperatorPlanValidate, ParallelReductionPartitions) {
  // Builds the parallel-reduction GEMM and overwrites all three partition counts.
  auto with_reduction = [](std::uint16_t inner, std::uint16_t result_rows, std::uint16_t result_columns) {
    Case c = gemm_case(true);
    auto& reduction = *c.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()
                           ->distribution.get_if<GemmDistribution::ParallelReduction>();
    reduction.inner_partitions = inner;
    reduction.result_row_partitions = result_rows;
    reduction.result_column_partitions = result_columns;
    return c;
  };
  // The inner/row/column triples 1/1/1 and 3/2/2 are rejected, while 3/1/1 passes.
  EXPECT_EQ(with_reduction(1, 1, 1).validate(), rejects(PlanRejection::Structure));
  EXPECT_EQ(with_reduction(3, 2, 2).validate(), rejects(PlanRejection::Structure));
  EXPECT_TRUE(with_reduction(3, 1, 1).validate());
}

TEST(OperatorPlanValidate, WeightColumnShardsAgainstOutputColumnBlock) {
  // Weight column shards are 128 and 64 wide against an output column block of 128: the smallest
  // shard counts for output-stationary plans, the largest for parallel reductions.
  EXPECT_EQ(gemm_case(false).validate(), rejects(PlanRejection::Structure));
  // With an output column block of 64, the same output-stationary plan passes.
  EXPECT_TRUE(gemm_case(false, 64).validate());
  EXPECT_TRUE(gemm_case(true).validate());
}

TEST(OperatorPlanValidate, SwappedOperandsTooSmallAreRejected) {
  // A swapped GEMM whose left operand (input 1) has rank 0 has no inner dimension.
  Case c = gemm_case(false, 64);
  auto& gemm = *c.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  gemm.orientation = GemmOrientation::Swapped;
  // The left operand's order becomes a transposed block-major matrix to fit the Swapped
  // orientation.
  c.inputs[0].format.layout.order = ElementOrder::block_major(layout::BlockMajorOrder::transposed_matrix(64, 16));
  c.inputs[1] = f16({}, Layout{layout::TensorTiling{2, 2, {}}, ElementOrder::amp(AmpOrder::TransposedLeft),
                               MemoryClass::Txu21Standard});
  c.output.format.layout.order = ElementOrder::amp(AmpOrder::TransposedLeft);
  // The requirement is updated to keep mirroring the rank-0 operand, so the rejection comes from
  // the missing inner dimension and not from a format mismatch.
  c.plan.requirements.inputs[1] = plain(c.inputs[1]);
  EXPECT_EQ(c.validate(), rejects(PlanRejection::Structure));
}

TEST(OperatorPlanTensorTypes, PairsShapesWithRequiredFormats) {
  Case const c = gemm_case(false, 64);
  std::vector<TensorType> actual = c.inputs;
  // Every layout is replaced by a one-tile row split, yet the results still equal the original
  // types, because tensor_types takes only the shapes from these.
  for (TensorType& type : actual) type.format.layout = row_split(1);
  actual.push_back(actual[0]);  // more types than requirements: the extra one is dropped
  // [64, 192] is the GEMM's output shape, so the output type comes out equal to the case's own.
  PlanTensorTypes const types = c.plan.tensor_types(actual, TensorShape{64, 192});
  ASSERT_EQ(types.inputs.size(), 2U);
  EXPECT_EQ(types.inputs[0], c.inputs[0]);
  EXPECT_EQ(types.inputs[1], c.inputs[1]);
  EXPECT_EQ(types.output, c.output);
}

}  // namespace
}  // namespace txu_codegen::mid::operators
