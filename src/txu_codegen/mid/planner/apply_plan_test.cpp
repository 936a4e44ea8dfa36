/*
 * Exercises ensure_format and apply_selected_plan against FixedModel, a cost model with constant
 * prices that counts how often it is asked to price a rearrangement. The cases cover retargeting
 * automatic inputs, a cast followed by a layout change and its pricing, and a dispatch-sliced
 * conversion whose price moves into its operator. They also cover deferred outputs claimed by
 * single-use consumers, memory peaks, and a plan the model cannot implement. The helpers build
 * layouts, a Gelu operation with a matching plan, and a branch whose one input maps graph value 0
 * to mid value 0.
 */
#include "txu_codegen/mid/planner/apply_plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner {
namespace {

using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;
using operators::ConversionPlan;
using operators::ConversionStrategy;
using operators::OperandMaterialization;
using operators::OperatorPlan;

// Every conversion costs 1001 cycles (50 of them exchange); every plan but an Add is implemented
// in 500 cycles (20 of them exchange).
struct FixedModel {
  // Mutable and atomic because rearrangement_cost is const; the count shows whether the model was
  // asked to price a layout change.
  mutable std::atomic<int> conversions{0};
  std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan, std::span<const TensorType>,
                                                   const TensorType&) const {
    // Returning no program for Add drives the path where the operator's cycles become u64_max.
    if (plan.op.is<operators::MidOperator::Add>()) return nullptr;
    auto program = std::make_shared<MidProgram>();
    program->estimated_cycles = 500;
    program->estimated_exchange_cycles = 20;
    return program;
  }
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape&, Precision, ConversionStrategy,
                                                         const Layout&, const Layout&) const {
    ++conversions;
    // The first two fields are the cycles and exchange cycles that the planner adds to its costs.
    return {1001, 50, 76};
  }
};

const Layout kRows = testing::tiled(4, 1, {testing::split(layout::TensorAxis::from_start(0), 4)});
const Layout kWhole = testing::whole();
// Its element order differs from kWhole's, so converting kWhole to kAmp takes
// StageLogicalThenTransform.
const Layout kAmp = testing::tiled(1, 1, {}, ElementOrder::amp(layout::AmpOrder::Left));

// Callers pass only operations that hold a ConversionPlan.
const ConversionPlan& conversion(const MidOperation& operation) { return *operation.kind.get_if<ConversionPlan>(); }

// The f16 value needs only retargeting, so no operation is added and its layout becomes kRows in
// place. The f32 value is retargeted too, so the cast is made directly in kRows. That appends one
// LocalKernel conversion and never asks the model to price a rearrangement.
TEST(EnsureFormat, AutomaticInputsAreRetargeted) {
  FixedModel model;
  LoweringState state;
  std::vector<MidOperation> operations;
  const MidValueId same = state.push(testing::typed({8, 8}, kWhole), graph::ValueId{0}, std::nullopt);
  const MidValueId wider =
      state.push(testing::typed({8, 8}, kWhole, Precision::f32()), graph::ValueId{1}, std::nullopt);
  state.automatic_inputs = {same, wider};

  EXPECT_EQ(ensure_format(same, {Precision::f16(), kRows}, false, graph::OperationId{0}, model, state, operations),
            same);
  EXPECT_TRUE(operations.empty());
  EXPECT_EQ(state.value(same).tensor_type.format.layout, kRows);

  const MidValueId cast =
      ensure_format(wider, {Precision::f16(), kRows}, false, graph::OperationId{0}, model, state, operations);
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(conversion(operations[0]).strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(state.value(cast).tensor_type.format, (TensorFormat{Precision::f16(), kRows}));
  EXPECT_EQ(model.conversions, 0);
}

// The cast is priced by cast_cycles (779), and the kWhole to kAmp change by the model (1001).
// Because dispatch_slices is true, the second conversion is sliced. Both new values inherit
// parameter status, storage root and source from the weights.
TEST(EnsureFormat, CastThenLayoutChange) {
  FixedModel model;
  LoweringState state;
  std::vector<MidOperation> operations;
  // 32 x 32 F32 on one tile: 4,096 bytes.
  const MidValueId weights =
      state.push(testing::typed({32, 32}, kWhole, Precision::f32()), graph::ValueId{4}, std::nullopt);
  state.parameters.insert(weights);
  const MidValueId result =
      ensure_format(weights, {Precision::f16(), kAmp}, true, graph::OperationId{2}, model, state, operations);
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(conversion(operations[0]).strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(operations[0].estimated_cycles, 779u);  // ceil((4,096 + 2,048) / 8) + 11
  EXPECT_EQ(operations[0].estimated_exchange_cycles, 0u);
  EXPECT_EQ(conversion(operations[0]).output.materialization, OperandMaterialization::Complete);
  EXPECT_EQ(conversion(operations[1]).strategy, ConversionStrategy::StageLogicalThenTransform);
  EXPECT_EQ(conversion(operations[1]).output.materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(operations[1].estimated_cycles, 1001u);
  EXPECT_EQ(operations[1].source, graph::OperationId{2});
  EXPECT_EQ(state.parameters, (std::set<MidValueId>{weights, operations[0].outputs[0], result}));
  for (const MidValue& value : state.values) {
    EXPECT_EQ(value.storage_root, weights);
    EXPECT_EQ(value.source, graph::ValueId{4});
  }

  // Only the memory class differs: one direct retile.
  std::vector<MidOperation> more;
  Layout interleaved = kAmp;
  interleaved.memory_class = MemoryClass::Txu21Interleaved;
  ensure_format(result, {Precision::f16(), interleaved}, false, graph::OperationId{2}, model, state, more);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(conversion(more[0]).strategy, ConversionStrategy::DirectRetile);
}

graph::Operation unary(std::uint32_t id, graph::ValueId input, graph::ValueId result) {
  return graph::Operation{graph::OperationId{id}, graph::Gelu{}, {input}, {result}};
}

OperatorPlan gelu_plan(Layout input, Layout output, OperandMaterialization materialization) {
  OperatorPlan plan;
  plan.op = operators::MidOperator::Gelu{};
  plan.dispatch = operators::OperatorDispatch::Pointwise{operators::TileKernelSpec::Gelu{}, {}};
  plan.requirements.inputs = {
      {TensorFormat{Precision::f16(), std::move(input)}, 8, 0, LocalOperandStaging::Direct, materialization}};
  plan.requirements.output = {TensorFormat{Precision::f16(), std::move(output)}};
  return plan;
}

BeamBranch branch_with_input(const TensorType& type) {
  LoweringState state;
  state.push(type, graph::ValueId{0}, std::nullopt);
  return BeamBranch::initial({{graph::ValueId{0}, MidValueId{0}}}, std::move(state));
}

// The f16 kWhole input must become kRows read as dispatch slices. The conversion is zeroed and its
// price is added to the operator: 500 + 1001 = 1501 cycles and 20 + 50 = 70 exchange cycles. The
// operator reads converted value 1 and produces value 2.
TEST(ApplySelectedPlan, DispatchSliceConversionMovesItsPriceIntoTheOperator) {
  FixedModel model;
  const BeamBranch branch = branch_with_input(testing::typed({8, 8}, kWhole));
  zelvor::log::Capture capture("txu_codegen::mid::planner=trace");
  const BeamBranch next =
      apply_selected_plan(branch, unary(1, graph::ValueId{0}, graph::ValueId{1}), {8, 8}, {{graph::ValueId{0}, 1}},
                          model, gelu_plan(kRows, kRows, OperandMaterialization::DispatchSlices));
  ASSERT_EQ(next.operations.size(), 2u);
  EXPECT_EQ(next.operations[0].estimated_cycles, 0u);
  EXPECT_EQ(next.operations[0].estimated_exchange_cycles, 0u);
  EXPECT_EQ(next.operations[1].estimated_cycles, 1501u);
  EXPECT_EQ(next.operations[1].estimated_exchange_cycles, 70u);
  EXPECT_EQ(next.operations[1].inputs, std::vector<MidValueId>{MidValueId{1}});
  EXPECT_EQ(next.value_map.at(graph::ValueId{1}), MidValueId{2});
  EXPECT_TRUE(branch.operations.empty());  // the branch itself is untouched
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "costed operator plan");
  EXPECT_EQ(events[0].field("cycles"), "1501");
  EXPECT_EQ(events[0].field("source"), "OperationId(1)");
}

// The producer's deferred output makes it cost 0, with 500 and 20 kept as unfused. A consumer that
// already needs kRows and uses value 1 once claims it from source value 0. With two uses it makes
// no claim.
TEST(ApplySelectedPlan, DeferredOutputsAndTheirClaims) {
  FixedModel model;
  const BeamBranch start = branch_with_input(testing::typed({8, 8}, kRows));
  OperatorPlan producer = gelu_plan(kRows, kRows, OperandMaterialization::Complete);
  producer.deferred_output = operators::DeferredOutputPlan{0, graph::view::AxisFactorView{1, 0, 2}, 0, 0};
  const BeamBranch produced =
      apply_selected_plan(start, unary(1, graph::ValueId{0}, graph::ValueId{1}), {8, 8}, {}, model, producer);
  const auto& op = *produced.operations[0].kind.get_if<MidOperationKind::Operator>();
  EXPECT_EQ(produced.operations[0].estimated_cycles, 0u);
  EXPECT_EQ(op.plan.deferred_output->unfused_cycles, 500u);
  EXPECT_EQ(op.plan.deferred_output->unfused_exchange_cycles, 20u);

  const OperatorPlan consumer = gelu_plan(kRows, kRows, OperandMaterialization::DispatchSlices);
  const graph::Operation consume = unary(2, graph::ValueId{1}, graph::ValueId{2});
  const BeamBranch claimed = apply_selected_plan(produced, consume, {8, 8}, {{graph::ValueId{1}, 1}}, model, consumer);
  const auto& claim = claimed.operations[1].kind.get_if<MidOperationKind::Operator>()->deferred_inputs[0];
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->deferred_value, MidValueId{1});
  EXPECT_EQ(claim->source_value, MidValueId{0});
  EXPECT_EQ(claim->transform, (graph::view::AxisFactorView{1, 0, 2}));
  EXPECT_EQ(deferred_claims(claimed.operations), (std::set<MidValueId>{MidValueId{1}}));

  const BeamBranch shared = apply_selected_plan(produced, consume, {8, 8}, {{graph::ValueId{1}, 2}}, model, consumer);
  EXPECT_FALSE(shared.operations[1].kind.get_if<MidOperationKind::Operator>()->deferred_inputs[0].has_value());
}

// The input is 512 x 1024 f16 (1,048,576 interleaved bytes) and the output is 100 x 1000 f16
// (200,000 standard bytes). Switching the plan to Add leaves it without an implementation.
TEST(ApplySelectedPlan, PeaksAndUnbuildablePlans) {
  FixedModel model;
  Layout interleaved = kWhole;
  interleaved.memory_class = MemoryClass::Txu21Interleaved;
  // 1 MiB interleaved input, a 200,000-byte standard output.
  const BeamBranch branch = branch_with_input(testing::typed({512, 1024}, interleaved));
  OperatorPlan plan = gelu_plan(interleaved, kWhole, OperandMaterialization::Complete);
  const BeamBranch next =
      apply_selected_plan(branch, unary(0, graph::ValueId{0}, graph::ValueId{1}), {100, 1000}, {}, model, plan);
  EXPECT_EQ(next.peaks.peak_interleaved_bytes, 1'048'576u);
  EXPECT_EQ(next.peaks.peak_standard_bytes, 200'000u);
  EXPECT_EQ(next.peaks.peak_total_bytes, 1'248'576u);
  EXPECT_EQ(next.peaks.maximum_standard_allocation_bytes, 200'000u);
  EXPECT_EQ(next.peaks.standard_contiguous_overflow, 200'000u - 162'080u);

  plan.op = operators::MidOperator::Add{};
  const BeamBranch unbuildable =
      apply_selected_plan(branch, unary(0, graph::ValueId{0}, graph::ValueId{1}), {100, 1000}, {}, model, plan);
  // No deferred output is set, so the u64_max price stays on the operation itself.
  EXPECT_EQ(unbuildable.operations.back().estimated_cycles, zelvor::u64_max);
  EXPECT_EQ(unbuildable.operations.back().kind.get_if<MidOperationKind::Operator>()->implementation, nullptr);
}

}  // namespace
}  // namespace txu_codegen::mid::planner
