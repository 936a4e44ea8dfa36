/*
 * Drives the parallel-reduction candidate stages from catalogue one-row grid GEMM plans and checks
 * each stage in turn: which plans or input shapes yield nothing, how grids and their cost proxies
 * are enumerated, which proxies survive the frontier, how one constrained grid expands into
 * ordered variants, and how result grids, constraints, worker counts and column grouping change
 * the output. Small helpers build the base plan, the two GEMM input types and a worker pool. The
 * tests that price retention share a memoized Txu21 cost model. The logging test also ties the
 * DEBUG event counts back to a direct call of parallel_reduction_variants.
 */
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::candidates {
namespace {

using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Txu21CostModel;
using layout::MemoryClass;
using layout::Precision;
using operators::GemmDistribution;
using operators::OperatorDispatch;
using operators::OperatorPlan;

// The catalogue's one-row grid GEMM over `tiles` tiles (the output's columns over every tile).
OperatorPlan base_plan(std::uint16_t tiles) {
  // Every test derives its candidates from this plan. Each PlansThatDoNotQualify case changes one
  // catalogue argument, the distribution, a staging or the inputs, to show what disqualifies a
  // base plan.
  return catalogue::amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, 64,
                                                     catalogue::GemmGrid{tiles, 1, tiles, false}, 1, false)
      .plan;
}

// The left operand is m x k and the right k x n, so k is the inner dimension that the grids split
// over inner partitions. Zero sizes are accepted here and used to test disqualification.
std::vector<layout::TensorType> gemm_inputs(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
  return {testing::typed({m, k}, testing::whole()), testing::typed({k, n}, testing::whole())};
}

// Precondition: the plan dispatches a BlockedGemm whose distribution is a ParallelReduction,
// because both get_if pointers are dereferenced without a check. Every plan the variants produce
// in these tests meets it.
const GemmDistribution::ParallelReduction& reduction_of(const OperatorPlan& plan) {
  return *plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()
              ->distribution.get_if<GemmDistribution::ParallelReduction>();
}

// The creation result is unwrapped with `*`, so the tests rely on creation succeeding for the 1, 2
// and 8 threads they ask for.
std::unique_ptr<zelvor::WorkerPool> pool(std::size_t threads) { return *zelvor::WorkerPool::create(threads, nullptr); }

// Each case must give no proxies and no plans in both orientations. The variants call passes
// result_grids true and no constraint, so an empty result cannot come from a constraint filter or
// the result-grid switch.
TEST(ParallelReductionCandidates, PlansThatDoNotQualify) {
  const auto inputs = gemm_inputs(256, 1024, 256);
  OperatorPlan f32 = catalogue::amp_grid_gemm_operator_candidate(Precision::f32(), 64, 32, 64,
                                                                 catalogue::GemmGrid{64, 1, 64, false}, 1, false)
                         .plan;
  OperatorPlan block_128 = catalogue::amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, 128,
                                                                       catalogue::GemmGrid{64, 1, 64, false}, 1, false)
                               .plan;
  OperatorPlan interleaved = catalogue::amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, 64,
                                                                         catalogue::GemmGrid{64, 1, 64, false}, 1, true)
                                 .plan;
  OperatorPlan match_remote = base_plan(64);
  match_remote.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  OperatorPlan already_parallel = base_plan(64);
  already_parallel.dispatch.get_if<OperatorDispatch::BlockedGemm>()->distribution =
      GemmDistribution::ParallelReduction{2, 2, 2, 1, 1, ReductionStaging::Complete};
  OperatorPlan rows_over_tiles = catalogue::amp_grid_gemm_operator_candidate(
                                     Precision::f16(), 64, 16, 64, catalogue::GemmGrid{64, 64, 1, false}, 1, false)
                                     .plan;
  struct Case {
    const char* name;
    OperatorPlan plan;
    std::vector<layout::TensorType> inputs;
  };
  // Apart from "F32 multiply", each case differs from base_plan(64) over 256 x 1024 x 256 in
  // exactly one respect, so a non-empty result points at the one check that let it through.
  const Case cases[] = {
      {"F32 multiply", f32, inputs},
      {"output column block 128", block_128, inputs},
      {"interleaved weights", interleaved, inputs},
      {"weights staged MatchRemote", match_remote, inputs},
      {"already parallel", already_parallel, inputs},
      {"last output axis not over every tile", rows_over_tiles, inputs},
      {"three inputs", base_plan(64), {inputs[0], inputs[1], inputs[1]}},
      {"rank-1 weights", base_plan(64), {inputs[0], testing::typed({1024}, testing::whole())}},
      {"inner dimension of 16", base_plan(64), gemm_inputs(256, 16, 256)},
      {"no inner dimension", base_plan(64), gemm_inputs(256, 0, 256)},
      {"no rows", base_plan(64), gemm_inputs(0, 1024, 256)},
      {"no columns", base_plan(64), gemm_inputs(256, 1024, 0)},
  };
  for (const Case& c : cases) {
    for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      EXPECT_TRUE(parallel_grid_proxies(c.plan, c.inputs, std::nullopt, orientation).empty()) << c.name;
      EXPECT_TRUE(parallel_reduction_variants(c.plan, c.inputs, true, nullptr, std::nullopt, orientation).plans.empty())
          << c.name;
    }
  }
}

TEST(ParallelReductionCandidates, GridEnumeration) {
  // K = 32 gives two inner blocks: only k = 2.
  const auto two_blocks =
      parallel_grid_proxies(base_plan(64), gemm_inputs(256, 32, 256), std::nullopt, GemmOrientation::Normal);
  ASSERT_FALSE(two_blocks.empty());
  EXPECT_TRUE(std::ranges::all_of(two_blocks, [](const ParallelGridProxy& p) { return p.inner_partitions == 2; }));

  // No grid uses fewer than half the tiles, and each grid's cost proxies follow from its shape.
  const auto proxies =
      parallel_grid_proxies(base_plan(64), gemm_inputs(256, 1024, 256), std::nullopt, GemmOrientation::Normal);
  ASSERT_FALSE(proxies.empty());
  // Because idle_tiles must equal 64 - used, this loop also shows that no grid uses more than the
  // 64 tiles. The lower bound of 32 is half of them.
  for (const ParallelGridProxy& p : proxies) {
    const std::uint64_t used = std::uint64_t{p.row_partitions} * p.column_partitions * p.inner_partitions;
    EXPECT_GE(used, 32u);
    EXPECT_EQ(p.idle_tiles, 64 - used);
  }
  // r = 2, c = 16, k = 2: Kb = 64, kpp = 32, cpp = 1, rpp = 128.
  const auto grid = std::ranges::find_if(proxies, [](const ParallelGridProxy& p) {
    return p.row_partitions == 2 && p.column_partitions == 16 && p.inner_partitions == 2;
  });
  ASSERT_NE(grid, proxies.end());
  // With 1024 / 16 = 64 inner blocks over k = 2, kpp = 32. The 16 column blocks of 256 over c = 16
  // give cpp = 1, and 256 rows over r = 2 give rpp = 128. So compute is 1 x 32 x (512 + 160) =
  // 21504.
  EXPECT_EQ(grid->compute_cost, 1u * 32 * (4 * 128 + 160));
  // Traffic is 32 x 129 + 1 x (2 - 1) x 128 = 4256. For peak, the sum 151552 wins over 4 x out =
  // 16384.
  EXPECT_EQ(grid->traffic_cost, 32u * (1 + 128) + 1 * 1 * 128);
  // left 128 x 32 x 16 x 2, right 1 x 32 x 256 x 2, out 128 x 1 x 16 x 2.
  EXPECT_EQ(grid->peak_bytes, 131072u + 16384 + 4096);
}

// Only the fields the frontier compares are set. The rest stay zero, and since operator== compares
// every field, the frontier must return proxies unchanged.
ParallelGridProxy proxy(std::uint64_t compute, std::uint64_t traffic, std::uint16_t k, bool grouped = false,
                        std::uint16_t r = 1) {
  ParallelGridProxy p;
  p.compute_cost = compute;
  p.traffic_cost = traffic;
  p.inner_partitions = k;
  p.grouped = grouped;
  p.row_partitions = r;
  return p;
}

// (11, 10) falls to (10, 10) of the same plain k = 2 kind, while (5, 20) stays because its compute
// is lower. The expected order puts (5, 20) before (10, 10), so compute cost leads the sort, not
// the sum of both costs.
TEST(ParallelReductionCandidates, ProxyFrontier) {
  // Equal costs both stay, ordered by the key; a k = 2 grid never removes a k = 4 one, nor a
  // grouped grid a plain one; a dominated grid of the same kind goes.
  const std::vector<ParallelGridProxy> proxies{proxy(10, 10, 2, false, 3), proxy(10, 10, 2, false, 2), proxy(50, 50, 4),
                                               proxy(50, 50, 2, true),     proxy(11, 10, 2),           proxy(5, 20, 2)};
  EXPECT_EQ(parallel_grid_frontier(proxies),
            (std::vector<ParallelGridProxy>{proxy(5, 20, 2), proxy(10, 10, 2, false, 2), proxy(10, 10, 2, false, 3),
                                            proxy(50, 50, 2, true), proxy(50, 50, 4)}));
}

// The constraint fixes the grid (r = 2, c = 16, k = 2) and leaves the memory class, output order
// and reduction staging free. That gives 2 x 2 x 2 plans.
TEST(ParallelReductionCandidates, VariantsOfAGrid) {
  const auto inputs = gemm_inputs(256, 1024, 256);
  const GemmPlanConstraint constraint{0, GemmOrientation::Normal, 2, 16, 2, 1, 1, 16};
  const auto normal =
      parallel_reduction_variants(base_plan(64), inputs, false, &constraint, std::nullopt, GemmOrientation::Normal);
  // One grid: 2 memory classes x 2 output orders x 2 reduction stagings.
  EXPECT_EQ(normal.proxy_frontier_grids, 1u);
  ASSERT_EQ(normal.plans.size(), 8u);
  const OperatorPlan& first = normal.plans.front();
  const auto& gemm = *first.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  // 32 inner blocks per partition times 16 gives 512, and tile_count 64 is 2 x 16 x 2.
  EXPECT_EQ(gemm.inner_block, 512u);
  EXPECT_EQ(gemm.output_column_block, 16u);
  EXPECT_EQ(first.requirements.inputs[0].format.layout.tiling.tile_count, 64u);
  EXPECT_EQ(first.requirements.inputs[1].format.layout.memory_class, MemoryClass::Txu21Standard);
  // The memory class changes at index 4 and the reduction staging at index 1. So memory class is
  // the outermost factor, reduction staging the innermost, and output order lies between them.
  EXPECT_EQ(normal.plans[4].requirements.inputs[1].format.layout.memory_class, MemoryClass::Txu21Interleaved);
  EXPECT_EQ(reduction_of(normal.plans[1]).reduction_staging, ReductionStaging::Streamed);
  for (const OperatorPlan& plan : normal.plans) {
    const layout::TensorType output{{256, 256}, plan.requirements.output.format};
    const auto types = plan.tensor_types(inputs, {256, 256});
    // The input and output types are derived from the plan itself for the 256 x 256 output, so
    // validation checks that every variant's layouts agree with its dispatch.
    EXPECT_TRUE(plan.validate(types.inputs, types.output).has_value()) << zelvor::debug_string(plan);
  }

  // Swapped grids come with both weight stagings.
  const GemmPlanConstraint swapped_constraint{0, GemmOrientation::Swapped, 2, 16, 2, 1, 1, 16};
  const auto swapped = parallel_reduction_variants(base_plan(64), inputs, false, &swapped_constraint, std::nullopt,
                                                   GemmOrientation::Swapped);
  // Twice the Normal count comes from the two weight stagings, read here from inputs[0]. They
  // differ between index 0 and index 2, so the staging sits just outside the reduction staging.
  ASSERT_EQ(swapped.plans.size(), 16u);
  EXPECT_EQ(swapped.plans[0].requirements.inputs[0].local_staging, LocalOperandStaging::Direct);
  EXPECT_EQ(swapped.plans[2].requirements.inputs[0].local_staging, LocalOperandStaging::MatchRemote);
  EXPECT_EQ(swapped.plans[0].requirements.inputs[1].materialization, operators::OperandMaterialization::DispatchSlices);
}

// With result_grids false every plan reduces into a (1, 1) result grid. Turning it on must add at
// least one other result grid.
TEST(ParallelReductionCandidates, ResultGridSwitch) {
  const auto inputs = gemm_inputs(256, 1024, 256);
  std::set<std::pair<std::uint16_t, std::uint16_t>> off;
  std::set<std::pair<std::uint16_t, std::uint16_t>> on;
  for (const OperatorPlan& plan :
       parallel_reduction_variants(base_plan(64), inputs, false, nullptr, std::nullopt, GemmOrientation::Normal)
           .plans) {
    off.insert({reduction_of(plan).result_row_partitions, reduction_of(plan).result_column_partitions});
  }
  bool extra_rows = false;
  for (const OperatorPlan& plan :
       parallel_reduction_variants(base_plan(64), inputs, true, nullptr, std::nullopt, GemmOrientation::Normal).plans) {
    const auto& reduction = reduction_of(plan);
    on.insert({reduction.result_row_partitions, reduction.result_column_partitions});
    // R / r >= k here, so the extra grid is (k, 1).
    if (reduction.result_row_partitions != 1) {
      EXPECT_EQ(reduction.result_row_partitions, reduction.inner_partitions);
      EXPECT_EQ(reduction.result_column_partitions, 1);
      extra_rows = true;
    }
  }
  EXPECT_EQ(off, (std::set<std::pair<std::uint16_t, std::uint16_t>>{{1, 1}}));
  EXPECT_GT(on.size(), 1u);
  EXPECT_TRUE(extra_rows);
}

// This constraint also fixes the memory class, reduction staging and weight staging, so only the
// two output orders remain. Because a constraint bypasses retain_operator_candidates, beam_width 2
// does not cap the plans.
TEST(ParallelReductionCandidates, ConstraintSelection) {
  Txu21CostModel txu21;
  MemoizedCostModel<Txu21CostModel> model(txu21, 64);
  auto workers = pool(2);
  const auto inputs = gemm_inputs(256, 1024, 256);
  PipelineConfig config(64);
  config.beam_width = 2;

  GemmPlanConstraint constraint{0,
                                GemmOrientation::Swapped,
                                2,
                                16,
                                2,
                                1,
                                1,
                                16,
                                MemoryClass::Txu21Interleaved,
                                ReductionStaging::Streamed,
                                LocalOperandStaging::MatchRemote};
  // The Normal orientation is tried too, but the Swapped constraint removes all of its plans, so
  // the result holds only Swapped plans.
  const auto plans = parallel_reduction_candidates(base_plan(64), inputs, {256, 256}, config, model, false, &constraint,
                                                   std::nullopt, *workers);
  // Only the swapped orientation matches; both output orders remain.
  ASSERT_EQ(plans.size(), 2u);
  for (const OperatorPlan& plan : plans) {
    const auto& gemm = *plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    EXPECT_EQ(gemm.orientation, GemmOrientation::Swapped);
    EXPECT_EQ(reduction_of(plan).reduction_staging, ReductionStaging::Streamed);
    EXPECT_EQ(plan.requirements.inputs[0].format.layout.memory_class, MemoryClass::Txu21Interleaved);
    EXPECT_EQ(plan.requirements.inputs[0].local_staging, LocalOperandStaging::MatchRemote);
  }
  // A grid the enumeration skips (2 tiles of 64) gives nothing.
  const GemmPlanConstraint skipped{0, GemmOrientation::Normal, 1, 1, 2, 1, 1, 256};
  EXPECT_TRUE(parallel_reduction_candidates(base_plan(64), inputs, {256, 256}, config, model, false, &skipped,
                                            std::nullopt, *workers)
                  .empty());
}

// Retention must not depend on the pool size: both calls share the cost model and must return
// equal plan lists. Beam width 4 applies to each orientation separately.
TEST(ParallelReductionCandidates, RetainedOnAnyNumberOfWorkersAlike) {
  Txu21CostModel txu21;
  MemoizedCostModel<Txu21CostModel> model(txu21, 64);
  PipelineConfig config(64);
  config.beam_width = 4;
  const auto inputs = gemm_inputs(256, 1024, 512);
  auto one = pool(1);
  auto eight = pool(8);
  zelvor::log::Capture capture("txu_codegen::mid::candidates=debug");
  const auto a = parallel_reduction_candidates(base_plan(64), inputs, {256, 512}, config, model, true, nullptr,
                                               std::nullopt, *one);
  const auto b = parallel_reduction_candidates(base_plan(64), inputs, {256, 512}, config, model, true, nullptr,
                                               std::nullopt, *eight);
  EXPECT_EQ(a, b);
  EXPECT_GE(a.size(), 4u);

  // One event per orientation and call, with the counts of the stages.
  const auto events = capture.events();
  // Two calls of parallel_reduction_candidates with two orientations each give four events, Normal
  // before Swapped within each call.
  ASSERT_EQ(events.size(), 4u);
  // These counts are recomputed with a separate call, which relies on the variants being produced
  // deterministically.
  const auto normal =
      parallel_reduction_variants(base_plan(64), inputs, true, nullptr, std::nullopt, GemmOrientation::Normal);
  const auto& event = events[0];
  EXPECT_EQ(event.level, zelvor::log::Level::Debug);
  EXPECT_EQ(event.target, "txu_codegen::mid::candidates");
  EXPECT_EQ(event.message, "retained parallel GEMM candidates");
  EXPECT_EQ(event.field("orientation"), "Normal");
  EXPECT_EQ(event.field("generated_grids"), std::to_string(normal.generated_grids));
  EXPECT_EQ(event.field("proxy_frontier_grids"), std::to_string(normal.proxy_frontier_grids));
  EXPECT_EQ(event.field("generated_variants"), std::to_string(normal.plans.size()));
  // No grouping is passed, so no grouped variants can be generated or retained.
  EXPECT_EQ(event.field("generated_grouped_variants"), "0");
  EXPECT_EQ(event.field("retained_grouped_variants"), "0");
  EXPECT_EQ(events[1].field("orientation"), "Swapped");
  // The two orientations of the first call together account for every returned plan, because
  // parallel_reduction_candidates concatenates them.
  EXPECT_EQ(std::stoul(event.field("retained_variants")) + std::stoul(events[1].field("retained_variants")), a.size());
}

// 200 columns over 16 gives 12.5, padded to 13 blocks per group, and 3 x 13 = 39. The plain 600 /
// 16 = 37.5 rounds to 38.
TEST(ParallelReductionCandidates, GroupedColumns) {
  // 3 groups of 200 columns, each padded to 208: 39 grouped blocks against 38 plain ones.
  const auto inputs = gemm_inputs(256, 1024, 600);
  const ColumnGrouping grouping{16, 3};
  const auto proxies = parallel_grid_proxies(base_plan(64), inputs, grouping, GemmOrientation::Normal);
  const auto grouped = std::ranges::find_if(proxies, [](const ParallelGridProxy& p) { return p.grouped; });
  ASSERT_NE(grouped, proxies.end());
  EXPECT_EQ(grouped->column_blocks, 39u);
  // Grouped grids are expected to have a column partition count that the 3 groups divide.
  EXPECT_EQ(grouped->column_partitions % 3, 0);
  const auto variants =
      parallel_reduction_variants(base_plan(64), inputs, false, nullptr, grouping, GemmOrientation::Normal);
  EXPECT_GT(variants.generated_grouped_variants, 0u);
  // Plain variants are skipped. Every grouped output must come with weights whose tiling is also
  // padded over 3 groups in 16-wide blocks.
  for (const OperatorPlan& plan : variants.plans) {
    const auto& axes = plan.requirements.output.format.layout.tiling.axes;
    const bool is_grouped =
        std::ranges::any_of(axes, [](const layout::AxisTiling& a) { return a.padding_groups == 3; });
    if (!is_grouped) continue;
    const auto& weights = plan.requirements.inputs[1].format.layout.tiling.axes;
    EXPECT_TRUE(std::ranges::any_of(
        weights, [](const layout::AxisTiling& a) { return a.padding_groups == 3 && a.block_size == 16; }));
  }
}

}  // namespace
}  // namespace txu_codegen::mid::candidates
