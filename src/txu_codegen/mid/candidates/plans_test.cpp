/*
 * Exercises candidate plan generation for single operations through a fixture that pairs a
 * pipeline config and a memoized cost model for a given tile count with a two-worker pool, and
 * returns only the plans reported as fitting. The attention, view and elementwise tests check
 * which dispatch kinds appear, in what order and with which input and output layouts, and how
 * config switches change the list. Other tests call lower-level steps directly: aliasing checks on
 * a hand-built plan, the operator memory fit, and GEMM plan constraints with their log output.
 * Tests that change a config field set it back before the next call depends on it.
 */
#include "txu_codegen/mid/candidates/plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/planner/plan_memory_fit.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::candidates {
namespace {

using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Txu21CostModel;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorType;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using operators::OutputAliasing;

struct Fixture {
  // The model is built from `txu21`, which is declared before `model` and so is constructed first.
  explicit Fixture(std::uint16_t tiles) : config(tiles), model(txu21, tiles) {}

  std::vector<OperatorPlan> plans(const graph::OperationKind& kind, std::vector<TensorType> inputs,
                                  graph::TensorShape output, std::vector<Layout> consumer_layouts = {}) {
    // The operation has id 3 and output value 9. The constraint test expects the id as the logged
    // `source_operation`.
    const graph::Operation operation{graph::OperationId{3}, kind, {}, {graph::ValueId{9}}};
    // One zero flag per input, so the flag list always matches the input count.
    const std::vector<std::uint8_t> flags(inputs.size(), 0);
    return candidates::plans(operation, inputs, flags, output, config, model, false, std::nullopt, consumer_layouts,
                             *pool)
        .fitting;
  }

  PipelineConfig config;
  Txu21CostModel txu21;
  MemoizedCostModel<Txu21CostModel> model;
  // The factory result is dereferenced without a check, so the fixture assumes pool creation
  // succeeds.
  std::unique_ptr<zelvor::WorkerPool> pool = *zelvor::WorkerPool::create(2, nullptr);
};

// Counts the plans whose dispatch satisfies `predicate`, for example `blocked_attention`.
std::size_t count_dispatch(const std::vector<OperatorPlan>& plans, auto predicate) {
  return static_cast<std::size_t>(
      std::ranges::count_if(plans, [&](const OperatorPlan& p) { return predicate(p.dispatch); }));
}

bool blocked_attention(const OperatorDispatch& d) { return d.is<OperatorDispatch::BlockedAttention>(); }
bool materialized_attention(const OperatorDispatch& d) { return d.is<OperatorDispatch::MaterializedAttention>(); }

TEST(OperationPlans, FlashAttention) {
  Fixture f(32);
  const std::vector<TensorType> qkv(3, testing::typed({8, 64, 64}, testing::whole()));
  const graph::FlashAttention attention{};
  const auto all = f.plans(attention, qkv, {8, 64, 64});
  // Under the default strategy the blocked plan comes first and the materialized plan second,
  // ahead of any catalogue plans.
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(blocked_attention(all[0].dispatch));
  EXPECT_TRUE(materialized_attention(all[1].dispatch));
  const auto& blocked = *all[0].dispatch.get_if<OperatorDispatch::BlockedAttention>();
  EXPECT_EQ(blocked.query_block_rows, 16u);  // 64 rows over 32 / 8 = 4 row groups
  EXPECT_EQ(all[0].requirements.output.format.precision, Precision::f32());
  EXPECT_EQ(all[0].requirements.inputs[2].format.layout.order,
            ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16)));

  f.config.attention_strategy = AttentionStrategy::Flash;
  const auto flash = f.plans(attention, qkv, {8, 64, 64});
  EXPECT_EQ(count_dispatch(flash, blocked_attention), 1u);
  EXPECT_EQ(count_dispatch(flash, materialized_attention), 0u);
  // Forcing Flash removes only the materialized plan, so exactly one plan fewer than under Auto.
  EXPECT_EQ(flash.size(), all.size() - 1);
  f.config.attention_strategy = AttentionStrategy::Materialized;
  const auto materialized = f.plans(attention, qkv, {8, 64, 64});
  EXPECT_EQ(count_dispatch(materialized, blocked_attention), 0u);
  EXPECT_EQ(count_dispatch(materialized, materialized_attention), 1u);
  // Restored to Auto because the causal, rank-2 and long-key calls below expect the default
  // strategy.
  f.config.attention_strategy = AttentionStrategy::Auto;

  // Causal or rank-2 attention: only catalogue plans.
  const auto causal = f.plans(graph::FlashAttention{{true, {}}}, qkv, {8, 64, 64});
  // A causal flag in the attention attributes suppresses both attention dispatches, leaving only
  // catalogue plans.
  EXPECT_EQ(count_dispatch(causal, blocked_attention) + count_dispatch(causal, materialized_attention), 0u);
  const std::vector<TensorType> rank2(3, testing::typed({64, 64}, testing::whole()));
  const auto flat = f.plans(attention, rank2, {64, 64});
  EXPECT_EQ(count_dispatch(flat, blocked_attention) + count_dispatch(flat, materialized_attention), 0u);

  // 8 heads of 512 keys need 8 x 8 tiles; with 32 there is nothing at all.
  std::vector<TensorType> long_keys = qkv;
  long_keys[1] = testing::typed({8, 512, 64}, testing::whole());
  long_keys[2] = testing::typed({8, 512, 64}, testing::whole());
  // Keys and values grow to 512 rows while queries stay at 64. The result is empty, not just free
  // of attention plans.
  EXPECT_TRUE(f.plans(attention, long_keys, {8, 64, 64}).empty());
}

TEST(OperationPlans, HeadSplitViews) {
  Fixture f(16);
  // Splits the 64-wide last axis of `{1, 128, 64}` into the `{4, 128, 16}` output shape.
  const graph::View split{graph::view::AxisFactorView{2, 0, 4}};
  const std::vector<TensorType> input{
      testing::typed({1, 128, 64}, testing::tiled(16, 1, {testing::split(layout::TensorAxis::from_end(2), 16)}))};
  const auto defaults = f.plans(split, input, {4, 128, 16});
  // Without consumer layouts exactly three defaults come out, in this order: attention output in
  // Amp(Left), attention key, and 64 x 16 block-major.
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].requirements.output.format.layout, [] {
    Layout l = Layout::attention_output(4, 4);
    l.order = ElementOrder::amp(layout::AmpOrder::Left);
    return l;
  }());
  EXPECT_EQ(defaults[1].requirements.output.format.layout, Layout::attention_key(4, 2));
  EXPECT_EQ(defaults[2].requirements.output.format.layout.order,
            ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16)));
  for (const OperatorPlan& plan : defaults) {
    EXPECT_TRUE(plan.dispatch.is<OperatorDispatch::View>());
    // A view never asks for a rearrangement of its input: each plan keeps the input's own format.
    EXPECT_EQ(plan.requirements.inputs[0].format, input[0].format);
  }

  // Consumer layouts replace the defaults.
  const auto consumed = f.plans(split, input, {4, 128, 16}, {Layout::attention_key(4, 1)});
  // A single consumer layout yields a single plan, and none of the three defaults.
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].requirements.output.format.layout, Layout::attention_key(4, 1));

  // Another view gets the row fallback; a linear input is read by rows too.
  const graph::View other{graph::view::AxisFactorView{1, 0, 2}};
  const auto fallback = f.plans(other, {testing::typed({2, 8, 4}, testing::linear(4, 16))}, {4, 4, 4});
  ASSERT_EQ(fallback.size(), 1u);
  // The fallback output is split into 4 tiles. The linear input is read as 2 tiles split on axis
  // 0, its leading axis.
  EXPECT_EQ(fallback[0].requirements.output.format.layout.tiling.tile_count, 4u);
  EXPECT_EQ(fallback[0].requirements.inputs[0].format.layout.tiling.tile_count, 2u);
  EXPECT_EQ(fallback[0].requirements.inputs[0].format.layout.tiling.axes[0].axis, layout::TensorAxis::from_start(0));
}

// The (tile count, block) pairs of the linear plans.
std::vector<std::pair<std::uint16_t, std::uint32_t>> linear_blocks(const std::vector<OperatorPlan>& plans) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> blocks;
  for (const OperatorPlan& plan : plans) {
    const layout::TensorTiling& tiling = plan.requirements.output.format.layout.tiling;
    // Only linear output tilings are collected, with the block size of their first split axis.
    if (tiling.is_linear()) blocks.emplace_back(tiling.tile_count, tiling.axes[0].block_size);
  }
  return blocks;
}

TEST(OperationPlans, FormatFollowingLinearPlans) {
  Fixture f(16);
  // F32 in Amp(Left): b = 8 / 4 = 2, then 8 elements of 32 bytes. Tile counts 1 and 2 are beaten by
  // 4, whose tiles all start on a row.
  const TensorType amp_input =
      testing::typed({4, 64}, testing::tiled(1, 1, {}, ElementOrder::amp(layout::AmpOrder::Left)), Precision::f32());
  const auto gelu = f.plans(graph::Gelu{}, {amp_input}, {4, 64});
  EXPECT_EQ(linear_blocks(gelu),
            (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{4, 2}, {4, 8}, {8, 2}, {8, 8}, {16, 2}, {16, 8}}));
  const auto linear = std::ranges::find_if(
      gelu, [](const OperatorPlan& p) { return p.requirements.output.format.layout.tiling.is_linear(); });
  // The first linear plan lets Gelu write in place over its only input.
  EXPECT_EQ(linear->requirements.output_aliasing, OutputAliasing::may_alias_inputs({0}));

  f.config.conversion_mode = ConversionMode::Stream;
  // Stream conversion mode suppresses every format-following linear plan.
  EXPECT_TRUE(linear_blocks(f.plans(graph::Gelu{}, {amp_input}, {4, 64})).empty());
  // Reset so the empty-tensor call below runs in Default mode.
  f.config.conversion_mode = ConversionMode::Default;

  // An empty last dimension divides nothing: every start counts as aligned, so only the largest
  // tile count is used (the memory fit later drops the plan of the empty tensor).
  PlanList empty;
  const graph::Operation gelu_operation{graph::OperationId{0}, graph::Gelu{}, {}, {graph::ValueId{1}}};
  const std::vector<TensorType> empty_input{testing::typed({4, 0}, testing::whole())};
  // Calls the direct plan builder, bypassing the fitting filter, so the empty tensor's plan is
  // still visible in `empty`.
  direct_operation_plans(gelu_operation, empty_input, {4, 0}, f.config, {}, empty);
  EXPECT_EQ(linear_blocks(empty.plans()), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{16, 4}}));
}

TEST(OperationPlans, RepeatsGetNoCatalogueAndAliasingIsChecked) {
  Fixture f(4);
  // A repeat gets no plan at all, not even a catalogue one.
  EXPECT_TRUE(f.plans(graph::Repeat{}, {testing::typed({4, 4}, testing::whole())}, {4, 4}).empty());

  OperatorPlan plan;
  plan.op = operators::MidOperator::Add{};
  plan.dispatch = OperatorDispatch::Pointwise{operators::TileKernelSpec::Add{},
                                              operators::PointwiseInputMapping::BroadcastToOutput};
  const layout::TensorFormat rows{Precision::f16(),
                                  testing::tiled(4, 1, {testing::split(layout::TensorAxis::from_end(2), 4)})};
  plan.requirements.inputs = {{rows}, {rows}};
  plan.requirements.output = {rows};
  // The plan starts out claiming that the output may alias both inputs.
  plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({0, 1});
  // Input 1 is broadcast from one row: the output may alias input 0 only.
  const std::vector<TensorType> broadcast{testing::typed({8, 16}, rows.layout), testing::typed({4, 16}, rows.layout)};
  // The `{4, 16}` second input is smaller than the `{8, 16}` output, so `checked_plan` narrows the
  // aliasing rather than rejecting the plan.
  const auto checked = checked_plan(plan, broadcast, {8, 16});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->requirements.output_aliasing, OutputAliasing::may_alias_inputs({0}));
  plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({1});
  // A plan whose only aliasing candidate is the broadcast input is rejected outright.
  EXPECT_FALSE(checked_plan(plan, broadcast, {8, 16}).has_value());
}

TEST(OperationPlans, MemoryFit) {
  // One tile, so the whole operator must fit in a single tile's memory.
  const PipelineConfig config(1);
  const auto gelu_plan = [](std::uint32_t interleaved) {
    OperatorPlan plan;
    plan.op = operators::MidOperator::Gelu{};
    plan.requirements.inputs = {
        {layout::TensorFormat{Precision::f8f143(0), testing::whole(1, {}, MemoryClass::Txu21Interleaved)}}};
    plan.requirements.output = {layout::TensorFormat{Precision::f8f143(0), testing::whole()}};
    // The input type has one dimension of `interleaved` elements and keeps the interleaved format
    // of the requirement.
    return std::pair(plan, std::vector<TensorType>{TensorType{{interleaved}, plan.requirements.inputs[0].format}});
  };
  const auto fits = [&](std::uint32_t interleaved, std::uint32_t standard) {
    auto [plan, inputs] = gelu_plan(interleaved);
    // `standard` is the output size, passed as a one-dimensional shape.
    return planner::plan_fits_operator_memory(plan, inputs, {standard}, config);
  };
  // With no output, 424,880 interleaved elements is the largest input that fits.
  EXPECT_TRUE(fits(424'880, 0));
  EXPECT_FALSE(fits(424'881, 0));
  // With an output added, the sum including the constant 49,152 term is checked instead. 586,960
  // fits and 599,152 does not.
  EXPECT_TRUE(fits(400'000, 137'808));   // 400,000 + 137,808 + 49,152 = 586,960
  EXPECT_FALSE(fits(400'000, 150'000));  // 599,152
  PipelineConfig tight(1);
  tight.tile_memory_budget = 500'000;
  auto [plan, inputs] = gelu_plan(400'000);
  // 400,000 + 60,000 + 49,152 = 509,152
  EXPECT_TRUE(planner::plan_fits_operator_memory(plan, inputs, {60'000}, config));
  // Only `tile_memory_budget` differs, and 509,152 exceeds its 500,000.
  EXPECT_FALSE(planner::plan_fits_operator_memory(plan, inputs, {60'000}, tight));
}

TEST(OperationPlans, ConstraintAskingForOutputStationaryRemovesEverything) {
  Fixture f(16);
  const std::vector<TensorType> inputs{testing::typed({64, 256}, testing::whole()),
                                       testing::typed({256, 256}, testing::whole())};
  // Without a constraint the GEMM has fitting plans, so the empty result below comes from the
  // constraint alone.
  EXPECT_FALSE(f.plans(graph::Gemm{}, inputs, {64, 256}).empty());
  f.config =
      std::move(f.config).with_gemm_plan_constraint(GemmPlanConstraint{3, GemmOrientation::Normal, 1, 16, 1, 1, 1, 64});
  // The capture starts here, so only events from the constrained call are recorded.
  zelvor::log::Capture capture("txu_codegen::mid::candidates=info");
  EXPECT_TRUE(f.plans(graph::Gemm{}, inputs, {64, 256}).empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zelvor::log::Level::Info);
  EXPECT_EQ(events[0].message, "applied GEMM plan constraint");
  EXPECT_EQ(events[0].field("source_operation"), "3");
  // The log reports zero matching plans, matching the empty result.
  EXPECT_EQ(events[0].field("matching_plans"), "0");
  // The logged constraint text must equal the debug string of the constraint stored in the config.
  EXPECT_EQ(events[0].field("constraint"), zelvor::debug_string(f.config.gemm_plan_constraints[0]));
}

}  // namespace
}  // namespace txu_codegen::mid::candidates
