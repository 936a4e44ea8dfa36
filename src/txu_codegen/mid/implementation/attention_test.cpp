/*
 * Tests the attention implementation through implement(). The Attention fixture builds a four-head
 * flash attention plan with either a blocked or a materialized dispatch. The helpers select kernel
 * operations by spec type in program order and check how per-block runs chain their accumulators.
 * The tests check block lengths, offsets and merge flags, where the value copy falls in
 * materialized mode, the softmax's view of an unpadded query, rejection of out-of-range sizes, and
 * the tiling that prepare_attention_operand spreads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/mid/implementation/builder.hpp"
#include "txu_codegen/mid/implementation/implement.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorTiling;
using layout::TensorType;
using operators::AccumulationPrecision;
using operators::OperandRequirement;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using operators::TileKernelSpec;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;

// One GEMM spec serves as both the score kernel and the probability-times-value kernel in every
// fixture.
const TileKernelSpec product = TileKernelSpec::Gemm{Precision::f16(),
                                                    AccumulationPrecision::F32,
                                                    operators::GemmKernelMode::Initialize,
                                                    operators::GemmWeightLoad::Standard,
                                                    64,
                                                    64};

// Attention of 4 heads: 128 query rows of `query_width` columns against `key_rows` keys and values of
// 64 columns; the output's heads and rows split over 8 tiles.
struct Attention {
  std::vector<TensorType> inputs;
  TensorType output;
  OperatorPlan plan;

  // The query takes the output's layout in left order, so it already sits on the output grid. Only
  // key_block_rows and the mode vary between tests.
  Attention(std::uint32_t key_rows, std::uint32_t key_block_rows, bool materialized, std::uint32_t query_width = 64) {
    output = typed({4, 128, 64}, Layout::attention_output(4, 2));
    Layout query_layout = output.format.layout;
    query_layout.order = ElementOrder::amp(AmpOrder::Left);
    inputs = {typed({4, 128, query_width}, query_layout), typed({4, key_rows, 64}, tiled(8, 8, {})),
              typed({4, key_rows, 64}, tiled(8, 8, {}))};
    plan.op = operators::MidOperator::FlashAttention{{}, AccumulationPrecision::F32};
    if (materialized) {
      plan.dispatch = OperatorDispatch::MaterializedAttention{product, product, 64, key_block_rows, 64, 64};
    } else {
      plan.dispatch = OperatorDispatch::BlockedAttention{product, product, 64, key_block_rows, 64, 64};
    }
    // The operand requirements copy each input's and the output's format.
    for (const TensorType& input : inputs) plan.requirements.inputs.push_back(OperandRequirement{input.format});
    plan.requirements.output = OperandRequirement{output.format};
  }

  std::shared_ptr<const MidProgram> implement() const { return implementation::implement(plan, inputs, output); }
};

// The kernel operations of a program holding a spec of type `Spec`, in program order.
template <class Spec>
std::vector<const MidOperation*> kernels_of(const MidProgram& program) {
  // Operations that are not kernel primitives are skipped. Program order is kept, so index b is
  // the b-th key block.
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : program.operations) {
    const auto* step = operation.kind.get_if<primitive::Primitive>();
    const auto* kernel = step ? step->get_if<primitive::Kernel>() : nullptr;
    if (kernel && kernel->kernel.is<Spec>()) found.push_back(&operation);
  }
  return found;
}

// Assumes the operation is a kernel primitive, as every pointer from kernels_of is.
const primitive::Kernel& kernel_of(const MidOperation* operation) {
  return *operation->kind.get_if<primitive::Primitive>()->get_if<primitive::Kernel>();
}

template <class Spec>
const Spec& spec_of(const MidOperation* operation) {
  return *kernel_of(operation).kernel.get_if<Spec>();
}

// Checks the accumulator chain of per-block runs: the first has none, every later one appends the
// previous run's output and aliases it.
void expect_accumulates(const std::vector<const MidOperation*>& runs) {
  // From the second run on, the aliased input is the last one, and it must be the previous run's
  // first output.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const primitive::Kernel& kernel = kernel_of(runs[i]);
    if (i == 0) {
      EXPECT_EQ(kernel.aliases_input, std::nullopt);
      continue;
    }
    ASSERT_TRUE(kernel.aliases_input);
    EXPECT_EQ(*kernel.aliases_input, runs[i]->inputs.size() - 1);
    EXPECT_EQ(runs[i]->inputs.back(), runs[i - 1]->outputs.front());
  }
}

void expect_well_formed(const MidProgram& program) {
  // The invariant check succeeds with an empty expected. The estimate's first element must equal
  // the program's own cycle count.
  EXPECT_EQ(check_implementation_invariants(program), (std::expected<void, std::string>{}));
  const auto estimate = estimate::analysis::analyze(program, {});
  ASSERT_TRUE(estimate);
  EXPECT_EQ(program.cycles(), estimate->first);
}

TEST(Attention, BlockedWalksTheKeysInBlocks) {
  // 150 keys in 64-row blocks give 3 blocks. Each block yields one softmax, one merge and two
  // GEMMs, so 6 products.
  const auto program = Attention(150, 64, false).implement();
  ASSERT_TRUE(program);
  expect_well_formed(*program);

  const auto softmax = kernels_of<TileKernelSpec::AttentionSoftmax>(*program);
  const auto merges = kernels_of<TileKernelSpec::AttentionMerge>(*program);
  const auto products = kernels_of<TileKernelSpec::Gemm>(*program);
  ASSERT_EQ(softmax.size(), 3);
  ASSERT_EQ(merges.size(), 3);
  ASSERT_EQ(products.size(), 6);
  const std::uint32_t lengths[] = {64, 64, 22};
  const std::uint32_t offsets[] = {0, 64, 128};
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(spec_of<TileKernelSpec::AttentionSoftmax>(softmax[b]),
              (TileKernelSpec::AttentionSoftmax{64, lengths[b], 64}));
    EXPECT_EQ(spec_of<TileKernelSpec::AttentionMerge>(merges[b]),
              (TileKernelSpec::AttentionMerge{64, 64, 64, b == 0, b == 2}));
    // 64 block columns plus 16 extra give 80.
    EXPECT_EQ(program->value(softmax[b]->outputs[0]).tensor_type.shape, (graph::TensorShape{4, 128, 80}));

    // The scores read the query and this key block.
    const MidOperation* scores = products[2 * b];
    const MidValueId key_block = scores->inputs[1];
    // The materialize that produced this key block must start at row 64 x b.
    const MidOperation& key_copy = *std::find_if(program->operations.begin(), program->operations.end(),
                                                 [&](const MidOperation& op) { return op.outputs[0] == key_block; });
    EXPECT_EQ(key_copy.kind.get_if<primitive::Primitive>()->get_if<primitive::Materialize>()->offsets,
              (std::vector<std::uint32_t>{0, offsets[b], 0}));
    const TensorType& key_type = program->value(key_block).tensor_type;
    // The last key block is 22 rows, not padded up to 64.
    EXPECT_EQ(key_type.shape, (graph::TensorShape{4, lengths[b], 64}));
    EXPECT_EQ(key_type.format.layout.order, ElementOrder::amp(AmpOrder::TransposedRight));
    EXPECT_EQ(kernel_of(scores).contraction,
              (primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(1), TensorAxis::from_end(1)}));

    // The block result reads the first 64 probability columns and this value block.
    const MidOperation* block_result = products[2 * b + 1];
    EXPECT_EQ(block_result->inputs[0], softmax[b]->outputs[0]);
    EXPECT_EQ(kernel_of(block_result).windows,
              (std::vector<primitive::OperandWindow>{primitive::OperandWindow{{primitive::AxisWindow{2, 0, 64}}},
                                                     primitive::OperandWindow{}}));
    EXPECT_EQ(kernel_of(block_result).contraction,
              (primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)}));
    EXPECT_EQ(program->value(block_result->inputs[1]).tensor_type.format.layout.order,
              ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
    EXPECT_EQ(merges[b]->inputs[0], block_result->outputs[0]);
    EXPECT_EQ(merges[b]->inputs[1], softmax[b]->outputs[0]);
  }
  // Softmax and merge runs both chain their accumulators block to block.
  expect_accumulates(softmax);
  expect_accumulates(merges);
  // The program's only output is the last merge.
  EXPECT_EQ(program->outputs, std::vector<MidValueId>{merges.back()->outputs[0]});
}

TEST(Attention, MaterializedMarksEveryBlockFinalAndCopiesValuesAfterTheSoftmax) {
  // A block of 192 covers all 150 keys in one block, so the softmax length is 150 and the block
  // size is 192.
  const auto one_block = Attention(150, 192, true).implement();
  ASSERT_TRUE(one_block);
  expect_well_formed(*one_block);
  const auto merges = kernels_of<TileKernelSpec::AttentionMerge>(*one_block);
  ASSERT_EQ(merges.size(), 1);
  EXPECT_EQ(spec_of<TileKernelSpec::AttentionMerge>(merges[0]),
            (TileKernelSpec::AttentionMerge{64, 64, 192, true, true}));
  const auto softmax = kernels_of<TileKernelSpec::AttentionSoftmax>(*one_block);
  ASSERT_EQ(softmax.size(), 1);
  EXPECT_EQ(spec_of<TileKernelSpec::AttentionSoftmax>(softmax[0]), (TileKernelSpec::AttentionSoftmax{64, 150, 192}));
  // The value block is the operation right after the softmax.
  const auto after_softmax = std::find_if(one_block->operations.begin(), one_block->operations.end(),
                                          [&](const MidOperation& op) { return &op == softmax[0]; }) +
                             1;
  ASSERT_NE(after_softmax, one_block->operations.end());
  EXPECT_TRUE(after_softmax->kind.get_if<primitive::Primitive>()->is<primitive::Materialize>());
  EXPECT_EQ(one_block->value(after_softmax->outputs[0]).tensor_type.format.layout.order,
            ElementOrder::block_major(BlockMajorOrder::matrix(192, 16)));

  // With three materialized blocks, every merge is final and only the first is initial.
  const auto three_blocks = Attention(150, 64, true).implement();
  ASSERT_TRUE(three_blocks);
  const auto all_final = kernels_of<TileKernelSpec::AttentionMerge>(*three_blocks);
  ASSERT_EQ(all_final.size(), 3);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(spec_of<TileKernelSpec::AttentionMerge>(all_final[b]).initial, b == 0);
    EXPECT_TRUE(spec_of<TileKernelSpec::AttentionMerge>(all_final[b]).final_block);
  }
}

TEST(Attention, SoftmaxSeesTheQueryWidthNotItsPadding) {
  // A 40-wide query is padded to 64 columns, but the softmax receives 40 as its head dimension.
  const auto program = Attention(64, 64, false, 40).implement();
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  EXPECT_EQ(spec_of<TileKernelSpec::AttentionSoftmax>(kernels_of<TileKernelSpec::AttentionSoftmax>(*program)[0])
                .head_dimension,
            40);
  // The query is copied into 64 columns first.
  const MidOperation& first = program->operations.front();
  EXPECT_EQ(first.inputs, std::vector<MidValueId>{MidValueId{0}});
  EXPECT_EQ(program->value(first.outputs[0]).tensor_type.shape, (graph::TensorShape{4, 128, 64}));
}

TEST(Attention, KeyBlocksOutsideSixteenBitsOrEmptyBuildNothing) {
  // 70,000 fails the uint16 check. A zero block fails the first check in both modes, and zero key
  // rows fail before the loop.
  EXPECT_FALSE(Attention(150, 70'000, false).implement());
  EXPECT_FALSE(Attention(150, 0, false).implement());
  EXPECT_FALSE(Attention(150, 0, true).implement());
  EXPECT_FALSE(Attention(0, 64, false).implement());
}

TEST(PrepareAttentionOperand, SpreadsHeadsColumnGroupsAndRowGroups) {
  Builder builder;
  const MidValueId key = builder.add_input(typed({4, 256, 64}, tiled(1, 1, {})));
  // Expected spread: 64 tiles over 4 heads give 16 per head. 256 / 64 gives 4 row groups, and 16 /
  // 4 gives 4 column splits, matching ceil(64 / 16). The strides are 16 for rows and 4 for
  // columns.
  const TensorType target =
      typed({4, 256, 64}, tiled(64, 16,
                                {AxisTiling{TensorAxis::from_start(0), 4, 1, 1, 1, 1, Padding::Reject, 1},
                                 AxisTiling{TensorAxis::from_start(1), 1, 1, 64, 64, 1, Padding::Zero, std::nullopt},
                                 AxisTiling{TensorAxis::from_start(2), 1, 1, 16, 16, 1, Padding::Zero, std::nullopt}},
                                ElementOrder::amp(AmpOrder::TransposedRight)));
  const std::optional<MidValueId> spread = builder.prepare_attention_operand(key, target, 64);
  ASSERT_TRUE(spread);
  EXPECT_EQ(builder.type(*spread).format.layout.tiling,
            (TensorTiling{64,
                          1,
                          {AxisTiling{TensorAxis::from_start(0), 4, 1, 1, 1, 1, Padding::Reject, 1},
                           AxisTiling{TensorAxis::from_start(1), 4, 1, 64, 64, 1, Padding::Zero, 16},
                           AxisTiling{TensorAxis::from_start(2), 4, 1, 16, 16, 1, Padding::Zero, 4}}}));
  // The spread layout must also resolve against the operand's shape.
  EXPECT_TRUE(builder.type(*spread).format.layout.resolve(builder.type(*spread).shape));

  // 70,000 heads, or a tiling naming a fourth axis, cannot be spread.
  TensorType many_heads = target;
  // 70,000 heads exceed the uint16 head limit.
  many_heads.shape.dimensions[0] = 70'000;
  EXPECT_FALSE(builder.prepare_attention_operand(key, many_heads, 64));
  TensorType fourth_axis = target;
  // from_end(4) has no dimension in rank 3.
  fourth_axis.format.layout.tiling.axes[0].axis = TensorAxis::from_end(4);
  EXPECT_FALSE(builder.prepare_attention_operand(key, fourth_axis, 64));
}

}  // namespace
}  // namespace txu_codegen::mid::implementation
