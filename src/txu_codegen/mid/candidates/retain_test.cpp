#include "txu_codegen/mid/candidates/retain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/mid/candidates/operator_compatibility.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::candidates {
namespace {

using layout::ElementOrder;
using layout::Precision;
using layout::TensorType;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using planner::PlanMetrics;

// A GEMM plan told apart by its inner block. `input_order` changes its input class (not its
// family), `orientation` its family and class, `output_padding` its output (family and class).
OperatorPlan plan(std::uint32_t id, ElementOrder input_order = ElementOrder::row_major(),
                  GemmOrientation orientation = GemmOrientation::Normal, std::uint32_t output_padding = 1) {
  OperatorPlan plan;
  plan.op = operators::MidOperator::Gemm{{}, Precision::f16(), operators::AccumulationPrecision::F16};
  plan.dispatch = OperatorDispatch::BlockedGemm{id, 64, orientation, {}};
  plan.requirements.inputs.push_back({layout::TensorFormat{Precision::f16(), testing::whole(1, input_order)}});
  layout::Layout output = testing::tiled(1, 1, {testing::split(layout::TensorAxis::from_end(1), 1)});
  output.tiling.axes[0].shard_padding_multiple = output_padding;
  plan.requirements.output.format = layout::TensorFormat{Precision::f16(), output};
  return plan;
}

PlanMetrics metrics(std::uint64_t cycles, std::uint64_t overflow = 0, std::uint64_t total = 0) {
  PlanMetrics m;
  m.estimated_cycles = cycles;
  m.standard_contiguous_overflow = overflow;
  m.peak_total_bytes = total;
  return m;
}

PricedPlan priced(PlanMetrics m) { return PricedPlan{m, true}; }
PricedPlan unbuildable() { return PricedPlan{PlanMetrics::unimplementable(), false}; }

std::vector<std::uint32_t> ids(const std::vector<OperatorPlan>& plans) {
  std::vector<std::uint32_t> result;
  for (const OperatorPlan& p : plans) result.push_back(p.dispatch.get_if<OperatorDispatch::BlockedGemm>()->inner_block);
  return result;
}

// Answers each plan with the metrics of its table entry; plans without metrics cannot be built.
struct TableModel {
  std::vector<std::pair<OperatorPlan, std::optional<PlanMetrics>>> table;
  mutable std::atomic<int> calls{0};

  std::shared_ptr<const MidProgram> implementation(const OperatorPlan& p, std::span<const TensorType>,
                                                   const TensorType&) const {
    ++calls;
    for (const auto& [entry, m] : table) {
      if (!(entry == p) || !m) continue;
      auto program = std::make_shared<MidProgram>();
      program->estimated_cycles = m->estimated_cycles;
      program->peak_total_bytes = m->peak_total_bytes;
      program->standard_contiguous_overflow = m->standard_contiguous_overflow;
      return program;
    }
    return nullptr;
  }
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape&, Precision,
                                                         operators::ConversionStrategy, const layout::Layout&,
                                                         const layout::Layout&) const {
    return {};
  }
};

std::unique_ptr<zelvor::WorkerPool> pool(std::size_t threads) { return *zelvor::WorkerPool::create(threads, nullptr); }

const std::vector<TensorType> kInputs{testing::typed({64, 64}, testing::whole())};
const graph::TensorShape kOutput{64, 64};

TEST(PlanMetrics, Dominance) {
  EXPECT_TRUE(metrics(100).dominates(metrics(120)));
  EXPECT_FALSE(metrics(120).dominates(metrics(100)));
  EXPECT_FALSE(metrics(100).dominates(metrics(100)));
  EXPECT_FALSE(metrics(100, 0, 5).dominates(metrics(120, 0, 4)));
  // An unbuildable plan is dominated only by a plan whose other six figures are all 0.
  EXPECT_TRUE(metrics(5).dominates(PlanMetrics::unimplementable()));
  EXPECT_FALSE(metrics(5, 0, 1).dominates(PlanMetrics::unimplementable()));
}

TEST(RetainOperatorCandidates, PricesOnlyWhenTheListExceedsTheWidth) {
  auto workers = pool(2);
  TableModel model;
  model.table = {{plan(1), metrics(300)},
                 {plan(2, {}, GemmOrientation::Swapped), metrics(100)},
                 {plan(3, {}, GemmOrientation::Normal, 2), metrics(200)}};
  std::vector<OperatorPlan> plans{plan(1), plan(2, {}, GemmOrientation::Swapped),
                                  plan(3, {}, GemmOrientation::Normal, 2)};
  EXPECT_EQ(ids(retain_operator_candidates(plans, kInputs, kOutput, model, 3, *workers)),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(model.calls, 0);
  EXPECT_EQ(ids(retain_operator_candidates(plans, kInputs, kOutput, model, 2, *workers)),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(model.calls, 3);
}

TEST(RetainOperatorCandidates, ParetoFilterWithinOneClass) {
  // 120 loses to 100 in its class, whichever comes first.
  EXPECT_EQ(
      ids(select_retained_candidates({plan(1), plan(2)}, std::vector{priced(metrics(100)), priced(metrics(120))}, 8)),
      (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(
      ids(select_retained_candidates({plan(1), plan(2)}, std::vector{priced(metrics(120)), priced(metrics(100))}, 8)),
      (std::vector<std::uint32_t>{2}));
  // Different classes with equal metrics both stay; so do equal metrics in one class.
  EXPECT_EQ(ids(select_retained_candidates({plan(1), plan(2, ElementOrder::amp(layout::AmpOrder::Left))},
                                           std::vector{priced(metrics(100)), priced(metrics(100))}, 8)),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(
      ids(select_retained_candidates({plan(1), plan(2)}, std::vector{priced(metrics(100)), priced(metrics(100))}, 8)),
      (std::vector<std::uint32_t>{1, 2}));
}

TEST(RetainOperatorCandidates, FamiliesFirstThenFillInSortedOrder) {
  // Family A (Normal) has the three fastest plans; family B (Swapped) is slower but gets its
  // representative before A's second plan. Classes differ by input order, so nothing dominates.
  const ElementOrder amp = ElementOrder::amp(layout::AmpOrder::Left);
  const ElementOrder blocks = ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16));
  std::vector<OperatorPlan> plans{plan(1), plan(2, amp), plan(3, blocks), plan(4, {}, GemmOrientation::Swapped)};
  std::vector<PricedPlan> prices{priced(metrics(10, 0, 3)), priced(metrics(20, 0, 2)), priced(metrics(30, 0, 1)),
                                 priced(metrics(40))};
  EXPECT_EQ(ids(select_retained_candidates(plans, prices, 2)), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(ids(select_retained_candidates(plans, prices, 3)), (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(RetainOperatorCandidates, OnlyFittingPlansWhenAnyFits) {
  std::vector<OperatorPlan> plans{plan(1), plan(2, {}, GemmOrientation::Swapped),
                                  plan(3, {}, GemmOrientation::Normal, 2)};
  // One fits: the overflowing ones go even though the width has room.
  EXPECT_EQ(ids(select_retained_candidates(
                plans, std::vector{priced(metrics(10, 5)), priced(metrics(500)), priced(metrics(20, 1))}, 8)),
            (std::vector<std::uint32_t>{2}));
  // None fits: the overflowing ones are kept, the smaller overflow first.
  EXPECT_EQ(ids(select_retained_candidates(
                plans, std::vector{priced(metrics(10, 5)), priced(metrics(500, 9)), priced(metrics(20, 1))}, 8)),
            (std::vector<std::uint32_t>{3, 1, 2}));
}

TEST(RetainOperatorCandidates, UnbuildablePlansNeverCountAsFitting) {
  std::vector<OperatorPlan> plans{plan(1), plan(2, {}, GemmOrientation::Swapped),
                                  plan(3, {}, GemmOrientation::Normal, 2)};
  // Every buildable plan overflows: the unbuildable plan (overflow 0) sorts first but does not
  // make the buildable ones ineligible.
  EXPECT_EQ(ids(select_retained_candidates(
                plans, std::vector{priced(metrics(10, 5)), unbuildable(), priced(metrics(20, 1))}, 8)),
            (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(ids(select_retained_candidates(
                plans, std::vector{priced(metrics(10, 5)), unbuildable(), priced(metrics(20, 1))}, 2)),
            (std::vector<std::uint32_t>{2, 3}));
  // With a fitting buildable plan the unbuildable one is not selected.
  EXPECT_EQ(ids(select_retained_candidates(plans,
                                           std::vector{priced(metrics(10)), unbuildable(), priced(metrics(20, 1))}, 8)),
            (std::vector<std::uint32_t>{1}));
}

TEST(RetainOperatorCandidates, InputFormatTwinsCanDoubleTheWidth) {
  const ElementOrder blocks = ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16));
  std::vector<OperatorPlan> plans;
  std::vector<PricedPlan> prices;
  // Eight families (their outputs differ), each with a twin that takes block-major input.
  for (std::uint32_t f = 1; f <= 8; ++f) {
    plans.push_back(plan(7, ElementOrder::row_major(), GemmOrientation::Normal, f));
    prices.push_back(priced(metrics(100 + f)));
  }
  for (std::uint32_t f = 1; f <= 8; ++f) {
    plans.push_back(plan(7, blocks, GemmOrientation::Normal, f));
    prices.push_back(priced(metrics(100 + f, 0, 1)));
  }
  // A ninth family that does not make the cut, and a slower block-major copy that is no twin.
  plans.push_back(plan(7, ElementOrder::row_major(), GemmOrientation::Normal, 9));
  prices.push_back(priced(metrics(500)));
  const std::vector<OperatorPlan> kept = select_retained_candidates(plans, prices, 8);
  ASSERT_EQ(kept.size(), 16u);
  for (std::size_t i = 0; i < 16; i += 2) {
    EXPECT_EQ(kept[i], plans[i / 2]);
    EXPECT_EQ(kept[i + 1], plans[8 + i / 2]);
  }
}

TEST(RetainOperatorCandidates, SameResultOnOneAndEightWorkers) {
  TableModel model;
  std::vector<OperatorPlan> plans;
  for (std::uint32_t i = 0; i < 40; ++i) {
    OperatorPlan p = plan(i + 1, i % 3 == 0 ? ElementOrder::amp(layout::AmpOrder::Left) : ElementOrder::row_major(),
                          i % 2 == 0 ? GemmOrientation::Normal : GemmOrientation::Swapped, 1 + i % 5);
    std::optional<PlanMetrics> m;
    if (i % 7 != 3) m = metrics(1000 - (i * 37) % 400, i % 4 == 0 ? i : 0, (i * 13) % 50);
    model.table.emplace_back(p, m);
    plans.push_back(p);
  }
  auto one = pool(1);
  auto eight = pool(8);
  const auto a = retain_operator_candidates(plans, kInputs, kOutput, model, 6, *one);
  const auto b = retain_operator_candidates(plans, kInputs, kOutput, model, 6, *eight);
  EXPECT_GE(a.size(), 6u);
  EXPECT_EQ(a, b);
}

TEST(OperatorCompatibility, ClassesAndFamilies) {
  const OperatorCompatibility base = operator_candidate_compatibility(plan(1));
  EXPECT_EQ(base.orientation, GemmOrientation::Normal);
  EXPECT_EQ(base.inner_partitions, 1);
  EXPECT_FALSE(base.result_grid.has_value());
  // Block sizes are forgotten: two block-major matrices of other blocks are one class.
  EXPECT_EQ(
      operator_candidate_compatibility(plan(1, ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16)))),
      operator_candidate_compatibility(plan(2, ElementOrder::block_major(layout::BlockMajorOrder::matrix(32, 16)))));
  const OperatorCompatibility transposed = operator_candidate_compatibility(
      plan(1, ElementOrder::block_major(layout::BlockMajorOrder::transposed_matrix(64, 16))));
  EXPECT_NE(transposed, operator_candidate_compatibility(
                            plan(1, ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16)))));
  EXPECT_EQ(plan_family(transposed), plan_family(base));
  EXPECT_NE(plan_family(operator_candidate_compatibility(plan(1, {}, GemmOrientation::Swapped))), plan_family(base));
}

}  // namespace
}  // namespace txu_codegen::mid::candidates
