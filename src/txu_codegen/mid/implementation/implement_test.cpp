/*
 * Tests implement() on pointwise, view and blocked GEMM plans by checking the sequence of
 * primitives each program records and the types, offsets, kernel specs and aliasing on them.
 * plan_for makes a plan whose requirements are exactly the given formats. The case builders then
 * change the actual input formats, which decides whether the builder must move data. step_kinds
 * and the *_at helpers read the program by operation index and assume the primitive kind there is
 * the expected one. expect_well_formed checks each built program against the implementation
 * invariants and against a fresh analysis of itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/mid/implementation/implement.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorTiling;
using layout::TensorType;
using operators::AccumulationPrecision;
using operators::GemmDistribution;
using operators::GemmKernelMode;
using operators::MidOperator;
using operators::OperandRequirement;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using operators::OutputAliasing;
using operators::TileKernelSpec;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;
using txu_codegen::testing::whole;

// The AmpOrder::Left element order used by the required left operands and the GEMM outputs below.
const ElementOrder left_order = ElementOrder::amp(AmpOrder::Left);

// Names each operation's kind. A primitive that is none of the four named ones is reported as
// MaterializeView.
std::vector<std::string> step_kinds(const MidProgram& program) {
  std::vector<std::string> kinds;
  for (const MidOperation& operation : program.operations) {
    const auto* step = operation.kind.get_if<primitive::Primitive>();
    if (step == nullptr) {
      kinds.push_back("not a primitive");
    } else if (step->is<primitive::Materialize>()) {
      kinds.push_back("Materialize");
    } else if (step->is<primitive::View>()) {
      kinds.push_back("View");
    } else if (step->is<primitive::Kernel>()) {
      kinds.push_back("Kernel");
    } else if (step->is<primitive::ReducePartials>()) {
      kinds.push_back("ReducePartials");
    } else {
      kinds.push_back("MaterializeView");
    }
  }
  return kinds;
}

// Dereferences without checking, so call it only at an index that step_kinds shows as Kernel;
// materialize_at likewise needs a Materialize.
const primitive::Kernel& kernel_at(const MidProgram& program, std::size_t index) {
  return *program.operations.at(index).kind.get_if<primitive::Primitive>()->get_if<primitive::Kernel>();
}

const primitive::Materialize& materialize_at(const MidProgram& program, std::size_t index) {
  return *program.operations.at(index).kind.get_if<primitive::Primitive>()->get_if<primitive::Materialize>();
}

// The type of the first output of the operation at `index`.
const TensorType& output_type(const MidProgram& program, std::size_t index) {
  return program.value(program.operations.at(index).outputs.front()).tensor_type;
}

// A plan whose requirements are the given formats.
OperatorPlan plan_for(MidOperator op, OperatorDispatch dispatch, const std::vector<TensorType>& inputs,
                      const TensorType& output) {
  OperatorPlan plan;
  plan.op = std::move(op);
  plan.dispatch = std::move(dispatch);
  // Requirements follow the inputs' order. Staging and output aliasing keep their defaults, which
  // some tests change afterwards.
  for (const TensorType& input : inputs) plan.requirements.inputs.push_back(OperandRequirement{input.format});
  plan.requirements.output = OperandRequirement{output.format};
  return plan;
}

// Every implementation program is well formed and carries its own analysis.
void expect_well_formed(const MidProgram& program) {
  // An empty expected value means the invariant check passed.
  EXPECT_EQ(check_implementation_invariants(program), (std::expected<void, std::string>{}));
  const auto estimate = estimate::analysis::analyze(program, {});
  ASSERT_TRUE(estimate);
  // The stored estimate must equal a fresh analysis, which shows implement() set it from the
  // finished program.
  EXPECT_EQ(program.cycles(), estimate->first);
  EXPECT_EQ(program.peaks(), estimate->second);
  EXPECT_GT(program.estimated_cycles, 0);
}

class Pointwise : public ::testing::Test {
 protected:
  // Output rows are split over 4 tiles. The addend has another shape on 8 tiles, so it must be
  // copied whole onto each output tile.
  const TensorType output = typed({4, 64}, tiled(4, 1, {split(TensorAxis::from_start(0), 4)}));
  const TensorType addend = typed({64}, tiled(8, 8, {}));

  // Fresh aliasing lists no candidates, so no accumulator is chosen.
  OperatorPlan add_plan(const std::vector<TensorType>& inputs, OutputAliasing aliasing = OutputAliasing::fresh()) {
    OperatorPlan plan =
        plan_for(MidOperator::Add{}, OperatorDispatch::Pointwise{TileKernelSpec::Add{}, {}}, inputs, output);
    plan.requirements.output_aliasing = std::move(aliasing);
    return plan;
  }
};

// Trace: value 0 already has the output type and is used as is. Value 1 is copied into value 2,
// and the kernel reads values 0 and 2 into value 3, the program output.
TEST_F(Pointwise, BroadcastAddendIsCopiedWholeOntoEveryOutputTile) {
  const std::vector<TensorType> inputs = {output, addend};
  const auto program = implement(add_plan(inputs), inputs, output);
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"Materialize", "Kernel"}));
  EXPECT_EQ(program->operations[0].inputs, (std::vector<MidValueId>{MidValueId{1}}));
  EXPECT_EQ(output_type(*program, 0).format.layout.tiling, (TensorTiling{4, 4, {}}));
  EXPECT_EQ(materialize_at(*program, 0).direct, true);
  EXPECT_EQ(program->operations[1].inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{2}}));
  const primitive::Kernel& kernel = kernel_at(*program, 1);
  EXPECT_EQ(kernel.aliases_input, std::nullopt);
  EXPECT_EQ(kernel.windows.size(), 2);
  EXPECT_EQ(kernel.contraction, std::nullopt);
  EXPECT_EQ(kernel.kernel, TileKernelSpec(TileKernelSpec::Add{}));
  EXPECT_EQ(program->outputs, (std::vector<MidValueId>{MidValueId{3}}));
  // The addend's own value spans 8 tiles, more than the output.
  EXPECT_EQ(program->tile_count, 8);
  EXPECT_EQ(program->inputs.size(), 2);
  EXPECT_EQ(program->inputs[1].name, "");
}

TEST_F(Pointwise, AliasableInputOfTheOutputTypeIsTheAccumulator) {
  const std::vector<TensorType> inputs = {output, addend};
  // Candidate 5 is out of range and 1 names the addend copy, whose type differs, so 0 is chosen
  // and appended as input 2. The windows stay at 2.
  const auto program = implement(add_plan(inputs, OutputAliasing::may_alias_inputs({5, 1, 0})), inputs, output);
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  const MidOperation& run = program->operations.back();
  EXPECT_EQ(run.inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{2}, MidValueId{0}}));
  EXPECT_EQ(kernel_at(*program, 1).aliases_input, 2);
  EXPECT_EQ(kernel_at(*program, 1).windows.size(), 2);
}

TEST_F(Pointwise, InputsAlreadyInPlaceAreNotMaterialized) {
  // The same rows named from the end, in another replica-free form: the same distribution.
  const TensorType same_rows = typed({4, 64}, tiled(4, 1, {split(TensorAxis::from_end(2), 4)}));
  const std::vector<TensorType> inputs = {same_rows, output};
  const auto program =
      implement(plan_for(MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, {}}, inputs, output),
                inputs, output);
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  // No Materialize is recorded because both inputs match the output's distribution, and the tile
  // count is the output's 4.
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"Kernel"}));
  EXPECT_EQ(program->tile_count, 4);

  // Columns split instead of rows: copied onto the output's tiling, keeping their memory class.
  const TensorType interleaved = typed({4, 64}, tiled(4, 1, {split(TensorAxis::from_start(1), 4)},
                                                      ElementOrder::row_major(), MemoryClass::Txu21Interleaved));
  const std::vector<TensorType> moved = {interleaved};
  const auto copied =
      implement(plan_for(MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, {}}, moved, output),
                moved, output);
  ASSERT_TRUE(copied);
  EXPECT_EQ(step_kinds(*copied), (std::vector<std::string>{"Materialize", "Kernel"}));
  EXPECT_EQ(output_type(*copied, 0).format.layout.memory_class, MemoryClass::Txu21Interleaved);
  EXPECT_EQ(output_type(*copied, 0).format.layout.tiling, output.format.layout.tiling);
}

// A View dispatch records one View of input 0, while a View or GEMM dispatch on a Gelu operator
// builds nothing.
TEST(View, OneViewOfTheInput) {
  const TensorType input = typed({4, 64}, whole());
  const TensorType output = typed({2, 128}, whole());
  const graph::view::AxisFactorView view{0, 1, 2};
  const std::vector<TensorType> inputs = {input};
  const auto program =
      implement(plan_for(MidOperator::View{view}, OperatorDispatch::View{}, inputs, output), inputs, output);
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"View"}));
  EXPECT_EQ(*program->operations[0].kind.get_if<primitive::Primitive>(), primitive::Primitive(primitive::View{view}));

  EXPECT_FALSE(implement(plan_for(MidOperator::Gelu{}, OperatorDispatch::View{}, inputs, output), inputs, output));
  const OperatorDispatch gemm =
      OperatorDispatch::BlockedGemm{64, 64, GemmOrientation::Normal, GemmDistribution::OutputStationary{}};
  // The GEMM dispatch on a non-GEMM operator fails before any GEMM validity check runs.
  EXPECT_FALSE(implement(plan_for(MidOperator::Gelu{}, gemm, inputs, output), inputs, output));
}

// An F16 multiply with F32 accumulation, the precisions gemm_spec expects.
MidOperator f16_gemm() { return MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F32}; }

// The kernel spec the builder should record: Standard weight load, plus the given mode, inner
// block and output column block.
TileKernelSpec gemm_spec(GemmKernelMode mode, std::uint32_t inner_block, std::uint32_t output_columns) {
  return TileKernelSpec::Gemm{
      Precision::f16(), AccumulationPrecision::F32, mode, operators::GemmWeightLoad::Standard, inner_block,
      output_columns};
}

struct GemmCase {
  std::vector<TensorType> inputs;
  TensorType output;
  OperatorPlan plan;

  // Qualified so that it calls the free function rather than this member.
  std::shared_ptr<const MidProgram> implement() const { return implementation::implement(plan, inputs, output); }
};

// A normal [64, K] x [K, 192] GEMM; the output rows split over 2 tiles, the weights whole on both.
GemmCase output_stationary(std::uint32_t inner, ElementOrder left_current, std::uint32_t inner_block) {
  const TensorType left_required = typed({64, inner}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)}, left_order));
  const TensorType right =
      typed({inner, 192}, tiled(2, 2, {}, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))));
  const TensorType output = typed({64, 192}, tiled(2, 1, {split(TensorAxis::from_end(2), 2)}, left_order));
  GemmCase c{{left_required, right}, output, {}};
  c.plan = plan_for(
      f16_gemm(),
      OperatorDispatch::BlockedGemm{inner_block, 64, GemmOrientation::Normal, GemmDistribution::OutputStationary{}},
      c.inputs, output);
  c.inputs[0].format.layout.order = left_current;
  return c;
}

TEST(OutputStationaryGemm, OperandsInPlaceRunOneKernel) {
  // Input 0 is in the required order, so both operands are already in place and a single kernel
  // runs.
  const auto program = output_stationary(128, left_order, 64).implement();
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"Kernel"}));
  EXPECT_EQ(program->operations[0].inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{1}}));
  const primitive::Kernel& kernel = kernel_at(*program, 0);
  EXPECT_EQ(kernel.kernel, gemm_spec(GemmKernelMode::Initialize, 64, 64));
  EXPECT_EQ(kernel.contraction,
            (primitive::Contraction{TensorAxis::from_start(1), TensorAxis::from_start(0), TensorAxis::from_end(1)}));
  EXPECT_EQ(kernel.windows, std::vector<primitive::OperandWindow>(2));
  EXPECT_EQ(kernel.aliases_input, std::nullopt);
}

TEST(OutputStationaryGemm, InnerBlocksAccumulate) {
  // A row-major left operand with inner 100 and blocks of 32 gives four groups of Materialize,
  // Materialize, Kernel.
  const auto program = output_stationary(100, ElementOrder::row_major(), 32).implement();
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  const std::vector<std::string> block = {"Materialize", "Materialize", "Kernel"};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(step_kinds(*program), expected);

  // The zero-padded inner-block entry expected last on each left block's tiling.
  const AxisTiling zero_padded_block{TensorAxis::from_start(1), 1, 1, 32, 32, 1, Padding::Zero, std::nullopt};
  const std::uint32_t offsets[] = {0, 32, 64, 96};
  const std::uint32_t lengths[] = {32, 32, 32, 4};
  std::optional<MidValueId> previous;
  for (std::size_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    // Block b occupies operations 3b to 3b + 2.
    const std::size_t at = 3 * b;
    EXPECT_EQ(materialize_at(*program, at).offsets, (std::vector<std::uint32_t>{0, offsets[b]}));
    const TensorType& left_block = output_type(*program, at);
    EXPECT_EQ(left_block.shape, (graph::TensorShape{64, lengths[b]}));
    EXPECT_EQ(left_block.format.layout.tiling.axes.back(), zero_padded_block);
    EXPECT_EQ(left_block.format.layout.order, left_order);
    EXPECT_EQ(materialize_at(*program, at + 1).offsets, (std::vector<std::uint32_t>{offsets[b], 0}));
    const TensorType& right_block = output_type(*program, at + 1);
    EXPECT_EQ(right_block.shape, (graph::TensorShape{lengths[b], 192}));
    // With the F16 multiply the right blocks are interleaved, and they keep 2 replicas.
    EXPECT_EQ(right_block.format.layout.memory_class, MemoryClass::Txu21Interleaved);
    EXPECT_EQ(right_block.format.layout.tiling.replicas, 2);

    const MidOperation& run = program->operations[at + 2];
    const primitive::Kernel& kernel = kernel_at(*program, at + 2);
    std::vector<MidValueId> operands = {program->operations[at].outputs[0], program->operations[at + 1].outputs[0]};
    // From the second block on, the previous kernel's output is the third input, the output
    // aliases it and the mode is Accumulate.
    if (previous) operands.push_back(*previous);
    EXPECT_EQ(run.inputs, operands);
    EXPECT_EQ(kernel.aliases_input, previous ? std::optional<std::size_t>(2) : std::nullopt);
    EXPECT_EQ(kernel.kernel, gemm_spec(b == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate, 32, 64));
    previous = run.outputs[0];
  }
  EXPECT_EQ(program->outputs, std::vector<MidValueId>{*previous});
}

TEST(OutputStationaryGemm, EmptyInnerDimensionBuildsNothing) {
  // With an inner dimension of 0 the block walk runs no iteration, so there is no result.
  EXPECT_FALSE(output_stationary(0, ElementOrder::row_major(), 32).implement());
}

// Swapped: the left operand is value 1 and the weights are value 0, so the kernel reads {1, 0}.
// The left inner axis is 0, the right's is 1 and the output column is second from the end.
TEST(OutputStationaryGemm, SwappedTakesTheLeftOperandFromInputOne) {
  // Output [192, 64] (columns x rows), rows on the last axis split over 2 tiles.
  const TensorType weights =
      typed({192, 128}, tiled(2, 2, {}, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))));
  const TensorType left =
      typed({128, 64}, tiled(2, 1, {split(TensorAxis::from_start(1), 2)}, ElementOrder::amp(AmpOrder::TransposedLeft)));
  const TensorType output =
      typed({192, 64}, tiled(2, 1, {split(TensorAxis::from_end(1), 2)}, ElementOrder::amp(AmpOrder::TransposedLeft)));
  const std::vector<TensorType> inputs = {weights, left};
  const auto program = implement(
      plan_for(f16_gemm(),
               OperatorDispatch::BlockedGemm{64, 64, GemmOrientation::Swapped, GemmDistribution::OutputStationary{}},
               inputs, output),
      inputs, output);
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"Kernel"}));
  EXPECT_EQ(program->operations[0].inputs, (std::vector<MidValueId>{MidValueId{1}, MidValueId{0}}));
  EXPECT_EQ(kernel_at(*program, 0).contraction,
            (primitive::Contraction{TensorAxis::from_start(0), TensorAxis::from_start(1), TensorAxis::from_end(2)}));
}

// A normal [64, 256] x [256, 128] GEMM reduced over 4 inner groups on a 2 x 1 grid.
GemmCase parallel_reduction(Precision multiply, std::uint16_t rows, std::uint16_t inner_groups,
                            mid::LocalOperandStaging staging) {
  // The tile count is rows × inner groups, e.g. 2 × 4 = 8 for the main case.
  const auto tiles = static_cast<std::uint16_t>(rows * inner_groups);
  const TensorType left_required = typed({64, 256}, Layout::amp_left_parallel_grid(64, tiles, rows, 1, inner_groups));
  const TensorType right_required =
      typed({256, 128}, tiled(1, 1, {}, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))));
  const TensorType output = typed({64, 128}, Layout::amp_left_result_grid(64, 8, 4, 2, false));
  GemmCase c{{left_required, right_required}, output, {}};
  c.plan = plan_for(MidOperator::Gemm{{}, multiply, AccumulationPrecision::F32},
                    OperatorDispatch::BlockedGemm{
                        64, 64, GemmOrientation::Normal,
                        GemmDistribution::ParallelReduction{rows, 1, inner_groups, 2, 2, ReductionStaging::Streamed}},
                    c.inputs, output);
  // Staging is set on the right operand's requirement only.
  c.plan.requirements.inputs[1].local_staging = staging;
  // Both operands start whole on one tile in row-major order.
  c.inputs[0] = typed({64, 256}, whole());
  c.inputs[1] = typed({256, 128}, whole());
  return c;
}

TEST(ParallelReductionGemm, PartialSumsOfInnerGroupsAreReduced) {
  const auto program = parallel_reduction(Precision::f16(), 2, 4, mid::LocalOperandStaging::MatchRemote).implement();
  ASSERT_TRUE(program);
  expect_well_formed(*program);
  // Both inputs start whole, so both are copied before the kernel, and the reduce step follows it.
  EXPECT_EQ(step_kinds(*program), (std::vector<std::string>{"Materialize", "Materialize", "Kernel", "ReducePartials"}));

  // The left copy lands exactly in its required format; the staging argument has no effect on
  // input 0.
  EXPECT_EQ(output_type(*program, 0).format,
            parallel_reduction(Precision::f16(), 2, 4, {}).plan.requirements.inputs[0].format);
  EXPECT_TRUE(materialize_at(*program, 0).direct);

  const TensorType& right = output_type(*program, 1);
  // MatchRemote staging makes the right copy not direct.
  EXPECT_FALSE(materialize_at(*program, 1).direct);
  EXPECT_EQ(right.format.layout.memory_class, MemoryClass::Txu21Interleaved);
  EXPECT_EQ(right.format.layout.order, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  // The right copy spans 8 tiles with 2 row copies. Its columns follow the partial sums' column
  // entry with stride 1, and its inner entry comes from the left operand's, stepping by 1 with one
  // column partition.
  EXPECT_EQ(right.format.layout.tiling,
            (TensorTiling{8,
                          2,
                          {AxisTiling{TensorAxis::from_start(1), 1, 1, 64, 64, 1, Padding::Zero, 1},
                           AxisTiling{TensorAxis::from_start(0), 4, 1, 64, 64, 1, Padding::Zero, 1}}}));

  const TensorType& partials = output_type(*program, 2);
  EXPECT_EQ(partials.shape, (graph::TensorShape{4, 64, 128}));
  // In the partials tiling, the row entry moves to axis 1 with stride 4 (1 column × 4 inner
  // partitions) and the column entry moves to axis 2. The new axis 0 holds the 4 inner groups with
  // stride 1.
  EXPECT_EQ(partials.format.layout.tiling,
            (TensorTiling{8,
                          1,
                          {AxisTiling{TensorAxis::from_start(1), 2, 1, 1, 1, 1, Padding::Reject, 4},
                           AxisTiling{TensorAxis::from_start(2), 1, 1, 64, 64, 1, Padding::Zero, 1},
                           AxisTiling{TensorAxis::from_start(0), 4, 1, 1, 1, 1, Padding::Reject, 1}}}));
  // One Initialize kernel runs over both copies, with no accumulator.
  EXPECT_EQ(kernel_at(*program, 2).kernel, gemm_spec(GemmKernelMode::Initialize, 64, 64));
  EXPECT_EQ(program->operations[2].inputs,
            (std::vector<MidValueId>{program->operations[0].outputs[0], program->operations[1].outputs[0]}));

  EXPECT_EQ(*program->operations[3].kind.get_if<primitive::Primitive>(),
            primitive::Primitive(primitive::ReducePartials{0, ReductionStaging::Streamed}));
  EXPECT_EQ(output_type(*program, 3), parallel_reduction(Precision::f16(), 2, 4, {}).output);
  // The 8 tiles of the right copy and the partials set the program's tile count.
  EXPECT_EQ(program->tile_count, 8);
}

TEST(ParallelReductionGemm, DirectStagingAndF32KeepTheRequiredRightOperand) {
  // An F32 multiply keeps the required right memory class instead of the interleaved one, and
  // Direct staging makes the copy direct.
  const auto program = parallel_reduction(Precision::f32(), 2, 4, mid::LocalOperandStaging::Direct).implement();
  ASSERT_TRUE(program);
  EXPECT_TRUE(materialize_at(*program, 1).direct);
  EXPECT_EQ(output_type(*program, 1).format.layout.memory_class, MemoryClass::Txu21Standard);
}

TEST(ParallelReductionGemm, TileCountBeyondSixteenBitsBuildsNothing) {
  // 256 rows x 1 column x 256 inner groups = 65,536 tiles.
  GemmCase c = parallel_reduction(Precision::f16(), 2, 4, mid::LocalOperandStaging::Direct);
  auto& reduction = *c.plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()
                         ->distribution.get_if<GemmDistribution::ParallelReduction>();
  // The product of rows and columns, 256, still fits; only the multiplication by the 256 inner
  // groups overflows 16 bits.
  reduction.row_partitions = 256;
  reduction.inner_partitions = 256;
  EXPECT_FALSE(c.implement());
}

TEST(ParallelReductionGemm, MissingRowTilingOfTheLeftOperandBuildsNothing) {
  GemmCase c = parallel_reduction(Precision::f16(), 2, 4, mid::LocalOperandStaging::Direct);
  c.plan.requirements.inputs[0].format.layout.tiling.axes.pop_back();  // the row entry
  // Without the row entry the partial sums cannot take the left operand's row split, so nothing is
  // built.
  EXPECT_FALSE(c.implement());
}

}  // namespace
}  // namespace txu_codegen::mid::implementation
