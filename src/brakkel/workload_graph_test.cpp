/*
 * Tests build_workload end to end from command-line words. Each case parses a full argument list,
 * derives the run settings, builds the graph and pipeline, and then checks input names, operation
 * counts, output shapes, pinned input layouts and pipeline switches. `build` puts the required
 * configuration and SDK options in front of the test's words. `input_names` lists graph inputs in
 * the order they were added. `format_of` finds the pinned format of an input by name.
 */
#include "brakkel/workload_graph.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/command_line.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"

namespace brakkel {
namespace {

namespace graph = txu_codegen::graph;
namespace mid = txu_codegen::mid;
using mid::layout::Layout;

// "c" and "s" only satisfy the two required options. A parse or settings failure marks the test as
// failed through EXPECT_TRUE.
zelvor::Result<WorkloadBuild> build(std::vector<std::string> words) {
  std::vector<std::string> arguments{"brakkel", "--configuration", "c", "--sdk", "s"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  auto parsed = parse_command_line(arguments);
  EXPECT_TRUE(parsed.has_value());
  auto settings = derive_run_settings(*parsed);
  EXPECT_TRUE(settings.has_value());
  return build_workload(parsed->workload, shape_options(*parsed), compiler_options(*parsed), *settings);
}

std::vector<std::string> input_names(const graph::ComputeGraph& g) {
  std::vector<std::string> names;
  for (const graph::GraphInput& input : g.inputs()) names.push_back(input.name);
  return names;
}

// Throws std::out_of_range carrying the name when no graph input has that name.
const mid::layout::TensorFormat& format_of(const WorkloadBuild& b, std::string_view name) {
  for (const graph::GraphInput& input : b.graph.inputs()) {
    if (input.name == name) return b.pipeline.input_formats.at(input.value);
  }
  throw std::out_of_range(std::string(name));
}

TEST(WorkloadGraph, AttentionSmokeQueryGroupsFollowTheTileCount) {
  struct Case {
    std::string tiles;
    std::uint16_t groups;
  };
  // Query groups are tiles / 4, capped at 17: 4 gives 1, 64 gives 16, and 1472 is capped from 368
  // to 17.
  for (const Case& c : {Case{"4", 1}, Case{"1472", 17}, Case{"64", 16}}) {
    // --stream-conversions is passed to show that the workload's materialize setting overrides it.
    auto b = build({"--workload", "attention-smoke", "--tiles", c.tiles, "--stream-conversions"});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(format_of(*b, "query").layout, Layout::attention_output(4, c.groups)) << c.tiles;
    EXPECT_EQ(format_of(*b, "key").layout, Layout::attention_output(4, 1));
    // Materialized whatever the options say, with no candidates and profiling on.
    EXPECT_EQ(b->pipeline.conversion_mode, mid::ConversionMode::Materialize);
    EXPECT_TRUE(b->pipeline.candidates.empty());
    EXPECT_TRUE(b->pipeline.profiling);
  }
  // Three tiles is one below the minimum of four.
  auto refused = build({"--workload", "attention-smoke", "--tiles", "3"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "attention workload requires at least 4 tiles");
}

TEST(WorkloadGraph, MlpBenchmarkNamesItsWeightsAndRepeatsBlocks) {
  // One block gives gemm, gelu and gemm, whose last result is the output, plus three automatic
  // inputs.
  auto one = build({"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64", "--mlp-hidden-dim", "128"});
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(input_names(one->graph), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_EQ(one->graph.operations().size(), 3U);
  EXPECT_EQ(one->graph.outputs(), std::vector{one->graph.operations().back().results[0]});
  EXPECT_EQ(one->pipeline.automatic_inputs.size(), 3U);

  // Two blocks collapse into a single repeat operation with two value sequences, and --no-profile
  // turns profiling off.
  auto two = build({"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64", "--mlp-hidden-dim", "128", "--mlp-blocks",
                    "2", "--no-profile"});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(input_names(two->graph),
            (std::vector<std::string>{"left", "right.0.0", "right.0.1", "right.1.0", "right.1.1"}));
  ASSERT_EQ(two->graph.operations().size(), 1U);
  auto const* repeat = std::get_if<graph::Repeat>(&two->graph.operations()[0].kind);
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->count, 2U);
  EXPECT_EQ(two->graph.value_sequences().size(), 2U);
  EXPECT_FALSE(two->pipeline.profiling);

  // The error names the block count, which shows that the default shape options pass validation.
  auto zero = build({"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "0"});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "--mlp-blocks must be nonzero");
}

TEST(WorkloadGraph, ShapeChecks) {
  std::string const benchmark =
      "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16";
  // 96 is not a multiple of 64.
  auto inner = build({"--workload", "gemm-benchmark", "--benchmark-inner", "96"});
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), benchmark);
  // 48 is a multiple of 16. Rows keep their default, which the output shape shows as 131072.
  auto columns = build({"--workload", "gemm-benchmark", "--benchmark-columns", "48"});
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(columns->graph.shapes().at(columns->graph.outputs()[0]).dimensions,
            (std::vector<std::uint32_t>{131072, 48}));
  EXPECT_FALSE(validate_benchmark_shape(0, 64, 64).has_value());
  EXPECT_FALSE(validate_mlp_benchmark_shape(1, 1, 96, 1).has_value());
  EXPECT_TRUE(validate_mlp_benchmark_shape(1, 1, 128, 1).has_value());
}

TEST(WorkloadGraph, SmokeGraphsAndFormats) {
  // With 64 tiles the output is [3, 64, 64*64].
  auto gemm = build({"--workload", "batched-gemm-smoke", "--tiles", "64"});
  ASSERT_TRUE(gemm.has_value());
  EXPECT_EQ(gemm->graph.shapes().at(gemm->graph.outputs()[0]).dimensions, (std::vector<std::uint32_t>{3, 64, 4096}));
  EXPECT_EQ(format_of(*gemm, "left").layout, Layout::amp_left(64, 64));
  EXPECT_EQ(format_of(*gemm, "right").layout, Layout::block_major_matrix(64, 64));
  // The smoke workloads never set profiling.
  EXPECT_FALSE(gemm->pipeline.profiling);

  auto mlp = build({"--workload", "mlp-smoke", "--tiles", "64"});
  ASSERT_TRUE(mlp.has_value());
  EXPECT_EQ(input_names(mlp->graph), (std::vector<std::string>{"left", "right.0", "right.1"}));
  // gemm, gelu, gemm, gelu; all three inputs have pinned formats.
  EXPECT_EQ(mlp->graph.operations().size(), 4U);
  EXPECT_EQ(mlp->pipeline.input_formats.size(), 3U);

  // With no --workload the default workload builds an empty graph.
  auto diagnostic = build({});
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_TRUE(diagnostic->graph.inputs().empty());
  EXPECT_TRUE(diagnostic->graph.outputs().empty());
}

TEST(WorkloadGraph, CompilerSettings) {
  // The compiler options apply even to the default workload, which has an empty graph.
  auto b = build({"--tile-memory-budget-kib", "256", "--materialize-conversions", "--exchange-schedule-finalists", "0",
                  "--exchange-diagnostics"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->pipeline.tile_memory_budget, 262144U);
  EXPECT_EQ(b->pipeline.conversion_mode, mid::ConversionMode::Materialize);
  // A requested 0 is expected back as 1.
  EXPECT_EQ(b->pipeline.exchange_schedule_finalists, 1U);
  EXPECT_TRUE(b->pipeline.exchange_diagnostics);
  // Exactly 2^54 KiB is the first refused value.
  auto overflow = build({"--tile-memory-budget-kib", std::to_string(std::uint64_t{1} << 54)});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "tile SRAM budget overflow");
}

TEST(WorkloadGraph, AttentionBenchmarkKeepsOnlyF16Products) {
  auto b = build({"--workload", "siglip-attention-benchmark", "--attention-heads", "1", "--tiles", "64"});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(input_names(b->graph), (std::vector<std::string>{"input", "query.weight", "key.weight", "value.weight"}));
  // Recomputes the expected count by running the same f16 filter over the default candidates for
  // 64 tiles.
  mid::PipelineConfig const defaults(64);
  std::size_t kept = 0;
  for (auto const& candidate : defaults.candidates) {
    auto const* gemm = candidate.plan.op.get_if<mid::operators::MidOperator::Gemm>();
    if (gemm == nullptr || gemm->multiply == mid::layout::Precision::f16()) ++kept;
  }
  EXPECT_EQ(b->pipeline.candidates.size(), kept);
  // Makes sure the filter actually removes something, so the equality above cannot pass trivially.
  EXPECT_LT(kept, defaults.candidates.size());
}

}  // namespace
}  // namespace brakkel
