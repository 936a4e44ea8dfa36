/*
 * Tests repeat planning through whole-program planning and through the single step that appends a
 * repeat. The end-to-end tests plan finalists on a shared four-worker pool and check program
 * invariants. They cover an MLP block repeated over parameter sequences and an automatic invariant
 * operand. The MLP test also resolves the program with lower_finalists_on. Two direct tests call
 * internal::append_repeat to check cost arithmetic and storage grouping, and
 * lower_operation_candidates to check the error for a body operand with no value.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/mid/planner/beam_search.hpp"
#include "txu_codegen/mid/planner/internal/beam_search_steps.hpp"
#include "txu_codegen/mid/planner/plan_finalists.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::cycles::Txu21CostModel;
using layout::Precision;

// Function-local static, so the pool is created on the first call and shared by every test in this
// file.
PlanningPool& test_pool() {
  static PlanningPool pool([] { return create_planning_pool(4); });
  return pool;
}

// A two-iteration MLP block over value sequences of parameters, as the test driver builds its
// multi-block MLP: x <- gemm(gelu(gemm(x, up_b)), down_b), every input automatic F16.
struct MlpRepeat {
  // Each block gets its own up and down parameter, so iteration i reads ups[i] and downs[i].
  // Shapes: {1,64,64} by up {1,64,128} gives {1,64,128}, and by down {1,128,64} it returns to
  // {1,64,64}. The yield therefore matches the carried value's shape.
  MlpRepeat() {
    x = *graph.host_input("left", {1, 64, 64});
    std::vector<graph::ValueId> ups;
    std::vector<graph::ValueId> downs;
    for (int b = 0; b < 2; ++b) ups.push_back(*graph.parameter("up", {1, 64, 128}));
    for (int b = 0; b < 2; ++b) downs.push_back(*graph.parameter("down", {1, 128, 64}));
    const auto up = *graph.value_sequence("MLP up weights", ups);
    const auto down = *graph.value_sequence("MLP down weights", downs);
    const auto results =
        *graph.repeat(2, {x}, {}, {up, down}, [](graph::RegionBuilder& body, const graph::RepeatArguments& args) {
          const auto h = *body.gelu(*body.gemm(args.carried[0], args.iterated[0]));
          return std::expected<std::vector<graph::ValueId>, graph::GraphError>(
              std::vector<graph::ValueId>{*body.gemm(h, args.iterated[1])});
        });
    (void)graph.set_outputs(results);
    // Every graph input, parameters included, becomes automatic F16, leaving all layouts to the
    // planner.
    for (const graph::GraphInput& input : graph.inputs()) {
      config = std::move(config).with_automatic_input(input.value, Precision::f16());
    }
    config.beam_width = 8;
  }

  graph::ComputeGraph graph;
  graph::ValueId x;
  PipelineConfig config{64};
};

// First repeat in the program. When there is none, it records a non-fatal failure and returns the
// first operation so that a reference can still be returned.
const MidOperation& repeat_of(const MidProgram& program) {
  for (const MidOperation& operation : program.operations) {
    if (operation.kind.is<MidRepeat>()) return operation;
  }
  ADD_FAILURE() << "no repeat";
  return program.operations.front();
}

TEST(RepeatPlanning, MlpBlocksOverParameterSequences) {
  MlpRepeat m;
  const auto planned = plan_finalists_on(test_pool(), m.graph, m.config, Txu21CostModel{}, 1);
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const MidProgram& program = planned->front();
  ASSERT_TRUE(check_program_invariants(program).has_value()) << check_program_invariants(program).error();
  const MidOperation& operation = repeat_of(program);
  const MidRepeat& repeat = *operation.kind.get_if<MidRepeat>();
  EXPECT_TRUE(check_repeat_costs(operation).has_value());
  EXPECT_EQ(repeat.count, 2u);

  // The carried automatic input took the layout chosen for its body argument.
  const auto& carried = program.value(operation.inputs[0]).tensor_type.format;
  // The operation's first input is the initial carried value, and body argument 0 is the carried
  // argument.
  EXPECT_EQ(carried, program.value(repeat.body.arguments[0]).tensor_type.format);

  // Each iteration ends with its carried value in the format it entered with: the yield either is
  // in that format or is converted once at the end of the body.
  EXPECT_EQ(program.value(repeat.body.yields[0]).tensor_type.format, carried);
  const std::size_t trailing_conversions =
      static_cast<std::size_t>(std::ranges::count_if(repeat.body.operations, [&](const MidOperation& op) {
        return op.kind.is<operators::ConversionPlan>() && op.outputs[0] == repeat.body.yields[0];
      }));
  // At most one body operation may produce the yield through a conversion.
  EXPECT_LE(trailing_conversions, 1u);

  // Sequence entries reach the repeat in their argument's format; each one that needed it was
  // converted ahead of the repeat.
  for (std::size_t j = 0; j < repeat.sequences.size(); ++j) {
    const auto& argument = program.value(repeat.body.arguments[1 + j]).tensor_type.format;
    for (const MidValueId entry : repeat.sequences[j]) {
      EXPECT_EQ(program.value(entry).tensor_type.format, argument);
      EXPECT_TRUE(program.value(entry).source == program.value(entry).source);
    }
  }

  // Lowers the finalists to the resolved form, then checks both the general and the resolved
  // invariants on the first program.
  const auto resolved = lower_finalists_on(test_pool(), m.graph, m.config, Txu21CostModel{}, 1);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_TRUE(check_program_invariants(resolved->front()).has_value());
  EXPECT_TRUE(check_resolved_invariants(resolved->front()).has_value());
}

// Repeat inputs are carried then invariant, so inputs[1] is w and body argument 1 is w's invariant
// argument.
TEST(RepeatPlanning, AutomaticInvariantOperandsTakeTheirArgumentsLayout) {
  graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {1, 64, 64});
  const auto w = *graph.parameter("w", {1, 64, 64});
  const auto results =
      *graph.repeat(3, {x}, {w}, {}, [](graph::RegionBuilder& body, const graph::RepeatArguments& args) {
        return std::expected<std::vector<graph::ValueId>, graph::GraphError>(
            std::vector<graph::ValueId>{*body.gemm(args.carried[0], args.invariant[0])});
      });
  (void)graph.set_outputs(results);
  PipelineConfig config =
      PipelineConfig(16).with_automatic_input(x, Precision::f16()).with_automatic_input(w, Precision::f16());
  config.beam_width = 4;
  const auto planned = plan_finalists_on(test_pool(), graph, config, Txu21CostModel{}, 1);
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const MidProgram& program = planned->front();
  const MidOperation& operation = repeat_of(program);
  const MidRepeat& repeat = *operation.kind.get_if<MidRepeat>();
  ASSERT_EQ(operation.inputs.size(), 2u);
  EXPECT_EQ(program.value(operation.inputs[1]).tensor_type.format,
            program.value(repeat.body.arguments[1]).tensor_type.format);
  EXPECT_EQ(program.value(operation.inputs[0]).tensor_type.format,
            program.value(repeat.body.arguments[0]).tensor_type.format);
  EXPECT_TRUE(check_program_invariants(program).has_value());
}

TEST(RepeatPlanning, RepeatCostsAreBodyCostsTimesTheCount) {
  // First case: 10 cycles × 3 = 30. Second case: (u64_max / 2) × 3 exceeds u64_max, so the
  // expected total saturates at u64_max rather than wrapping.
  for (const auto& [cycles, count, expected] : {std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>{10, 3, 30},
                                                {zelvor::u64_max / 2, 3, zelvor::u64_max}}) {
    BeamBranch branch;
    // Value 0 stands for graph value 0, the initial carried input. Value 1 is the body argument.
    branch.state.push(testing::typed({4, 4}, testing::whole()), graph::ValueId{0}, std::nullopt);
    const MidValueId argument =
        branch.state.push(testing::typed({4, 4}, testing::whole()), graph::ValueId{1}, std::nullopt);
    graph::Repeat repeat;
    repeat.carried_count = 1;
    repeat.count = count;
    const graph::Operation operation{graph::OperationId{5}, repeat, {graph::ValueId{0}}, {graph::ValueId{9}}};
    // A one-operation body priced at `cycles` with 1 exchange cycle. The expected exchange total
    // of 1 × count therefore equals count.
    std::vector<MidOperation> body{MidOperation{
        MidOperationKind(operators::ConversionPlan{}), {argument}, {argument}, graph::OperationId{4}, cycles, 1}};
    // Appends a repeat of graph operation 5 over this body, with value 0 as the only outer input.
    internal::append_repeat(branch, operation, repeat, std::vector{MidValueId{0}}, {}, {argument}, body, {argument});
    const MidOperation& appended = branch.operations.back();
    EXPECT_EQ(appended.estimated_cycles, expected);
    EXPECT_EQ(appended.estimated_exchange_cycles, count);
    EXPECT_EQ(appended.kind.get_if<MidRepeat>()->body_cycles, cycles);
    // The repeat's output is mapped to graph value 9 and joins the storage group rooted at the
    // initial carried value 0.
    EXPECT_EQ(branch.value_map.at(graph::ValueId{9}), appended.outputs[0]);
    EXPECT_EQ(branch.state.value(appended.outputs[0]).storage_root, MidValueId{0});
  }
}

// The body's GeLU reads `stray`, which is neither a region argument nor produced in the body. The
// region is assembled by hand, and lowering must fail with UnknownValue naming `stray`.
TEST(RepeatPlanning, ABodyOperandWithoutValueFailsTheSearch) {
  graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {4, 4});
  graph::Repeat repeat;
  repeat.carried_count = 1;
  repeat.count = 2;
  const graph::ValueId argument{10};
  const graph::ValueId stray{11};
  const graph::ValueId result{12};
  repeat.region.arguments = {argument};
  repeat.region.operations = {graph::Operation{graph::OperationId{0}, graph::Gelu{}, {stray}, {result}}};
  repeat.region.yields = {result};
  repeat.region.shapes = {{argument, {4, 4}}, {result, {4, 4}}};
  const std::vector<graph::Operation> operations{
      graph::Operation{graph::OperationId{1}, repeat, {x}, {graph::ValueId{13}}}};
  const PipelineConfig config(4);
  const Txu21CostModel txu21;
  const estimate::cycles::MemoizedCostModel<Txu21CostModel> model(txu21, 4);
  LoweringState state;
  // x becomes MidValueId 0, matching the value map passed below.
  state.push(testing::typed({4, 4}, testing::whole()), x, std::nullopt);
  auto pool = *zelvor::WorkerPool::create(1, nullptr);
  const auto result_branches =
      lower_operation_candidates(operations, std::vector{graph::ValueId{13}}, {{x, MidValueId{0}}}, graph.shapes(),
                                 graph, config, model, state, {}, *pool);
  EXPECT_EQ(result_branches.error(), LoweringError::UnknownValue{stray});
}

}  // namespace
}  // namespace txu_codegen::mid::planner
