#include "txu_codegen/mid/planner/pareto.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::memory::MemoryPeaks;
using layout::ElementOrder;
using layout::Layout;

const graph::ValueId kFuture{5};

Layout rows(std::uint16_t tiles, ElementOrder order = ElementOrder::row_major()) {
  return testing::tiled(tiles, 1, {testing::split(layout::TensorAxis::from_start(0), tiles)}, order);
}

// One lowered value holding the future graph value, in `layout`, with the given peaks. The branch's
// mark (for telling results apart) is its peak exchange-row bytes plus 1000.
BeamBranch branch(Layout layout, std::uint64_t mark, std::uint64_t standard = 0) {
  BeamBranch b;
  b.state.push(testing::typed({8, 8}, std::move(layout)), kFuture, std::nullopt);
  b.value_map = {{kFuture, MidValueId{0}}};
  b.peaks = MemoryPeaks{standard, 0, 0, 1000 + mark, 0, 0};
  return b;
}

std::vector<std::uint64_t> marks(const ParetoBeam& beam) {
  std::vector<std::uint64_t> result;
  for (const BeamBranch& b : beam.branches) result.push_back(b.peaks.exchange_row_bytes - 1000);
  return result;
}

const std::set<graph::ValueId> kFutureValues{kFuture};

ParetoBeam retain(std::vector<BeamBranch> branches, std::vector<std::uint64_t> scores, std::size_t width) {
  return retain_scored_pareto_beam(std::move(branches), scores, kFutureValues, {}, width);
}

TEST(RetainParetoBeam, EmptyInput) {
  const ParetoBeam beam = retain({}, {}, 4);
  EXPECT_TRUE(beam.branches.empty());
  EXPECT_EQ(beam.pareto_dominated + beam.equivalent + beam.diversity_representatives, 0u);
}

TEST(RetainParetoBeam, FilterWithinGroups) {
  // Equal metrics in one group: the later is equivalent. In two groups both stay.
  std::vector<BeamBranch> same{branch(rows(4), 0), branch(rows(4), 0)};
  ParetoBeam beam = retain(std::move(same), {10, 10}, 4);
  EXPECT_EQ(beam.branches.size(), 1u);
  EXPECT_EQ(beam.equivalent, 1u);
  std::vector<BeamBranch> apart{branch(rows(4), 0), branch(rows(2), 0)};
  EXPECT_EQ(retain(std::move(apart), {10, 10}, 4).branches.size(), 2u);

  // Better in one metric and worse in another: both kept; a third beating both evicts two.
  std::vector<BeamBranch> three{branch(rows(4), 7, 5), branch(rows(4), 7, 10), branch(rows(4), 7, 1)};
  beam = retain(std::move(three), {10, 5, 1}, 4);
  EXPECT_EQ(beam.branches.size(), 1u);
  EXPECT_EQ(beam.pareto_dominated, 2u);
  EXPECT_EQ(beam.branches[0].peaks.peak_standard_bytes, 1u);
}

TEST(RetainParetoBeam, SurvivorsSortedAndWidthOne) {
  std::vector<BeamBranch> branches{branch(rows(1), 0), branch(rows(2), 1), branch(rows(4), 2), branch(rows(8), 3)};
  const std::vector<std::uint64_t> scores{30, zelvor::u64_max, 10, 30};
  ParetoBeam all = retain(branches, scores, 4);
  EXPECT_EQ(marks(all), (std::vector<std::uint64_t>{2, 0, 3, 1}));  // saturated score last
  EXPECT_EQ(all.diversity_representatives, 0u);
  ParetoBeam one = retain(branches, scores, 1);
  EXPECT_EQ(marks(one), std::vector<std::uint64_t>{2});
  EXPECT_EQ(one.diversity_representatives, 1u);
}

TEST(RetainParetoBeam, RepresentativesChampionsAndFill) {
  // Positions 0 and 1 share a compatibility (row-major rows), 2 and 3 another (AMP rows).
  const ElementOrder amp = ElementOrder::amp(layout::AmpOrder::Left);
  const auto four = [&](std::array<std::uint64_t, 4> standard, std::array<std::uint64_t, 4> interleaved) {
    std::vector<BeamBranch> branches{branch(rows(2), 0, standard[0]), branch(rows(4), 1, standard[1]),
                                     branch(rows(2, amp), 2, standard[2]), branch(rows(4, amp), 3, standard[3])};
    for (std::size_t i = 0; i < 4; ++i) branches[i].peaks.peak_interleaved_bytes = interleaved[i];
    return retain(std::move(branches), {10, 20, 30, 40}, 3);
  };
  // The peak-standard champion is position 3.
  ParetoBeam beam = four({5, 5, 5, 1}, {0, 0, 0, 0});
  EXPECT_EQ(marks(beam), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(beam.diversity_representatives, 3u);
  // The standard champion is position 0; the interleaved one is position 1.
  beam = four({1, 5, 5, 5}, {5, 1, 5, 5});
  EXPECT_EQ(marks(beam), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(beam.diversity_representatives, 3u);
  // No champion adds a position: the fill takes position 1.
  beam = four({0, 0, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(marks(beam), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(beam.diversity_representatives, 2u);
}

struct FixedConversions {
  std::shared_ptr<const MidProgram> implementation(const operators::OperatorPlan&, std::span<const layout::TensorType>,
                                                   const layout::TensorType&) const {
    return nullptr;
  }
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape&, layout::Precision,
                                                         operators::ConversionStrategy, const Layout&,
                                                         const Layout&) const {
    return {1001, 50, 76};
  }
};

TEST(BranchScore, DeferredOutputsEstimatesAndCarriedPairs) {
  // An operator in deferred form producing the future value, costing 0 with 300 unfused cycles.
  BeamBranch b = branch(rows(4), 0);
  b.state.push(testing::typed({8, 8}, rows(4)), graph::ValueId{6}, std::nullopt);
  b.value_map[graph::ValueId{6}] = MidValueId{1};
  operators::OperatorPlan plan;
  plan.deferred_output = operators::DeferredOutputPlan{0, {}, 300, 30};
  b.operations.push_back(MidOperation{MidOperationKind(MidOperationKind::Operator{plan, {std::nullopt}, nullptr}),
                                      {MidValueId{0}},
                                      {MidValueId{1}},
                                      graph::OperationId{0},
                                      0,
                                      0});
  b.operations.push_back(MidOperation{
      MidOperationKind(operators::ConversionPlan{}), {MidValueId{0}}, {MidValueId{0}}, graph::OperationId{0}, 40, 0});
  EXPECT_EQ(deferred_aware_branch_score(b, {}), 340u);
  EXPECT_EQ(deferred_aware_branch_score(b, {graph::ValueId{6}}), 40u);
  const FutureBeamState state = future_beam_state(b, {graph::ValueId{6}}, {}, {});
  ASSERT_EQ(state.deferred.size(), 1u);
  EXPECT_EQ(state.deferred[0].unfused_cycles, 300u);
  EXPECT_FALSE(state.deferred[0].claimed);
  EXPECT_EQ(state.values[0].storage_group, 0u);
  EXPECT_EQ(state.deferred[0].source_storage_group, 1u);  // the source is stored apart, numbered next

  // A present estimate is the score, whatever the operations say.
  BeamBranch estimated = b;
  estimated.estimate.get_or_init([] { return std::optional(BranchEstimate{{9, 1}, MemoryPeaks{}}); });
  EXPECT_EQ(deferred_aware_branch_score(estimated, {}), 9u);

  // Carried pairs: an unmapped value adds nothing and records false; a layout change is priced.
  const FixedConversions model;
  const std::vector<std::pair<graph::ValueId, graph::ValueId>> unmapped{{graph::ValueId{6}, graph::ValueId{99}}};
  EXPECT_EQ(future_conversion_bound(b, unmapped, model), 0u);
  RegionPlanningConstraints constraints;
  constraints.carried_pairs = unmapped;
  EXPECT_EQ(std::get<2>(future_beam_state(b, {}, constraints, {}).pairs.at(0)), false);
  BeamBranch other = b;
  other.state.values[1].tensor_type.format.layout = rows(2);
  const std::vector<std::pair<graph::ValueId, graph::ValueId>> mapped{{graph::ValueId{6}, kFuture}};
  EXPECT_EQ(future_conversion_bound(b, mapped, model), 0u);
  EXPECT_EQ(future_conversion_bound(other, mapped, model), 1001u);
}

}  // namespace
}  // namespace txu_codegen::mid::planner
