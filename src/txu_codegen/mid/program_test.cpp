/*
 * Tests for mid-level programs: copy and equality of operations that share implementation
 * programs, and the invariant checks from program_invariants. Small helpers build values of a
 * single type, primitive, kernel, operator and repeat operations, a two-step implementation
 * program and a planner program with one repeat. The failure tests start from a well-formed
 * fixture, apply one named change through a lambda, and expect the relevant check to fail. A few
 * near-miss variants are expected to pass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid {
namespace {

using layout::TensorFormat;
using layout::TensorType;
using operators::TileKernelSpec;

// The invariant checks read no tensor types, so one 64×64 f16 type serves every value.
TensorType small_type() {
  return TensorType{{64, 64}, TensorFormat{layout::Precision::f16(), layout::Layout::amp_left(64, 1)}};
}

MidValueId id(std::uint32_t index) { return MidValueId{index}; }

// Value i is given graph value i. The well-formed tests rely on `add_value` giving the i-th value
// index i, since check_program_invariants requires it.
MidProgram with_values(std::uint32_t count) {
  MidProgram program;
  program.tile_count = 1;
  for (std::uint32_t i = 0; i < count; ++i) program.add_value(small_type(), graph::ValueId{i});
  return program;
}

// One output, no graph operation and zero costs; costs matter only to check_repeat_costs.
MidOperation primitive_operation(primitive::Primitive step, std::vector<MidValueId> inputs, MidValueId output) {
  return MidOperation{std::move(step), std::move(inputs), {output}, std::nullopt, 0, 0};
}

// A GEMM kernel over two windowed operands, optionally accumulating into a third input.
MidOperation gemm_kernel(std::vector<MidValueId> inputs, std::optional<std::size_t> accumulator, MidValueId output) {
  // Two windows, so the kernel takes two inputs, plus a third when `accumulator` names it.
  primitive::Kernel kernel;
  kernel.aliases_input = accumulator;
  kernel.windows = {primitive::OperandWindow{{{1, 0, 64}}}, primitive::OperandWindow{}};
  kernel.kernel = TileKernelSpec::Gemm{layout::Precision::f16(),
                                       operators::AccumulationPrecision::F16,
                                       operators::GemmKernelMode::Accumulate,
                                       operators::GemmWeightLoad::Standard,
                                       64,
                                       64};
  return primitive_operation(std::move(kernel), std::move(inputs), output);
}

// An implementation program: inputs 0 and 1, accumulator 2 cleared first, result 3.
std::shared_ptr<const MidProgram> implementation() {
  // The first kernel has one window and no accumulator, so it takes one input. The GEMM has two
  // windows and accumulator index 2, so it takes 3 inputs with the accumulator last. Inputs are
  // values 0 and 1 in order and there is one output, which check_implementation_invariants
  // requires.
  MidProgram program = with_values(4);
  program.inputs = {{"", id(0), false}, {"", id(1), false}};
  program.operations.push_back(primitive_operation(
      primitive::Kernel{
          std::nullopt, {primitive::OperandWindow{}}, TileKernelSpec::FillZero{0, 8192, false}, std::nullopt},
      {id(0)}, id(2)));
  program.operations.push_back(gemm_kernel({id(0), id(1), id(2)}, 2, id(3)));
  program.outputs = {id(3)};
  return std::make_shared<const MidProgram>(std::move(program));
}

// Deferred inputs get one empty entry per input, which satisfies the arity rule and gives the
// identifier check nothing to look at. A null `program` is accepted, for the equality test.
MidOperation operator_operation(std::shared_ptr<const MidProgram> program, std::vector<MidValueId> inputs,
                                MidValueId output) {
  MidOperationKind::Operator op;
  op.plan.op = operators::MidOperator::Gemm{};
  op.deferred_inputs.resize(inputs.size());
  op.implementation = std::move(program);
  return MidOperation{std::move(op), std::move(inputs), {output}, graph::OperationId{0}, 100, 10};
}

// A planner program with a repeat of one carried value, no invariant value and two sequences of
// three entries, run three times; the body runs one operator costing (100, 10).
// Values: 0 carried input, 1..3 and 4..6 the sequences, 7 weights, 8..10 body arguments, 11 body
// result, 12 the repeat's result.
MidProgram repeat_program() {
  // Counts that satisfy check_repeat_structure: 1 input = 1 carried + 0 invariant, 1 output, 3
  // body arguments = 1 + 0 + 2 sequences, 1 yield, and sequences of 3 = `count`. Costs satisfy
  // check_repeat_costs: body_cycles 100 is the body sum, and (300, 30) = (100, 10) × 3.
  MidProgram program = with_values(13);
  program.inputs = {{"x", id(0), false}, {"w", id(7), true}};
  MidRepeat repeat;
  repeat.sequences = {{id(1), id(2), id(3)}, {id(4), id(5), id(6)}};
  repeat.body.arguments = {id(8), id(9), id(10)};
  repeat.body.operations.push_back(operator_operation(implementation(), {id(8), id(9)}, id(11)));
  repeat.body.yields = {id(11)};
  repeat.body_cycles = 100;
  repeat.carried_count = 1;
  repeat.invariant_count = 0;
  repeat.count = 3;
  program.operations.push_back(MidOperation{std::move(repeat), {id(0)}, {id(12)}, graph::OperationId{3}, 300, 30});
  program.outputs = {id(12)};
  return program;
}

// These assume the last operation is a repeat, as repeat_program builds it.
MidOperation& the_repeat(MidProgram& program) { return program.operations.back(); }
MidRepeat& repeat_of(MidProgram& program) { return *the_repeat(program).kind.get_if<MidRepeat>(); }

// Copying a program copies the shared pointer, so both copies point at the same implementation
// program, and the copies compare equal.
TEST(MidProgram, CopiesShareImplementations) {
  MidProgram const original = repeat_program();
  MidProgram const copy = original;
  auto implementation_of = [](const MidProgram& program) {
    const MidRepeat& repeat = *program.operations[0].kind.get_if<MidRepeat>();
    return repeat.body.operations[0].kind.get_if<MidOperationKind::Operator>()->implementation.get();
  };
  ASSERT_NE(implementation_of(original), nullptr);
  EXPECT_EQ(implementation_of(copy), implementation_of(original));
  EXPECT_EQ(copy, original);
}

// `a` and `b` hold separately allocated implementations yet compare equal, so equality does not
// require the same pointer. A null implementation differs from a non-null one.
TEST(MidProgram, OperatorsWithEqualImplementationsCompareEqual) {
  MidOperation const a = operator_operation(implementation(), {id(0), id(1)}, id(2));
  MidOperation const b = operator_operation(implementation(), {id(0), id(1)}, id(2));
  EXPECT_EQ(a, b);
  MidOperation const none = operator_operation(nullptr, {id(0), id(1)}, id(2));
  EXPECT_NE(a, none);
}

// The implementation program also passes as resolved, because it holds only primitives.
TEST(ProgramInvariants, WellFormedPrograms) {
  MidProgram program = repeat_program();
  EXPECT_TRUE(check_program_invariants(program)) << check_program_invariants(program).error();
  EXPECT_TRUE(check_repeat_structure(the_repeat(program)));
  EXPECT_TRUE(check_repeat_costs(the_repeat(program))) << check_repeat_costs(the_repeat(program)).error();
  auto implemented = implementation();
  EXPECT_TRUE(check_implementation_invariants(*implemented)) << check_implementation_invariants(*implemented).error();
  EXPECT_TRUE(check_resolved_invariants(*implemented));
}

// `name` labels the failure message; `damage` edits a fresh copy of the fixture.
struct BrokenCase {
  std::string name;
  std::function<void(MidProgram&)> damage;
};

// Each case breaks one rule. For example, `invariant_count` 1 expects 2 inputs against 1, and an
// extra yield gives 2 yields for 1 carried value. Sequence entry id(13) equals the value count of
// 13, so it is out of range by one.
TEST(ProgramInvariants, RepeatStructure) {
  std::vector<BrokenCase> const cases = {
      {"an extra input", [](MidProgram& p) { the_repeat(p).inputs.push_back(id(7)); }},
      {"an invariant value without its input", [](MidProgram& p) { repeat_of(p).invariant_count = 1; }},
      {"no output", [](MidProgram& p) { the_repeat(p).outputs.clear(); }},
      {"a missing body argument", [](MidProgram& p) { repeat_of(p).body.arguments.pop_back(); }},
      {"an extra yield", [](MidProgram& p) { repeat_of(p).body.yields.push_back(id(8)); }},
      {"a sequence shorter than the count", [](MidProgram& p) { repeat_of(p).sequences[1].pop_back(); }},
      {"an unknown sequence entry", [](MidProgram& p) { repeat_of(p).sequences[0][2] = id(13); }},
      {"an unknown body value", [](MidProgram& p) { repeat_of(p).body.operations[0].outputs = {id(40)}; }},
  };
  // A fresh fixture per case keeps one case's damage from hiding or causing another's failure.
  for (const BrokenCase& broken : cases) {
    MidProgram program = repeat_program();
    broken.damage(program);
    EXPECT_FALSE(check_program_invariants(program)) << broken.name;
  }
  // Entries beyond the count are not used but allowed.
  MidProgram longer = repeat_program();
  // 4 entries for a count of 3 meet the lower bound.
  repeat_of(longer).sequences[0].push_back(id(1));
  EXPECT_TRUE(check_program_invariants(longer));
}

TEST(ProgramInvariants, RepeatCostsAreBodySumsTimesCount) {
  MidProgram program = repeat_program();
  // 301 differs from 100 × 3.
  the_repeat(program).estimated_cycles = 301;
  EXPECT_FALSE(check_repeat_costs(the_repeat(program)));

  MidProgram body_changed = repeat_program();
  // 90 differs from the body's sum of 100.
  repeat_of(body_changed).body_cycles = 90;
  EXPECT_FALSE(check_repeat_costs(the_repeat(body_changed)));

  // A product beyond u64::MAX saturates.
  MidProgram saturated = repeat_program();
  // (u64_max / 2) × 3 overflows and saturates to u64_max. Exchange stays 10 × 3 = 30, and
  // body_cycles still matches the body sum.
  repeat_of(saturated).body.operations[0].estimated_cycles = zelvor::u64_max / 2;
  repeat_of(saturated).body_cycles = zelvor::u64_max / 2;
  the_repeat(saturated).estimated_cycles = zelvor::u64_max;
  EXPECT_TRUE(check_repeat_costs(the_repeat(saturated))) << check_repeat_costs(the_repeat(saturated)).error();
}

TEST(ProgramInvariants, KernelAccumulatorIsTheLastExtraInput) {
  MidProgram program = *implementation();
  auto& accumulate = program.operations[1];
  EXPECT_EQ(accumulate.inputs.size(), 3U);  // two windows and the accumulator
  EXPECT_TRUE(check_program_invariants(program));

  MidProgram not_last = program;
  auto& kernel = *not_last.operations[1].kind.get_if<primitive::Primitive>()->get_if<primitive::Kernel>();
  // Index 0 of 3 inputs is not the last.
  kernel.aliases_input = 0;
  EXPECT_FALSE(check_program_invariants(not_last));

  MidProgram without_accumulator = program;
  // Without an accumulator, two windows expect 2 inputs, but the kernel still has 3.
  without_accumulator.operations[1].kind.get_if<primitive::Primitive>()->get_if<primitive::Kernel>()->aliases_input =
      std::nullopt;
  EXPECT_FALSE(check_program_invariants(without_accumulator));
}

// Each case breaks the implementation program in one way. Output id(4) and storage root id(9) are
// out of range for 4 values; the extra Materialize operations break the one-input and one-output
// rules for non-kernel primitives.
TEST(ProgramInvariants, IdentifiersAndArity) {
  std::vector<BrokenCase> const cases = {
      {"a value whose id is not its index", [](MidProgram& p) { p.values[2].id = id(3); }},
      {"an output beyond the values", [](MidProgram& p) { p.outputs = {id(4)}; }},
      {"a storage root beyond the values", [](MidProgram& p) { p.values[1].storage_root = id(9); }},
      {"a materialization with two inputs",
       [](MidProgram& p) {
         p.operations.push_back(primitive_operation(primitive::Materialize{}, {id(0), id(1)}, id(3)));
       }},
      {"a primitive with two outputs",
       [](MidProgram& p) {
         p.operations.push_back(primitive_operation(primitive::Materialize{}, {id(0)}, id(3)));
         p.operations.back().outputs.push_back(id(2));
       }},
  };
  for (const BrokenCase& broken : cases) {
    MidProgram program = *implementation();
    broken.damage(program);
    EXPECT_FALSE(check_program_invariants(program)) << broken.name;
  }
}

TEST(ProgramInvariants, ImplementationAndResolvedForms) {
  MidProgram with_operator = *implementation();
  // A top-level operator breaks both the all-primitives rule and the no-operator rule.
  with_operator.operations.push_back(operator_operation(implementation(), {id(0), id(1)}, id(3)));
  EXPECT_FALSE(check_implementation_invariants(with_operator));
  EXPECT_FALSE(check_resolved_invariants(with_operator));

  // An operator inside a repeat body is found at any depth.
  EXPECT_FALSE(check_resolved_invariants(repeat_program()));

  MidProgram sliced = *implementation();
  operators::ConversionPlan conversion;
  conversion.output.materialization = operators::OperandMaterialization::DispatchSlices;
  // A conversion with one input and one output satisfies arity, so only its materialization
  // decides the resolved check.
  sliced.operations.push_back(MidOperation{conversion, {id(3)}, {id(2)}, std::nullopt, 0, 0});
  EXPECT_FALSE(check_resolved_invariants(sliced));
  sliced.operations.back().kind.get_if<operators::ConversionPlan>()->output.materialization =
      operators::OperandMaterialization::Complete;
  EXPECT_TRUE(check_resolved_invariants(sliced));
}

}  // namespace
}  // namespace txu_codegen::mid
