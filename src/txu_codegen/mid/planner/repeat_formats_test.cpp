/*
 * Tests that planning a repeat settles formats at its edges. A carried value whose body yield ends
 * in another format than it entered with is converted back at the end of the body. A sequence
 * entry whose format differs from its iterated argument's is converted ahead of the repeat. Each
 * test wraps a GeLU in a repeat and pins input formats through a configuration whose only GeLU
 * plan reads and writes `rows()`. It then lowers the top-level operations directly and inspects
 * the first branch returned.
 */
#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/planner/beam_search.hpp"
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

// Tile count shared by the configuration, the memoized cost model and every layout built here.
constexpr std::uint16_t kTiles = 4;

// Layout over kTiles tiles with axis 0 split kTiles ways. The GeLU plan demands it for both input
// and output, so any other format must be converted around the GeLU.
Layout rows() { return testing::tiled(kTiles, 1, {testing::split(layout::TensorAxis::from_start(0), kTiles)}); }

// The only GeLU plan: rows in, rows out.
PipelineConfig rows_gelu_config() {
  PipelineConfig config(kTiles);
  operators::OperatorPlan gelu;
  gelu.op = operators::MidOperator::Gelu{};
  gelu.dispatch = operators::OperatorDispatch::Pointwise{operators::TileKernelSpec::Gelu{},
                                                         operators::PointwiseInputMapping::TileLocal};
  gelu.requirements.inputs = {{TensorFormat{Precision::f16(), rows()}}};
  gelu.requirements.output = {TensorFormat{Precision::f16(), rows()}};
  config.candidates = {catalogue::OperatorCandidate{gelu, catalogue::CandidateLayoutSource::fixed()}};
  config.shape_aware_candidates = false;
  config.conversion_mode = ConversionMode::Stream;
  return config;
}

// Lowers the graph's top-level operations from its first lowering state. The call runs inside the
// pool's `run` and fills `branches` through the by-reference capture. The start state and the pool
// are dereferenced unchecked, so both creations must succeed.
std::vector<BeamBranch> plan_region(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  const Txu21CostModel txu21;
  const estimate::cycles::MemoizedCostModel<Txu21CostModel> model(txu21, kTiles);
  auto start = *first_lowering_state(graph, config);
  auto pool = *create_planning_pool(2);
  std::expected<std::vector<BeamBranch>, LoweringError> branches;
  pool->run([&] {
    branches = lower_operation_candidates(graph.operations(), graph.outputs(), start.value_map, graph.shapes(), graph,
                                          config, model, start.state, {}, *pool);
  });
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(branches.has_value()) << branches.error().message();
  return std::move(*branches);
}

// Number of ConversionPlan operations in the list, used on a repeat body.
std::size_t conversions(const std::vector<MidOperation>& operations) {
  return static_cast<std::size_t>(std::ranges::count_if(
      operations, [](const MidOperation& op) { return op.kind.is<operators::ConversionPlan>(); }));
}

TEST(RepeatFormats, YieldsAreConvertedBackOnlyWhenTheirFormatDiffers) {
  // Rows case: x already has GeLU's format, so the body needs no conversion. Whole case: the
  // argument is converted into rows for GeLU and the yield back into whole, giving 2 conversions,
  // the last one ending the body.
  for (const bool carried_in_rows : {true, false}) {
    graph::ComputeGraph graph;
    const auto x = *graph.host_input("x", {8, 4});
    const auto results =
        *graph.repeat(2, {x}, {}, {}, [](graph::RegionBuilder& body, const graph::RepeatArguments& args) {
          return std::expected<std::vector<graph::ValueId>, graph::GraphError>(
              std::vector<graph::ValueId>{*body.gelu(args.carried[0])});
        });
    (void)graph.set_outputs(results);
    const PipelineConfig config = rows_gelu_config().with_input(
        x, TensorFormat{Precision::f16(), carried_in_rows ? rows() : testing::whole(kTiles)});
    const std::vector<BeamBranch> branches = plan_region(graph, config);
    ASSERT_FALSE(branches.empty());
    // The repeat is taken as the last operation of the first branch.
    const MidRepeat& repeat = *branches.front().operations.back().kind.get_if<MidRepeat>();
    // Body: [conversion of the argument,] GeLU, [conversion of the yield back].
    const std::vector<MidOperation>& body = repeat.body.operations;
    EXPECT_EQ(conversions(body), carried_in_rows ? 0u : 2u);
    EXPECT_EQ(body.back().kind.is<operators::ConversionPlan>(), !carried_in_rows);
    // The yield must have the format of the repeat's initial carried input, so every iteration
    // starts in the same format as the first.
    EXPECT_EQ(branches.front().state.value(repeat.body.yields[0]).tensor_type.format,
              branches.front().state.value(branches.front().operations.back().inputs[0]).tensor_type.format);
  }
}

// Only e1's format (whole) differs from the rows format the iterated argument takes, so only e1
// should be converted.
TEST(RepeatFormats, SequenceEntriesAreConvertedAheadOnlyWhenTheirFormatDiffers) {
  graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {8, 4});
  const auto e0 = *graph.host_input("e0", {8, 4});
  const auto e1 = *graph.host_input("e1", {8, 4});
  // The sequence feeds args.iterated[0], whose binding in iteration i is entry i.
  const auto sequence = *graph.value_sequence("entries", {e0, e1});
  const auto results =
      *graph.repeat(2, {x}, {}, {sequence}, [](graph::RegionBuilder& body, const graph::RepeatArguments& args) {
        return std::expected<std::vector<graph::ValueId>, graph::GraphError>(
            std::vector<graph::ValueId>{*body.gelu(args.iterated[0])});
      });
  (void)graph.set_outputs(results);
  const PipelineConfig config = rows_gelu_config()
                                    .with_input(x, TensorFormat{Precision::f16(), rows()})
                                    .with_input(e0, TensorFormat{Precision::f16(), rows()})
                                    .with_input(e1, TensorFormat{Precision::f16(), testing::whole(kTiles)});
  const std::vector<BeamBranch> branches = plan_region(graph, config);
  ASSERT_FALSE(branches.empty());
  const BeamBranch& branch = branches.front();
  const MidOperation& operation = branch.operations.back();
  const MidRepeat& repeat = *operation.kind.get_if<MidRepeat>();
  // e0 is already in the argument's format; e1 gets one conversion ahead of the repeat.
  ASSERT_EQ(branch.operations.size(), 2u);
  const MidOperation& conversion = branch.operations.front();
  ASSERT_TRUE(conversion.kind.is<operators::ConversionPlan>());
  EXPECT_EQ(conversion.inputs, std::vector<MidValueId>{branch.value_map.at(e1)});
  // The repeat's sequence keeps e0 as it is and puts the converted e1 in e1's place.
  EXPECT_EQ(repeat.sequences.at(0), (std::vector<MidValueId>{branch.value_map.at(e0), conversion.outputs[0]}));
  // Entries share the first entry's storage group.
  EXPECT_EQ(branch.state.value(branch.value_map.at(e1)).storage_root, branch.value_map.at(e0));
}

}  // namespace
}  // namespace txu_codegen::mid::planner
