/*
 * Tests resolution of mid-level programs, mostly through `internal::resolve_with` driven by a
 * `FakeImplementer`, which counts builder calls and records the last input types. Every successful
 * result is also checked against the program and resolved invariants. The helpers give operators
 * source operation 5 and conversions source 4, and give primitives no cost, so the expected
 * operation lists can be written out in full. The cases cover kept versus built implementations,
 * working values and staging copies at tile offsets, and the removal of piecewise conversions and
 * deferred outputs, with their readers redirected through views. They also cover repeat bodies,
 * re-resolving an already resolved program, and failure. The last two tests use the real builder
 * through `resolve` and `resolve_region`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/mid/implementation/implement.hpp"
#include "txu_codegen/mid/implementation/internal/resolve_with.hpp"
#include "txu_codegen/mid/implementation/resolve.hpp"
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/fake_implementer.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

// These let gtest print mid operations, values and programs with the debug formatter when a
// comparison fails; they live in the `mid` namespace so argument-dependent lookup finds them.
void PrintTo(const MidOperation& operation, std::ostream* os) { *os << zelvor::debug_string(operation); }
void PrintTo(const MidValue& value, std::ostream* os) { *os << zelvor::debug_string(value); }
void PrintTo(const MidProgram& program, std::ostream* os) { *os << zelvor::debug_string(program); }

namespace implementation {
namespace {

using graph::OperationId;
using graph::TensorShape;
using graph::ValueId;
using graph::view::AxisFactorView;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;
using operators::ConversionPlan;
using operators::ConversionStrategy;
using operators::DeferredOutputPlan;
using operators::OperandMaterialization;
using operators::OperandRequirement;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using operators::TileKernelSpec;
using primitive::Kernel;
using primitive::Materialize;
using primitive::MaterializeView;
using primitive::OperandWindow;
using primitive::Primitive;
using txu_codegen::testing::fake_implementation;
using txu_codegen::testing::FakeImplementer;

// The tests keep each value's index equal to its position in `values`, so `id(n)` also names
// `values[n]` in the expectations.
constexpr MidValueId id(std::uint32_t index) { return MidValueId{index}; }

// Rows split over the tiles.
TensorType rows(std::uint16_t tiles, TensorShape shape = {64, 32}) {
  // One tiling entry splits axis 0 over `tiles` tiles with a single replica. `rows(4)` and
  // `rows(8)` differ only in this tiling, which is what gives the conversions between them
  // something to change.
  Layout layout{
      layout::TensorTiling{tiles, 1, {AxisTiling{TensorAxis::from_start(0), tiles, 1, 1, 1, 1, Padding::Reject, {}}}},
      ElementOrder::row_major(), MemoryClass::Txu21Standard};
  return TensorType{std::move(shape), TensorFormat{Precision::f16(), std::move(layout)}};
}

// Only the type's format is carried over. The materialization decides the case under test: a
// DispatchSlices conversion is removed unless it delivers a region output, while a Complete one
// stays.
OperandRequirement requirement(const TensorType& type, OperandMaterialization materialization) {
  OperandRequirement result{type.format};
  result.materialization = materialization;
  return result;
}

// GeLU with tile-local input mapping, no requirements and no deferred output. In the expectations,
// the fake turns it into a materialize of operand 0 into a working value followed by a kernel.
OperatorPlan pointwise_plan(operators::MidOperator op = operators::MidOperator::Gelu{}) {
  return OperatorPlan{std::move(op),
                      OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, operators::PointwiseInputMapping::TileLocal},
                      {},
                      std::nullopt};
}

// The plans the fake cannot implement.
OperatorPlan unimplementable_plan() { return pointwise_plan(operators::MidOperator::Add{}); }

// A blocked 16×16 GEMM with output-stationary distribution; its orientation decides which
// operand's tile offset the working values take.
OperatorPlan gemm_plan(operators::GemmOrientation orientation) {
  return OperatorPlan{
      operators::MidOperator::Gemm{{}, Precision::f16(), operators::AccumulationPrecision::F16},
      OperatorDispatch::BlockedGemm{16, 16, orientation, operators::GemmDistribution::OutputStationary{}},
      {},
      std::nullopt};
}

// This view is shared by the deferred plans and by the expected MaterializeView primitives, and is
// compared only for equality.
const AxisFactorView kHeadSplit{1, 0, 2};

// A view operator whose output its consumers read through `kHeadSplit` of input 0.
OperatorPlan deferred_plan() {
  // The view operator reads input 0 through the same view that its deferred-output plan names
  // below.
  OperatorPlan plan{operators::MidOperator::View{kHeadSplit}, OperatorDispatch::View{}, {}, std::nullopt};
  // The deferred-output plan lets readers of the output be redirected to input 0 read through
  // `kHeadSplit`. When no region output needs the operator, it disappears from the resolved list
  // and is never built.
  plan.deferred_output = DeferredOutputPlan{0, kHeadSplit, 100, 10};
  return plan;
}

// The operation gets one empty deferred-input slot per input, source operation 5 and costs 77 and
// 7. A non-null `implementation` is kept and used as it stands, so the builder is not called for
// it.
MidOperation operator_operation(OperatorPlan plan, std::vector<MidValueId> inputs, MidValueId output,
                                std::shared_ptr<const MidProgram> implementation = nullptr) {
  MidOperationKind::Operator op{std::move(plan),
                                std::vector<std::optional<operators::DeferredInputPlan>>(inputs.size()),
                                std::move(implementation)};
  return MidOperation{std::move(op), std::move(inputs), {output}, OperationId{5}, 77, 7};
}

MidOperation conversion(const TensorType& from, const TensorType& to, MidValueId input, MidValueId output,
                        OperandMaterialization materialization) {
  // The source side is always Complete; only the target side's materialization varies between
  // cases.
  ConversionPlan plan{requirement(from, OperandMaterialization::Complete), requirement(to, materialization),
                      ConversionStrategy::DirectRetile};
  // Conversions get source operation 4 and zero cost, so a surviving conversion can be told apart
  // from operator primitives.
  return MidOperation{plan, {input}, {output}, OperationId{4}, 0, 0};
}

// `materialize({0, 0}, …)` with flag false is how the first operand of every implemented operator
// appears below. Staging copies instead use no offsets and flag true.
MidOperation materialize(std::vector<std::uint32_t> offsets, MidValueId input, MidValueId output) {
  return MidOperation{Primitive(Materialize{std::move(offsets), false}), {input}, {output}, OperationId{5}, 0, 0};
}

// The kernel gets one default window per input, so its window count always matches its operand
// count.
MidOperation kernel(std::vector<MidValueId> inputs, MidValueId output) {
  const std::size_t windows = inputs.size();
  return MidOperation{
      Primitive(Kernel{std::nullopt, std::vector<OperandWindow>(windows), TileKernelSpec::Gelu{}, std::nullopt}),
      std::move(inputs),
      {output},
      OperationId{5},
      0,
      0};
}

// Both id fields are filled with `index`. The graph value and tile offset are set separately,
// because appended working values must copy those two from the operator's output.
MidValue value(const TensorType& type, std::uint32_t index, std::uint32_t source, std::uint16_t tile_offset) {
  return MidValue{type, id(index), ValueId{source}, id(index), tile_offset};
}

// Resolves with the fake as the builder and checks both invariant sets only on success, printing
// the error of a failing check. An empty result is returned unchecked so that failure tests can
// assert on it.
std::optional<MidProgram> resolve(const MidProgram& program, FakeImplementer& fake) {
  auto resolved = internal::resolve_with(program, fake.function());
  if (resolved) {
    EXPECT_TRUE(check_program_invariants(*resolved)) << check_program_invariants(*resolved).error();
    EXPECT_TRUE(check_resolved_invariants(*resolved)) << check_resolved_invariants(*resolved).error();
  }
  return resolved;
}

TEST(Resolve, OperatorBecomesItsKeptImplementationWithWorkingValuesAppended) {
  const TensorType type = rows(4);
  MidProgram program;
  // The output v1 has graph value 11 and tile offset 3, and the working value must inherit both
  // (checked below).
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 3)};
  program.inputs = {MidInput{"x", id(0), true}};
  program.outputs = {id(1)};
  program.operations = {
      operator_operation(pointwise_plan(), {id(0)}, id(1), fake_implementation(std::vector{type}, type))};
  // These program-level figures are checked only for being copied through unchanged.
  program.estimated_cycles = 1234;
  program.peak_total_bytes = 99;
  program.tile_count = 4;

  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(fake.calls, 0);  // the operator's own implementation is kept
  EXPECT_EQ(resolved->inputs, program.inputs);
  EXPECT_EQ(resolved->outputs, program.outputs);
  EXPECT_EQ(resolved->cycles(), program.cycles());
  EXPECT_EQ(resolved->peaks(), program.peaks());
  EXPECT_EQ(resolved->tile_count, 4);
  // The working value takes the graph value and tile offset of the operator's output.
  ASSERT_EQ(resolved->values.size(), 3u);
  EXPECT_EQ(resolved->values[2], value(type, 2, 11, 3));
  // The operator's costs go with it; its primitives carry its source and no cost.
  EXPECT_EQ(resolved->operations, (std::vector{materialize({0, 0}, id(0), id(2)), kernel({id(2)}, id(1))}));
}

TEST(Resolve, KernelOperandAtAnotherTileOffsetIsCopiedBesideTheOutput) {
  const TensorType type = rows(4);
  MidProgram program;
  // Operand v1 sits at tile offset 2 while the output is at 0, so the kernel cannot read it where
  // it is.
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 2), value(type, 2, 12, 0)};
  program.outputs = {id(2)};
  program.operations = {operator_operation(pointwise_plan(), {id(0), id(1)}, id(2))};

  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(fake.calls, 1);  // no implementation kept: built now
  ASSERT_EQ(resolved->values.size(), 5u);
  EXPECT_EQ(resolved->values[3], value(type, 3, 12, 0));  // working value
  EXPECT_EQ(resolved->values[4], value(type, 4, 11, 0));  // operand 1 staged at the output's offset
  // The staging copy reads v1 into the new v4 at the output's offset. It comes after the working
  // value's materialize and before the kernel.
  MidOperation staging{Primitive(Materialize{{}, true}), {id(1)}, {id(4)}, OperationId{5}, 0, 0};
  EXPECT_EQ(resolved->operations,
            (std::vector{materialize({0, 0}, id(0), id(3)), staging, kernel({id(3), id(4)}, id(2))}));
}

TEST(Resolve, GemmWorkingValuesLiveWithTheLeftOperand) {
  const TensorType type = rows(4);
  // The operands are at offsets 1 and 2 and the output at 3. Normal puts the working value at
  // operand 0's offset (1), and Swapped at operand 1's (2); neither uses the output's offset.
  for (auto [orientation, expected_offset] :
       {std::pair{operators::GemmOrientation::Normal, 1}, std::pair{operators::GemmOrientation::Swapped, 2}}) {
    MidProgram program;
    program.values = {value(type, 0, 10, 1), value(type, 1, 11, 2), value(type, 2, 12, 3)};
    program.outputs = {id(2)};
    program.operations = {operator_operation(gemm_plan(orientation), {id(0), id(1)}, id(2))};
    FakeImplementer fake;
    const auto resolved = resolve(program, fake);
    ASSERT_TRUE(resolved);
    // At least four values are required so that `values[3]` is the first one appended by
    // resolution.
    ASSERT_GE(resolved->values.size(), 4u);
    EXPECT_EQ(resolved->values[3].tile_offset, expected_offset) << zelvor::debug_string(orientation);
  }
}

TEST(Resolve, PiecewiseConversionIsRemovedAndTheOperatorBuiltForItsInput) {
  const TensorType before = rows(4);
  const TensorType after = rows(8);
  MidProgram program;
  // v0 and v1 share graph value 10 because v1 is v0 converted piecewise from four tiles to eight.
  program.values = {value(before, 0, 10, 0), value(after, 1, 10, 0), value(after, 2, 11, 0)};
  program.outputs = {id(2)};
  program.operations = {
      conversion(before, after, id(0), id(1), OperandMaterialization::DispatchSlices),
      operator_operation(pointwise_plan(), {id(1)}, id(2), fake_implementation(std::vector{after}, after))};

  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // The kept implementation was for the converted type; the operator now reads the original.
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.last_inputs, std::vector{before});
  // The conversion is gone and v1 is never produced; the working value v3 is materialized straight
  // from v0.
  EXPECT_EQ(resolved->operations, (std::vector{materialize({0, 0}, id(0), id(3)), kernel({id(3)}, id(2))}));
}

TEST(Resolve, PiecewiseConversionThatDeliversARegionOutputIsCarriedOut) {
  const TensorType before = rows(4);
  const TensorType after = rows(8);
  MidProgram program;
  program.values = {value(before, 0, 10, 0), value(after, 1, 10, 0)};
  program.outputs = {id(1)};
  // Here v1 is the program output, so the piecewise conversion has a value it must deliver.
  program.operations = {conversion(before, after, id(0), id(1), OperandMaterialization::DispatchSlices)};

  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // It survives with its target materialization raised from DispatchSlices to Complete; the input,
  // output and source are unchanged.
  EXPECT_EQ(resolved->operations,
            std::vector{conversion(before, after, id(0), id(1), OperandMaterialization::Complete)});
}

// v0 -> deferred view v1; v2 another value; the consumer reads v1 at `position` and writes v3.
MidProgram deferred_consumer_program(std::size_t position) {
  const TensorType source = rows(4, {64, 32});
  const TensorType viewed = rows(4, {128, 16});
  MidProgram program;
  // v1 has the viewed shape 128×16 while v0 is 64×32; v2 and v3 share v1's type.
  program.values = {value(source, 0, 10, 0), value(viewed, 1, 11, 0), value(viewed, 2, 12, 0), value(viewed, 3, 13, 0)};
  program.outputs = {id(3)};
  std::vector<MidValueId> operands{id(2)};
  // `position` 0 makes v1 the consumer's first operand; `position` 1 makes it the second, after
  // v2.
  operands.insert(operands.begin() + static_cast<std::ptrdiff_t>(position), id(1));
  program.operations = {operator_operation(deferred_plan(), {id(0)}, id(1)),
                        operator_operation(pointwise_plan(), operands, id(3))};
  // Both costs of the deferred operator are set to zero; it is the operator that disappears from
  // the resolved list.
  program.operations.front().estimated_cycles = 0;
  program.operations.front().estimated_exchange_cycles = 0;
  return program;
}

TEST(Resolve, KernelReadingARemovedDeferredOutputReadsItsSourceThroughTheView) {
  const MidProgram program = deferred_consumer_program(1);
  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(fake.calls, 1);  // only the consumer; the deferred operator is not implemented
  ASSERT_EQ(resolved->values.size(), 6u);
  // The staged value v5 takes v1's type and graph value 11, because it replaces the removed
  // deferred output for this read.
  EXPECT_EQ(resolved->values[5], value(program.values[1].tensor_type, 5, 11, 0));
  // The staging reads v0 through `kHeadSplit` rather than copying v1, which no remaining operation
  // produces.
  MidOperation staging{Primitive(MaterializeView{{}, kHeadSplit}), {id(0)}, {id(5)}, OperationId{5}, 0, 0};
  EXPECT_EQ(resolved->operations,
            (std::vector{materialize({0, 0}, id(2), id(4)), staging, kernel({id(4), id(5)}, id(3))}));
}

TEST(Resolve, MaterializeOfARemovedDeferredOutputBecomesAMaterializeView) {
  const MidProgram program = deferred_consumer_program(0);
  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // With v1 as operand 0, the working-value materialize itself reads v0 through the view and keeps
  // offsets {0, 0}. No extra staging is added, and v2 is read in place.
  MidOperation view_copy{Primitive(MaterializeView{{0, 0}, kHeadSplit}), {id(0)}, {id(4)}, OperationId{5}, 0, 0};
  EXPECT_EQ(resolved->operations, (std::vector{view_copy, kernel({id(4), id(2)}, id(3))}));
}

TEST(Resolve, DeferredOutputReadThroughAPiecewiseConversion) {
  // v1 (deferred) -> piecewise conversion v4 -> consumer: both disappear into one view read of v0.
  MidProgram program = deferred_consumer_program(1);
  const TensorType converted = rows(8, {128, 16});
  // v4 has the same graph value 11 as v1 but eight tiles; it is v1 converted piecewise.
  program.values.push_back(value(converted, 4, 11, 0));
  program.operations.insert(program.operations.begin() + 1, conversion(program.values[1].tensor_type, converted, id(1),
                                                                       id(4), OperandMaterialization::DispatchSlices));
  // The consumer now reads v4 instead of v1, so its path is deferred output, then conversion, then
  // kernel.
  program.operations.back().inputs = {id(2), id(4)};
  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // The builder sees v1's type for operand 1, not the converted type, because the conversion and
  // the deferred output are both undone.
  EXPECT_EQ(fake.last_inputs, (std::vector{program.values[2].tensor_type, program.values[1].tensor_type}));
  MidOperation staging{Primitive(MaterializeView{{}, kHeadSplit}), {id(0)}, {id(6)}, OperationId{5}, 0, 0};
  EXPECT_EQ(resolved->operations,
            (std::vector{materialize({0, 0}, id(2), id(5)), staging, kernel({id(5), id(6)}, id(3))}));
}

// The first value that an operation reads before `available` or an earlier operation holds it; a
// repeat body also holds its arguments.
std::optional<MidValueId> unproduced_read(std::span<const MidOperation> operations, std::set<MidValueId> available) {
  for (const MidOperation& operation : operations) {
    std::vector<MidValueId> reads = operation.inputs;
    // A repeat reads its sequences itself. Its body is checked against a copy of `available`
    // widened by the body arguments, so values made inside the body never count as available
    // outside it.
    if (const auto* repeat = operation.kind.get_if<MidRepeat>()) {
      for (const auto& sequence : repeat->sequences) reads.insert(reads.end(), sequence.begin(), sequence.end());
      std::set<MidValueId> body(available);
      body.insert(repeat->body.arguments.begin(), repeat->body.arguments.end());
      if (auto read = unproduced_read(repeat->body.operations, std::move(body))) return read;
    }
    for (MidValueId read : reads) {
      // The reads of each operation are checked before its outputs are added, so an operation that
      // reads its own output is reported.
      if (!available.contains(read)) return read;
    }
    available.insert(operation.outputs.begin(), operation.outputs.end());
  }
  return std::nullopt;
}

TEST(Resolve, ChainOfRemovedDeferredOutputsProducesTheInnerOne) {
  // v0 -> deferred v1 -> deferred v2 -> consumer v3: v2's view reads v1, which is produced from v0
  // through its own view before the consumer's copy.
  const std::vector types{rows(4, {64, 32}), rows(4, {128, 16}), rows(4, {256, 8}), rows(4, {256, 8})};
  MidProgram program;
  for (std::uint32_t i = 0; i < types.size(); ++i) program.values.push_back(value(types[i], i, 10 + i, 0));
  program.outputs = {id(3)};
  program.operations = {operator_operation(deferred_plan(), {id(0)}, id(1)),
                        operator_operation(deferred_plan(), {id(1)}, id(2)),
                        operator_operation(pointwise_plan(), {id(2)}, id(3))};
  // Distinct sources separate the two producing views (1 and 2) from the consumer's copy (5) in
  // the expected list.
  program.operations[0].source = OperationId{1};
  program.operations[1].source = OperationId{2};

  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // v1 is still needed, because v2's view reads it. It is produced from v0 by a MaterializeView
  // carrying the first deferred operator's source.
  MidOperation produce{Primitive(MaterializeView{{}, kHeadSplit}), {id(0)}, {id(1)}, OperationId{1}, 0, 0};
  // v2 itself is never produced: the consumer's working value reads v1 through the view with
  // offsets {0, 0}.
  MidOperation view_copy{Primitive(MaterializeView{{0, 0}, kHeadSplit}), {id(1)}, {id(4)}, OperationId{5}, 0, 0};
  EXPECT_EQ(resolved->operations, (std::vector{produce, view_copy, kernel({id(4)}, id(3))}));
  // Only v0 is given as available, so this confirms that v1 is produced before anything reads it.
  EXPECT_EQ(unproduced_read(resolved->operations, {id(0)}), std::nullopt);
}

// An operator whose implementation reads input 0 with one primitive of kind `step`.
MidOperation reading_operator(primitive::Primitive step, std::vector<MidValueId> inner_inputs, const TensorType& in,
                              const TensorType& out, MidValueId input, MidValueId output) {
  MidProgram implementation;
  // The inner program has one input and one result. `inner_inputs` name values of this inner
  // program, not of the outer one.
  implementation.inputs = {MidInput{"", implementation.add_value(in, ValueId{0}), false}};
  const MidValueId result = implementation.add_value(out, ValueId{0});
  implementation.operations = {MidOperation{std::move(step), std::move(inner_inputs), {result}, {}, 0, 0}};
  implementation.outputs = {result};
  return operator_operation(pointwise_plan(), {input}, output,
                            std::make_shared<const MidProgram>(std::move(implementation)));
}

TEST(Resolve, ReadersThatCannotReadThroughAViewGetTheRemovedDeferredOutputProduced) {
  // v0 -> deferred v1 -> reader -> v2; v3, v4 are repeat body arguments.
  const TensorType source = rows(4, {64, 32});
  const TensorType viewed = rows(4, {128, 16});
  // The repeat can take v1 in two ways: as a plain input, or with v0 as the input and v1 as a
  // sequence matched to the extra body argument v4.
  const auto reader_repeat = [&](bool as_sequence) {
    MidRepeat repeat;
    repeat.carried_count = 1;
    repeat.count = 1;
    repeat.body.arguments = as_sequence ? std::vector{id(3), id(4)} : std::vector{id(3)};
    repeat.body.yields = {id(3)};
    if (as_sequence) repeat.sequences = {{id(1)}};
    return MidOperation{std::move(repeat), {as_sequence ? id(0) : id(1)}, {id(2)}, OperationId{9}, 0, 0};
  };
  // This kernel differs from the `kernel()` helper only in its first field, set here to 1. Its
  // reading operator passes the inner input twice.
  const Kernel accumulate{1, std::vector<OperandWindow>(1), TileKernelSpec::Gelu{}, std::nullopt};
  struct Case {
    const char* reader;
    MidOperation operation;
  };
  // None of these readers can take v0 through a view. For each one, v1 must be produced exactly
  // once, by a MaterializeView carrying the deferred operator's source 1, before it is read.
  for (const Case& c : {
           Case{"conversion", conversion(viewed, viewed, id(1), id(2), OperandMaterialization::Complete)},
           Case{"repeat input", reader_repeat(false)},
           Case{"repeat sequence", reader_repeat(true)},
           Case{"view",
                reading_operator(Primitive(primitive::View{kHeadSplit}), {id(0)}, viewed, viewed, id(1), id(2))},
           Case{"accumulator", reading_operator(Primitive(accumulate), {id(0), id(0)}, viewed, viewed, id(1), id(2))},
           Case{"primitive", MidOperation{Primitive(Materialize{{}, true}), {id(1)}, {id(2)}, OperationId{8}, 0, 0}},
       }) {
    MidProgram program;
    program.values = {value(source, 0, 10, 0), value(viewed, 1, 11, 0), value(viewed, 2, 12, 0),
                      value(viewed, 3, 13, 0), value(viewed, 4, 14, 0)};
    program.outputs = {id(2)};
    program.operations = {operator_operation(deferred_plan(), {id(0)}, id(1)), c.operation};
    program.operations[0].source = OperationId{1};
    FakeImplementer fake;
    const auto resolved = resolve(program, fake);
    ASSERT_TRUE(resolved) << c.reader;
    const MidOperation produce{Primitive(MaterializeView{{}, kHeadSplit}), {id(0)}, {id(1)}, OperationId{1}, 0, 0};
    EXPECT_EQ(std::ranges::count(resolved->operations, produce), 1) << c.reader;
    EXPECT_EQ(unproduced_read(resolved->operations, {id(0)}), std::nullopt) << c.reader;
  }
}

// A repeat whose body runs `body` with arguments v1 (carried) and yields `yield`.
MidOperation repeat(std::vector<MidOperation> body, MidValueId argument, MidValueId yield, MidValueId input,
                    MidValueId output) {
  MidRepeat repeat;
  // The body has one argument, the given operations and one yield; the argument is also the
  // carried value.
  repeat.body = MidRegion{{argument}, std::move(body), {yield}};
  repeat.body_cycles = 77;
  repeat.carried_count = 1;
  // The cost 231 equals the count 3 times the body cycles 77; the test below checks that
  // resolution keeps these figures unchanged.
  repeat.count = 3;
  return MidOperation{std::move(repeat), {input}, {output}, OperationId{9}, 231, 21};
}

TEST(Resolve, DeferredOperatorDeliveringARegionOutputIsImplemented) {
  const TensorType type = rows(4);
  // Top level: v1 is a program output.
  MidProgram program;
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 0)};
  program.outputs = {id(1)};
  // v1 is the program output, so the deferred operator cannot be removed and is built by the fake.
  program.operations = {operator_operation(deferred_plan(), {id(0)}, id(1))};
  FakeImplementer fake;
  auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(resolved->operations, (std::vector{materialize({0, 0}, id(0), id(2)), kernel({id(2)}, id(1))}));

  // Inside a repeat body: v3 is the body's yield but not a program output.
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 0), value(type, 2, 12, 0), value(type, 3, 13, 0)};
  program.outputs = {id(1)};
  // Inside the body, v3 is the yield, and a body's yields are its region outputs. The deferred
  // operator producing v3 is therefore built as well.
  program.operations = {repeat({operator_operation(deferred_plan(), {id(2)}, id(3))}, id(2), id(3), id(0), id(1))};
  resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  // The fake's call count carries over from the first half, so this is one more call.
  EXPECT_EQ(fake.calls, 2);
  const auto& body = resolved->operations.at(0).kind.get_if<MidRepeat>()->body;
  EXPECT_EQ(body.operations, (std::vector{materialize({0, 0}, id(2), id(4)), kernel({id(4)}, id(3))}));
}

TEST(Resolve, RepeatBodyIsResolvedAndTheRepeatKept) {
  const TensorType type = rows(4);
  MidProgram program;
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 0), value(type, 2, 12, 0), value(type, 3, 13, 0),
                    value(type, 4, 14, 0)};
  program.outputs = {id(1)};
  // The body converts piecewise and applies an operator; the conversion output is not a yield.
  program.operations = {repeat({conversion(type, type, id(2), id(4), OperandMaterialization::DispatchSlices),
                                operator_operation(pointwise_plan(), {id(4)}, id(3))},
                               id(2), id(3), id(0), id(1))};
  FakeImplementer fake;
  const auto resolved = resolve(program, fake);
  ASSERT_TRUE(resolved);
  const MidOperation& kept = resolved->operations.at(0);
  EXPECT_EQ(kept.inputs, program.operations[0].inputs);
  EXPECT_EQ(kept.outputs, program.operations[0].outputs);
  EXPECT_EQ(kept.source, OperationId{9});
  EXPECT_EQ(kept.estimated_cycles, 231u);
  const MidRepeat& body_repeat = *kept.kind.get_if<MidRepeat>();
  EXPECT_EQ(body_repeat.body_cycles, 77u);
  EXPECT_EQ(body_repeat.body.arguments, std::vector{id(2)});
  EXPECT_EQ(body_repeat.body.yields, std::vector{id(3)});
  // The new working value is appended to the program's values.
  EXPECT_EQ(resolved->values.size(), 6u);
  // The working value v5 is appended to the program's values, not to a separate list for the body.
  EXPECT_EQ(body_repeat.body.operations, (std::vector{materialize({0, 0}, id(2), id(5)), kernel({id(5)}, id(3))}));
}

TEST(Resolve, ResolvingAResolvedProgramChangesNothing) {
  // Primitives, a complete conversion and a repeat whose body holds an operator.
  MidProgram program = deferred_consumer_program(1);
  const TensorType type = program.values[3].tensor_type;
  for (std::uint32_t index = 4; index < 8; ++index) program.values.push_back(value(type, index, 10 + index, 0));
  program.outputs = {id(5)};
  // A Complete conversion is already in resolved form and must pass through untouched.
  program.operations.push_back(conversion(type, type, id(3), id(4), OperandMaterialization::Complete));
  program.operations.push_back(
      repeat({operator_operation(pointwise_plan(), {id(6)}, id(7))}, id(6), id(7), id(4), id(5)));
  FakeImplementer fake;
  const auto once = resolve(program, fake);
  ASSERT_TRUE(once);
  const int calls = fake.calls;
  const auto twice = resolve(*once, fake);
  ASSERT_TRUE(twice);
  // No builder calls on the second pass: every operator has already been replaced by primitives,
  // and every view read has already been staged.
  EXPECT_EQ(fake.calls, calls);
  EXPECT_EQ(*twice, *once);
}

TEST(Resolve, AnOperatorWithoutImplementationAnywhereMakesTheResultAbsent) {
  const TensorType type = rows(4);
  MidProgram program;
  program.values = {value(type, 0, 10, 0), value(type, 1, 11, 0), value(type, 2, 12, 0), value(type, 3, 13, 0)};
  program.outputs = {id(1)};
  FakeImplementer fake;

  program.operations = {operator_operation(unimplementable_plan(), {id(0)}, id(1))};
  EXPECT_FALSE(resolve(program, fake));

  program.operations = {
      repeat({operator_operation(unimplementable_plan(), {id(2)}, id(3))}, id(2), id(3), id(0), id(1))};
  EXPECT_FALSE(resolve(program, fake));
  // The fake is called once per attempt. The second failure comes from inside the repeat body and
  // still empties the whole result.
  EXPECT_EQ(fake.calls, 2);
}

// With the operator implementation builder.

OperatorPlan gelu_for(const TensorType& input, const TensorType& output) {
  OperatorPlan plan = pointwise_plan();
  // The requirements give the real builder the formats it must deliver, unlike the fake-driven
  // plans, which leave them empty.
  plan.requirements.inputs = {OperandRequirement{input.format}};
  plan.requirements.output = OperandRequirement{output.format};
  return plan;
}

TEST(Resolve, OperatorsAreImplementedByTheBuilder) {
  using txu_codegen::testing::split;
  using txu_codegen::testing::tiled;
  using txu_codegen::testing::typed;
  // Columns split over the tiles, rows wanted: the builder copies the input before the kernel.
  const TensorType input = typed({4, 64}, tiled(4, 1, {split(TensorAxis::from_start(1), 4)}));
  const TensorType output = typed({4, 64}, tiled(4, 1, {split(TensorAxis::from_start(0), 4)}));
  MidProgram program;
  program.values = {value(input, 0, 10, 0), value(output, 1, 11, 0)};
  program.outputs = {id(1)};
  // v0 is split by columns, but the plan requires the row-split format for its input. The builder
  // therefore copies the input first, so the result starts with a Materialize.
  program.operations = {operator_operation(gelu_for(output, output), {id(0)}, id(1))};

  const auto resolved = implementation::resolve(program);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(check_resolved_invariants(*resolved));
  // The same operator is built directly for comparison: the resolved operations must match its
  // operation count.
  const auto built = implement(gelu_for(output, output), std::vector{input}, output);
  ASSERT_TRUE(built);
  ASSERT_EQ(resolved->operations.size(), built->operations.size());
  EXPECT_TRUE(resolved->operations.front().kind.get_if<Primitive>()->is<Materialize>());
  EXPECT_EQ(resolved->operations.back().outputs, std::vector{id(1)});

  // A GeLU dispatched as a view cannot be built.
  OperatorPlan unbuildable = gelu_for(output, output);
  // Only the dispatch changes, so the empty result comes from the builder refusing a View dispatch
  // for GeLU.
  unbuildable.dispatch = OperatorDispatch::View{};
  program.operations = {operator_operation(unbuildable, {id(0)}, id(1))};
  EXPECT_FALSE(implementation::resolve(program));
}

TEST(Resolve, BuiltKernelReadingARemovedDeferredOutputReadsTheSourceThroughTheView) {
  using txu_codegen::testing::typed;
  using txu_codegen::testing::whole;
  const TensorType source = typed({4, 64}, whole());
  const TensorType viewed = typed({2, 128}, whole());
  const AxisFactorView view{0, 1, 2};
  OperatorPlan deferred{operators::MidOperator::View{view}, OperatorDispatch::View{}, {}, std::nullopt};
  deferred.requirements.inputs = {OperandRequirement{source.format}};
  deferred.requirements.output = OperandRequirement{viewed.format};
  // The deferred operator's output is reached through `view` over input 0; nothing in the region
  // outputs needs v1 itself.
  deferred.deferred_output = DeferredOutputPlan{0, view, 10, 0};
  MidProgram program;
  program.values = {value(source, 0, 10, 0), value(viewed, 1, 11, 0), value(viewed, 2, 12, 0)};
  program.outputs = {id(2)};
  program.operations = {operator_operation(deferred, {id(0)}, id(1)),
                        operator_operation(gelu_for(viewed, viewed), {id(1)}, id(2))};

  // `resolve_region` appends to the vector it is given, so the test passes a copy and inspects
  // what gets added.
  std::vector<MidValue> values = program.values;
  const auto operations = implementation::resolve_region(program.operations, values, program.outputs);
  ASSERT_TRUE(operations);
  ASSERT_EQ(values.size(), 4u);
  // The new value takes v1's type and graph value 11, because it replaces the removed deferred
  // output for the GeLU's read.
  EXPECT_EQ(values[3], value(viewed, 3, 11, 0));
  MidOperation staging{Primitive(MaterializeView{{}, view}), {id(0)}, {id(3)}, OperationId{5}, 0, 0};
  ASSERT_EQ(operations->size(), 2u);
  // The real builder's input copy turns into a MaterializeView reading v0 through `view`, leaving
  // just that copy and the kernel step.
  EXPECT_EQ(operations->front(), staging);
  EXPECT_EQ(operations->back().inputs, std::vector{id(3)});
  EXPECT_EQ(operations->back().outputs, std::vector{id(2)});
}

}  // namespace
}  // namespace implementation
}  // namespace txu_codegen::mid
