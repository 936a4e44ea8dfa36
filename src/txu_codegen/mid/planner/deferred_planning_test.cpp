/*
 * Tests the end of planning for deferred outputs, where an operator leaves its result deferred for
 * a consumer to claim and any unclaimed producer gets its unfused cost back. The first test calls
 * restore_unclaimed_deferred_costs directly on three hand-built operations. The second test plans
 * a small graph through the beam search. It checks that a claiming branch and a non-claiming
 * branch both survive, become finalists and pass the resolved-program invariants.
 */
#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/mid/planner/beam_search.hpp"
#include "txu_codegen/mid/planner/finalists.hpp"
#include "txu_codegen/mid/planner/plan_finalists.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::cycles::Txu21CostModel;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using operators::OperandMaterialization;
using operators::OperatorPlan;

// Builds an operator operation with one input, one output and source operation 0, whose plan sets
// only the deferred output; claim, when present, is its single deferred input, and cycles fills
// both the total and the exchange estimate.
MidOperation operator_operation(std::optional<operators::DeferredOutputPlan> deferred,
                                std::optional<operators::DeferredInputPlan> claim, MidValueId input, MidValueId output,
                                std::uint64_t cycles) {
  OperatorPlan plan;
  plan.deferred_output = std::move(deferred);
  return MidOperation{MidOperationKind(MidOperationKind::Operator{plan, {claim}, nullptr}),
                      {input},
                      {output},
                      graph::OperationId{0},
                      cycles,
                      cycles};
}

TEST(RestoreUnclaimedDeferredCosts, OnlyUnclaimedOutputsAreRestored) {
  // The unfused cost pair is 300 cycles and 30 exchange cycles, which an unclaimed producer must
  // end up with.
  const operators::DeferredOutputPlan deferred{0, {}, 300, 30};
  // Operations 0 and 1 both defer their outputs (values 1 and 2) at a fused cost of 0; operation 2
  // claims value 2, so only operation 0 is left unclaimed.
  std::vector<MidOperation> operations{
      operator_operation(deferred, std::nullopt, MidValueId{0}, MidValueId{1}, 0),
      operator_operation(deferred, std::nullopt, MidValueId{0}, MidValueId{2}, 0),
      operator_operation(std::nullopt, operators::DeferredInputPlan{{}, MidValueId{2}, MidValueId{0}}, MidValueId{2},
                         MidValueId{3}, 7),
  };
  // True because operation 0 changed: its 0/0 estimates become 300/30 and its deferred output is
  // dropped.
  EXPECT_TRUE(restore_unclaimed_deferred_costs(operations));
  EXPECT_EQ(operations[0].estimated_cycles, 300u);
  EXPECT_EQ(operations[0].estimated_exchange_cycles, 30u);
  EXPECT_FALSE(operations[0].kind.get_if<MidOperationKind::Operator>()->plan.deferred_output.has_value());
  EXPECT_EQ(operations[1].estimated_cycles, 0u);  // claimed: keeps its fused cost
  EXPECT_TRUE(operations[1].kind.get_if<MidOperationKind::Operator>()->plan.deferred_output.has_value());
  // A second pass finds nothing to restore, since operation 0 no longer defers and operation 1 is
  // still claimed.
  EXPECT_FALSE(restore_unclaimed_deferred_costs(operations));
}

// A head split whose catalogue offers a deferred view (the consumer reads the input through the
// view) and a GeLU that reads its operand in dispatch slices; the default conversion mode also
// offers the GeLU reading its operand whole, so some branches claim the deferred view and some
// do not.
TEST(DeferredPlanning, ClaimedAndUnclaimedDeferredOutputsBothResolve) {
  constexpr std::uint16_t kTiles = 16;
  graph::ComputeGraph graph;
  // x is [1, 64, 256]; splitting heads by 4 and applying GeLU gives a two-operation graph whose
  // only output is the GeLU result.
  const auto x = *graph.host_input("x", {1, 64, 256});
  const auto heads = *graph.split_heads(x, 4);
  const auto y = *graph.gelu(heads);
  (void)graph.set_outputs({y});
  const Layout rows = testing::tiled(kTiles, 1, {testing::split(layout::TensorAxis::from_end(2), kTiles)});
  PipelineConfig config = PipelineConfig(kTiles).with_input(x, TensorFormat{Precision::f16(), rows});
  const graph::view::AxisFactorView view{2, 0, 4};

  OperatorPlan deferred_view;
  deferred_view.op = operators::MidOperator::View{view};
  deferred_view.dispatch = operators::OperatorDispatch::View{};
  deferred_view.requirements.inputs = {{TensorFormat{Precision::f16(), rows}}};
  deferred_view.requirements.output = {TensorFormat{
      Precision::f16(), testing::tiled(kTiles, 1, {testing::split(layout::TensorAxis::from_end(2), kTiles)})}};
  deferred_view.deferred_output = operators::DeferredOutputPlan{0, view, 0, 0};
  OperatorPlan sliced_gelu;
  sliced_gelu.op = operators::MidOperator::Gelu{};
  sliced_gelu.dispatch = operators::OperatorDispatch::Pointwise{operators::TileKernelSpec::Gelu{},
                                                                operators::PointwiseInputMapping::TileLocal};
  // Reading in dispatch slices matters because conversion_mode_variants under the default mode
  // also produces a Complete-materialization copy of this plan.
  sliced_gelu.requirements.inputs = {{TensorFormat{Precision::f16(), rows}, 8, 0, LocalOperandStaging::Direct,
                                      OperandMaterialization::DispatchSlices}};
  sliced_gelu.requirements.output = {TensorFormat{Precision::f16(), rows}};
  sliced_gelu.requirements.output_aliasing = operators::OutputAliasing::fresh();
  config.candidates = {catalogue::OperatorCandidate{deferred_view, catalogue::CandidateLayoutSource::fixed()},
                       catalogue::OperatorCandidate{sliced_gelu, catalogue::CandidateLayoutSource::input_format(0)}};
  config.shape_aware_candidates = false;

  const Txu21CostModel txu21;
  const estimate::cycles::MemoizedCostModel<Txu21CostModel> model(txu21, kTiles);
  auto start = *first_lowering_state(graph, config);
  auto pool = *create_planning_pool(2);
  std::expected<std::vector<BeamBranch>, LoweringError> branches;
  // lower_operation_candidates is handed the pool itself, so it is called from inside pool->run,
  // and its result leaves through the by-reference capture.
  pool->run([&] {
    branches = lower_operation_candidates(graph.operations(), graph.outputs(), start.value_map, graph.shapes(), graph,
                                          config, model, start.state, {}, *pool);
  });
  ASSERT_TRUE(branches.has_value()) << branches.error().message();

  // The deferred view survives where the GeLU claims it; elsewhere it was restored at the region's end.
  const auto has_claim = [](const BeamBranch& b) { return !deferred_claims(b.operations).empty(); };
  const auto claimed = std::ranges::find_if(*branches, has_claim);
  ASSERT_NE(claimed, branches->end());
  // A non-claiming branch is recognised by a 16-tile view operation whose cycle estimate is not
  // the fused 0.
  const auto unclaimed = std::ranges::find_if(*branches, [&](const BeamBranch& b) {
    return !has_claim(b) && std::ranges::any_of(b.operations, [](const MidOperation& op) {
      const auto* o = op.kind.get_if<MidOperationKind::Operator>();
      return o != nullptr && o->plan.op.is<operators::MidOperator::View>() &&
             o->plan.requirements.output.format.layout.tiling.tile_count == 16 && op.estimated_cycles != 0;
    });
  });
  ASSERT_NE(unclaimed, branches->end());
  // The region's end restored every unclaimed deferred output, so no operator of this branch may
  // still carry one.
  for (const MidOperation& op : unclaimed->operations) {
    if (const auto* o = op.kind.get_if<MidOperationKind::Operator>()) {
      EXPECT_FALSE(o->plan.deferred_output.has_value());
    }
  }
  const FinalistContext context{graph, start.input_values, config, start.inputs};
  std::vector<MidProgram> finalists;
  // build_finalist takes its branch by value, so these dereferences copy the found branches.
  finalists.push_back(*build_finalist(0, *claimed, context));
  finalists.push_back(*build_finalist(1, *unclaimed, context));
  // In the claimed finalist, an operator that still defers its output keeps the fused cost of 0.
  for (const MidOperation& op : finalists[0].operations) {
    if (const auto* o = op.kind.get_if<MidOperationKind::Operator>(); o && o->plan.deferred_output) {
      EXPECT_EQ(op.estimated_cycles, 0u);
    }
  }
  // Both finalists must resolve, and each resolved program must satisfy check_resolved_invariants.
  const auto resolved = resolve_finalists(finalists);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  for (const MidProgram& program : *resolved) {
    EXPECT_TRUE(check_resolved_invariants(program).has_value()) << check_resolved_invariants(program).error();
  }
}

}  // namespace
}  // namespace txu_codegen::mid::planner
