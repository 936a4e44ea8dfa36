/*
 * Checks that planning gives identical finalists on a one-worker and an eight-worker pool for two
 * small workloads at 64 tiles: a single matrix product and a chain of two products each followed
 * by GELU. Every finalist must pass the program invariant check, keep the tile count and carry a
 * nonzero cycle estimate. Lowering one finalist on the eight-worker pool must then pass the
 * resolved invariant check.
 */
#include "txu_codegen/mid/planner/plan_finalists.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::cycles::Txu21CostModel;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;

// Both pools are function statics created on first use and shared by every test; any count other
// than 1 selects the eight-processor pool.
PlanningPool& pool(std::size_t processors) {
  static PlanningPool one([] { return create_planning_pool(1); });
  static PlanningPool eight([] { return create_planning_pool(8); });
  return processors == 1 ? one : eight;
}

// The test driver's gemm-smoke workload at T tiles.
struct Workload {
  graph::ComputeGraph graph;
  PipelineConfig config;
};

// A host input of 1×T×64 multiplied by a 64×(T·64) parameter, with the column count formed as a
// 32-bit value.
Workload gemm_smoke(std::uint16_t tiles) {
  Workload w{{}, PipelineConfig(tiles)};
  const auto left = *w.graph.host_input("left", {1, tiles, 64});
  const auto right = *w.graph.parameter("right", {1, 64, std::uint32_t{tiles} * 64});
  const auto product = *w.graph.gemm(left, right);
  (void)w.graph.set_outputs({product});
  w.config = std::move(w.config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

// Two gemm-then-GELU layers, the first feeding the second; only the host input and the two
// parameters need configured formats.
Workload mlp_smoke(std::uint16_t tiles) {
  Workload w{{}, PipelineConfig(tiles)};
  const auto left = *w.graph.host_input("left", {tiles, 64});
  const auto right0 = *w.graph.parameter("right.0", {64, 64});
  const auto right1 = *w.graph.parameter("right.1", {64, 64});
  const auto h = *w.graph.gelu(*w.graph.gemm(left, right0));
  const auto y = *w.graph.gelu(*w.graph.gemm(h, right1));
  (void)w.graph.set_outputs({y});
  w.config = std::move(w.config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right0, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)})
                 .with_input(right1, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

TEST(PlanFinalists, SmokeWorkloadsPlanAlikeOnOneAndEightWorkers) {
  const Txu21CostModel model;
  for (Workload w : {gemm_smoke(64), mlp_smoke(64)}) {
    auto one = plan_finalists_on(pool(1), w.graph, w.config, model, 2);
    auto eight = plan_finalists_on(pool(8), w.graph, w.config, model, 2);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    ASSERT_TRUE(eight.has_value()) << eight.error().message();
    EXPECT_FALSE(one->empty());
    // Equality across pools requires the planning result not to depend on the worker count.
    EXPECT_EQ(*one, *eight);
    for (const MidProgram& program : *one) {
      EXPECT_TRUE(check_program_invariants(program).has_value());
      EXPECT_EQ(program.tile_count, 64);
      EXPECT_NE(program.estimated_cycles, 0u);
    }
    // Asking for one finalist means exactly one resolved program is expected.
    auto resolved = lower_finalists_on(pool(8), w.graph, w.config, model, 1);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_TRUE(check_resolved_invariants(resolved->front()).has_value());
  }
}

}  // namespace
}  // namespace txu_codegen::mid::planner
