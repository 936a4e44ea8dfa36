// The planner's finalists of the smoke workloads expand, project and pass padding-clear removal.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"

namespace txu_codegen::low {
namespace {

using mid::PipelineConfig;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

// Pairs a compute graph with the pipeline config that gives its input formats.
struct Workload {
  txu_codegen::graph::ComputeGraph graph;
  PipelineConfig config;
};

// The test driver's gemm-smoke workload.
Workload gemm_smoke(std::uint16_t tiles) {
  // The config starts from the tile count alone; the inputs' formats are added further down.
  Workload w{{}, PipelineConfig(tiles)};
  // The left input has one row per tile of 64 columns. The right parameter has 64 rows and 64
  // columns per tile.
  const auto left = *w.graph.host_input("left", {1, tiles, 64});
  const auto right = *w.graph.parameter("right", {1, 64, std::uint32_t{tiles} * 64});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  // with_input is called on an rvalue and its result is assigned back, so each call threads the
  // config through.
  w.config = std::move(w.config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

// The test driver's mlp-smoke workload; with `iterations` the MLP block runs in a repeat whose
// weights are value sequences.
Workload mlp_smoke(std::uint16_t tiles, std::uint32_t iterations = 0) {
  Workload w{{}, PipelineConfig(tiles)};
  const auto left = *w.graph.host_input("left", {tiles, 64});
  std::vector<txu_codegen::graph::ValueId> first;
  std::vector<txu_codegen::graph::ValueId> second;
  // At least one weight pair is built even when `iterations` is 0. Parameter names carry the layer
  // and index, as in "right.1.0".
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(iterations, 1); ++i) {
    first.push_back(*w.graph.parameter("right.0." + std::to_string(i), {64, 64}));
    second.push_back(*w.graph.parameter("right.1." + std::to_string(i), {64, 64}));
  }
  // Without iterations the graph is two gemm-then-gelu layers built directly on the first weights.
  if (iterations == 0) {
    const auto h = *w.graph.gelu(*w.graph.gemm(left, first[0]));
    (void)w.graph.set_outputs({*w.graph.gelu(*w.graph.gemm(h, second[0]))});
  } else {
    // Each layer's weights form one sequence, which the repeat iterates element by element.
    const auto s0 = *w.graph.value_sequence("right.0", first);
    const auto s1 = *w.graph.value_sequence("right.1", second);
    // The repeat carries `left` into the body and iterates the two weight sequences. The body
    // returns its result as the carried value of the next iteration.
    auto results =
        w.graph.repeat(iterations, {left}, {}, {s0, s1},
                       [](txu_codegen::graph::RegionBuilder& body, const txu_codegen::graph::RepeatArguments& arguments)
                           -> std::expected<std::vector<txu_codegen::graph::ValueId>, txu_codegen::graph::GraphError> {
                         auto h = body.gemm(arguments.carried[0], arguments.iterated[0]);
                         // Every builder step returns an expected, and its first error is passed
                         // out of the body unchanged.
                         if (!h) return std::unexpected(h.error());
                         auto g = body.gelu(*h);
                         if (!g) return std::unexpected(g.error());
                         auto y = body.gemm(*g, arguments.iterated[1]);
                         if (!y) return std::unexpected(y.error());
                         auto out = body.gelu(*y);
                         if (!out) return std::unexpected(out.error());
                         return std::vector<txu_codegen::graph::ValueId>{*out};
                       });
    EXPECT_TRUE(results.has_value());
    (void)w.graph.set_outputs(*results);
  }
  w.config = std::move(w.config).with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
  // Every weight gets the block-major format, including each element of the sequences.
  for (auto weights : {first, second}) {
    for (auto weight : weights) {
      w.config =
          std::move(w.config).with_input(weight, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
    }
  }
  return w;
}

// Counts only the top-level repeat operations of `region`; repeats nested in bodies are not
// counted.
std::size_t repeats_in(const graph::BlockRegion& region) {
  std::size_t count = 0;
  for (const auto& operation : region) count += operation.is<graph::BlockOperation::Repeat>() ? 1 : 0;
  return count;
}

TEST(PlannedLowering, SmokeFinalistsExpandProjectAndDropPaddingClears) {
  const estimate::cycles::Txu21CostModel model;
  // The gemm and mlp workloads both run on 64 tiles.
  for (Workload w : {gemm_smoke(64), mlp_smoke(64)}) {
    auto finalists = mid::lower_finalists(w.graph, w.config, model, 2);
    ASSERT_TRUE(finalists.has_value()) << finalists.error().message();
    // Each finalist must expand and project to one program per tile. reuse_finite_padding only has
    // to complete, since nothing is checked after it.
    for (const mid::MidProgram& program : *finalists) {
      auto graph = expand::expand_tiles(program);
      ASSERT_TRUE(graph.has_value()) << graph.error().message();
      LowProgram projected = lower_to_tiles::project(*graph, true);
      EXPECT_EQ(projected.tiles.size(), 64u);
      initialization::reuse_finite_padding(projected);
    }
  }
}

TEST(PlannedLowering, RepeatedMlpBlockWithSequenceWeights) {
  const estimate::cycles::Txu21CostModel model;
  Workload w = mlp_smoke(64, 2);
  auto finalists = mid::lower_finalists(w.graph, w.config, model, 1);
  ASSERT_TRUE(finalists.has_value()) << finalists.error().message();
  auto graph = expand::expand_tiles(finalists->front());
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const std::size_t repeats = repeats_in((*graph)->body);
  // The repeat built in the mid graph must survive expansion as at least one top-level repeat.
  ASSERT_GE(repeats, 1u);
  LowProgram projected = lower_to_tiles::project(*graph, false);
  EXPECT_EQ(projected.tiles.size(), 64u);
  // Projection yields one repeat run per tile for each top-level repeat.
  EXPECT_EQ(projected.repeat_runs.size(), 64u * repeats);
  initialization::reuse_finite_padding(projected);
}

}  // namespace
}  // namespace txu_codegen::low
