/*
 * Unit tests for the planner's branch bookkeeping: retargeting automatic inputs in a
 * LoweringState, choosing which operand positions make plan cache keys differ, flattening a
 * repeat's sequence entries into its graph inputs, and sharing the lazily computed estimate
 * between BeamBranch copies. Each test builds its own small state or graph and checks the
 * observable results directly, with no planning run.
 */
#include "txu_codegen/mid/planner/beam_branch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "txu_codegen/mid/candidates/operation_match.hpp"
#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/mid/planner/operation_graph_inputs.hpp"
#include "txu_codegen/mid/planner/plan_cache_key.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::mid::planner {
namespace {

using layout::Layout;
using layout::TensorType;

// Only an id still in automatic_inputs can be retargeted, and a successful retarget removes the
// id, so each automatic input is retargeted at most once.
TEST(LoweringState, RetargetsAnAutomaticInputOnce) {
  LoweringState state;
  // push returns the new MidValueId; both values start as 8x8 with the whole layout, so any later
  // difference comes from the retarget alone.
  const MidValueId automatic = state.push(testing::typed({8, 8}, testing::whole()), graph::ValueId{0}, std::nullopt);
  const MidValueId fixed = state.push(testing::typed({8, 8}, testing::whole()), graph::ValueId{1}, std::nullopt);
  state.automatic_inputs.insert(automatic);
  const Layout rows = testing::tiled(4, 1, {testing::split(layout::TensorAxis::from_start(0), 4)});

  // fixed was never added to automatic_inputs, so the call is refused and its layout stays whole.
  EXPECT_FALSE(state.retarget_automatic_input(fixed, rows));
  EXPECT_EQ(state.value(fixed).tensor_type.format.layout, testing::whole());
  EXPECT_TRUE(state.retarget_automatic_input(automatic, rows));
  EXPECT_EQ(state.value(automatic).tensor_type.format.layout, rows);
  // A retarget replaces only the layout; the 8x8 shape is kept.
  EXPECT_EQ(state.value(automatic).tensor_type.shape, (graph::TensorShape{8, 8}));
  EXPECT_FALSE(state.retarget_automatic_input(automatic, testing::whole()));
  EXPECT_EQ(state.value(automatic).tensor_type.format.layout, rows);
  EXPECT_TRUE(state.automatic_inputs.empty());
}

// plan_position_set lists the operand positions whose formats can select a plan; a key built with
// a position set ignores the formats at every other position.
TEST(PlanCacheKey, FormatsCountOnlyAtTheOperationsPositions) {
  // GeLU templates follow operand 0; a GEMM's catalogue templates are all fixed.
  const auto catalogue = catalogue::default_operator_candidates(4);
  const std::set<std::size_t> gelu = candidates::plan_position_set(graph::Gelu{}, 1, catalogue);
  EXPECT_EQ(gelu, (std::set<std::size_t>{0}));
  const std::set<std::size_t> gemm = candidates::plan_position_set(graph::Gemm{}, 2, catalogue);
  EXPECT_TRUE(gemm.empty());
  // A View with two operands counts both positions.
  EXPECT_EQ(candidates::plan_position_set(graph::View{}, 2, catalogue), (std::set<std::size_t>{0, 1}));
  EXPECT_TRUE(candidates::plan_position_set(graph::Gelu{}, 0, catalogue).empty());

  const std::vector<TensorType> a{testing::typed({8, 8}, testing::whole()), testing::typed({8, 8}, testing::whole())};
  const std::vector<TensorType> b{testing::typed({8, 8}, testing::linear(2, 8)),
                                  testing::typed({8, 8}, testing::whole())};
  // a and b differ only in operand 0's layout; the GEMM set is empty, so that difference does not
  // reach the key.
  EXPECT_EQ(PlanCacheKey::build(a, {false, true}, gemm), PlanCacheKey::build(b, {false, true}, gemm));
  // With position 0 counted, the same layout difference makes the keys differ.
  EXPECT_NE(PlanCacheKey::build(a, {false, true}, {0}), PlanCacheKey::build(b, {false, true}, {0}));
  // The per-operand flags enter the key even with an empty position set: flipping the second flag
  // changes it.
  EXPECT_NE(PlanCacheKey::build(a, {false, true}, gemm), PlanCacheKey::build(a, {false, false}, gemm));
}

// For a repeat, the graph inputs are its direct inputs followed by each sequence's entries in
// sequence order; other operations contribute just their inputs.
TEST(OperationGraphInputs, RepeatReadsItsSequenceEntries) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {4});
  const auto b = *graph.host_input("b", {4});
  const auto s0 = *graph.parameter("s0", {4});
  const auto s1 = *graph.parameter("s1", {4});
  const auto t0 = *graph.parameter("t0", {4});
  const auto t1 = *graph.parameter("t1", {4});
  const auto s = *graph.value_sequence("s", {s0, s1});
  const auto t = *graph.value_sequence("t", {t0, t1});
  graph::Repeat repeat;
  repeat.sequences = {s, t};
  repeat.carried_count = 2;
  repeat.count = 2;
  // Result ids 20 and 21 are not in the graph; only inputs and sequences are read.
  const graph::Operation operation{graph::OperationId{0}, repeat, {a, b}, {graph::ValueId{20}, graph::ValueId{21}}};
  EXPECT_EQ(operation_graph_inputs(operation, graph), (std::vector<graph::ValueId>{a, b, s0, s1, t0, t1}));
  const graph::Operation gemm{graph::OperationId{1}, graph::Gemm{}, {a, a}, {graph::ValueId{22}}};
  // Duplicates are kept: a GEMM reading a twice lists a twice.
  EXPECT_EQ(operation_graph_inputs(gemm, graph), (std::vector<graph::ValueId>{a, a}));
}

// A copy carries the estimate only if it was computed before the copy; a copy taken earlier runs
// its own computation.
TEST(BeamBranch, ClonesCarryAComputedEstimateOnly) {
  BeamBranch branch = BeamBranch::initial({{graph::ValueId{0}, MidValueId{0}}}, LoweringState{});
  // An initial branch has no estimate yet.
  EXPECT_EQ(branch.present_estimate(), nullptr);
  // This copy is taken while the estimate is still unset.
  BeamBranch before = branch;
  const BranchEstimate estimate{{100, 10}, estimate::memory::MemoryPeaks{1, 2, 3, 4, 5, 6}};
  int computed = 0;
  // get_or_init runs the lambda only when nothing is stored yet and keeps the optional it returns.
  branch.estimate.get_or_init([&] {
    ++computed;
    return std::optional(estimate);
  });
  BeamBranch after = branch;
  ASSERT_NE(after.present_estimate(), nullptr);
  EXPECT_EQ(*after.present_estimate(), estimate);
  // The estimate copied into after is already set, so this lambda never runs and computed stays 1.
  after.estimate.get_or_init([&] {
    ++computed;
    return std::optional<BranchEstimate>();
  });
  EXPECT_EQ(computed, 1);
  // The early clone computes its own.
  before.estimate.get_or_init([&] {
    ++computed;
    return std::optional<BranchEstimate>();
  });
  EXPECT_EQ(computed, 2);
  // get() is non-null once initialised, even when the stored optional is empty; present_estimate()
  // is null in that case.
  EXPECT_EQ(before.present_estimate(), nullptr);
  EXPECT_NE(before.estimate.get(), nullptr);
  // Computing the estimate does not touch value_map, so both copies still match.
  EXPECT_EQ(before.value_map, branch.value_map);
}

}  // namespace
}  // namespace txu_codegen::mid::planner
