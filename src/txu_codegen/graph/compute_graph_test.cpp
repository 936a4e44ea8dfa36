/*
 * Unit tests for ComputeGraph that pin down its id numbering, the order of its checks and which
 * failures consume ids. Most tests trace exact ValueId and OperationId numbers, so they rely on
 * ids being drawn one after another from the graph's counters, including ids taken while a repeat
 * body is built. RepeatFixture supplies three inputs and two weight sequences; the repeat tests
 * pass lambdas, or the yields and yield_carried helpers, as bodies. Error tests compare both the
 * GraphError case and its message text.
 */
#include "txu_codegen/graph/compute_graph.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <string>
#include <vector>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::graph {
namespace {

using Dims = std::vector<std::uint32_t>;

// Strips the ids down to their indices so expectations can be written as plain number lists.
std::vector<std::uint32_t> ids(const std::vector<ValueId>& values) {
  std::vector<std::uint32_t> out;
  for (ValueId v : values) out.push_back(v.index);
  return out;
}

TEST(ComputeGraph, InputsAndNames) {
  ComputeGraph graph;
  EXPECT_EQ(graph.host_input("", {2}).error(), GraphError::EmptyName{});
  EXPECT_EQ(graph.parameter("", {2}).error().message(), "graph name must not be empty");
  EXPECT_EQ(graph.next_value(), 0U);  // no id taken

  ValueId x = *graph.host_input("x", {});
  ValueId w = *graph.parameter("x", {0, 3});  // names need not be unique; zero dimensions accepted
  EXPECT_EQ(x, ValueId{0});
  EXPECT_EQ(w, ValueId{1});
  ASSERT_EQ(graph.inputs().size(), 2U);
  EXPECT_EQ(graph.inputs()[0].kind, GraphInputKind::HostInput);
  EXPECT_EQ(graph.inputs()[1].kind, GraphInputKind::Parameter);
  EXPECT_EQ(graph.inputs()[1].shape.dimensions, (Dims{0, 3}));
  // A zero dimension makes the element count 0, while the rank-0 shape of x counts 1 element, the
  // empty product.
  EXPECT_EQ(graph.inputs()[1].shape.elements(), 0U);
  EXPECT_EQ(graph.inputs()[0].shape.elements(), 1U);

  EXPECT_EQ(graph.value_sequence("", {x}).error(), GraphError::EmptyName{});
  EXPECT_EQ(graph.value_sequence("s", {ValueId{5}}).error().message(),
            "value ValueId(5) is not available in this operation list");
  EXPECT_EQ(graph.next_sequence(), 0U);
  // An empty sequence is accepted and gets id 0, since the two failures above drew none.
  EXPECT_EQ(*graph.value_sequence("empty", {}), ValueSequenceId{0});
}

TEST(ComputeGraph, SequenceShapes) {
  ComputeGraph graph;
  ValueId a = *graph.host_input("a", {2, 3});
  ValueId b = *graph.host_input("b", {2, 3});
  ValueId c = *graph.host_input("c", {3, 2});
  auto error = graph.value_sequence("s", {a, b, c, a});
  // Entry 2 (c, [3, 2]) is the first mismatch; the trailing a is never reached.
  EXPECT_EQ(error.error(), GraphError::SequenceShape{2});
  EXPECT_EQ(error.error().message(), "value sequence entry 2 has a different shape from its first entry");
  EXPECT_EQ(graph.next_sequence(), 0U);
  // The failed call left sequence id 0 free.
  EXPECT_EQ(*graph.value_sequence("s", {a, b}), ValueSequenceId{0});
  EXPECT_EQ(*graph.value_sequence("t", {c}), ValueSequenceId{1});
  EXPECT_EQ(graph.value_sequences()[1].entries, std::vector<ValueId>{c});
}

TEST(ComputeGraph, FailedAppendsConsumeNothing) {
  ComputeGraph graph;
  ValueId a = *graph.host_input("a", {3, 4});
  ValueId b = *graph.host_input("b", {5, 6});
  // [3, 4] x [5, 6]: the inner dimensions 4 and 5 differ.
  EXPECT_EQ(graph.gemm(a, b).error(), GraphError::InvalidShape{"GEMM inner dimensions do not match"});
  EXPECT_EQ(graph.gemm(a, ValueId{9}).error(), GraphError::UnknownValue{ValueId{9}});
  // The first unavailable operand in operand order is reported.
  EXPECT_EQ(graph.gemm(ValueId{8}, ValueId{9}).error(), GraphError::UnknownValue{ValueId{8}});
  EXPECT_TRUE(graph.operations().empty());
  EXPECT_EQ(graph.next_operation(), 0U);
  // Only the two inputs took ids, so the next operation gets value 2 and operation 0.
  EXPECT_EQ(graph.next_value(), 2U);

  ValueId g = *graph.gelu(b);
  EXPECT_EQ(g, ValueId{2});
  ASSERT_EQ(graph.operations().size(), 1U);
  EXPECT_EQ(graph.operations()[0].id, OperationId{0});
  EXPECT_TRUE(std::holds_alternative<Gelu>(graph.operations()[0].kind));
  EXPECT_EQ(graph.operations()[0].inputs, std::vector<ValueId>{b});
  EXPECT_EQ(graph.operations()[0].results, std::vector<ValueId>{g});
  EXPECT_TRUE(graph.available_values().contains(g));
}

TEST(ComputeGraph, SplitHeads) {
  ComputeGraph graph;
  ValueId x = *graph.host_input("x", {1, 16, 64});
  ValueId flat = *graph.host_input("flat", {16, 64});
  ValueId heads = *graph.split_heads(x, 4);
  // [1, 16, 64] with 4 heads gives [4, 16, 16].
  EXPECT_EQ(graph.shape(heads)->dimensions, (Dims{4, 16, 16}));
  const auto* view = std::get_if<View>(&graph.operations().back().kind);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->view, (view::AxisFactorView{2, 0, 4}));

  const std::string invalid = "operation has invalid shapes: view axes, factor, or output dimensions are invalid";
  EXPECT_EQ(graph.split_heads(x, 0).error().message(), invalid);
  // 64 channels cannot be split into 5 heads; like 0 heads, this fails in view inference with the
  // generic message.
  EXPECT_EQ(graph.split_heads(x, 5).error().message(), invalid);
  // A rank-2 input is caught by split_heads' own check, whose text follows the InvalidShape
  // prefix.
  EXPECT_EQ(graph.split_heads(flat, 4).error().message(),
            "operation has invalid shapes: split_heads requires [batch, rows, channels] input");
  // A value without a shape is reported as unknown.
  EXPECT_EQ(graph.split_heads(ValueId{42}, 4).error(), GraphError::UnknownValue{ValueId{42}});
  // The merged dimension must fit in 32 bits.
  ValueId wide = *graph.host_input("wide", {0x10000, 1, 0x10000});
  // Merging a batch of 0x10000 with 0x10000 heads gives 2^32, one past the 32-bit range.
  EXPECT_EQ(graph.split_heads(wide, 0x10000).error().message(), invalid);
}

TEST(ComputeGraph, SetOutputsReplaces) {
  ComputeGraph graph;
  ValueId a = *graph.host_input("a", {1});
  ValueId b = *graph.host_input("b", {1});
  ASSERT_TRUE(graph.set_outputs({a, b}));
  ASSERT_TRUE(graph.set_outputs({b}));
  EXPECT_EQ(graph.outputs(), std::vector<ValueId>{b});
  // The unknown 7 fails validation, and the outputs stay {b}.
  EXPECT_EQ(graph.set_outputs({a, ValueId{7}}).error(), GraphError::UnknownValue{ValueId{7}});
  EXPECT_EQ(graph.outputs(), std::vector<ValueId>{b});
}

// A graph with 3 values: x [4, 8], and two sequences of [8, 8] weights (3 entries each).
struct RepeatFixture : testing::Test {
  ComputeGraph graph;
  ValueId x, w0, w1;
  ValueSequenceId first, second;

  // Draws values x = 0, w0 = 1 and w1 = 2, and sequences first = 0 with 3 entries and second = 1
  // with 2 entries.
  void SetUp() override {
    x = *graph.host_input("x", {4, 8});
    w0 = *graph.parameter("w0", {8, 8});
    w1 = *graph.parameter("w1", {8, 8});
    first = *graph.value_sequence("first", {w0, w1, w0});
    second = *graph.value_sequence("second", {w1, w0});
  }
};

// Traces every id. The arguments take 3, 4 and 5. The body's two gemms and its gelu take values 6
// to 8 and operations 0 to 2. The Repeat itself is operation 3, and its result is value 9. A count
// of 2 uses second's two entries exactly.
TEST_F(RepeatFixture, IdentifierOrder) {
  RepeatArguments seen;
  auto results = graph.repeat(2, {x}, {}, {first, second}, [&](RegionBuilder& body, const RepeatArguments& args) {
    seen = args;
    // [4, 8] x [8, 8] gives [4, 8], the carried shape the yield must keep.
    ValueId h = *body.gemm(args.carried[0], args.iterated[0]);
    ValueId g = *body.gelu(h);
    ValueId out = *body.gemm(g, args.iterated[1]);
    return std::expected<std::vector<ValueId>, GraphError>(std::vector<ValueId>{out});
  });
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(ids(seen.carried), std::vector<std::uint32_t>{3});
  EXPECT_TRUE(seen.invariant.empty());
  EXPECT_EQ(ids(seen.iterated), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(ids(*results), std::vector<std::uint32_t>{9});

  ASSERT_EQ(graph.operations().size(), 1U);
  const Operation& op = graph.operations()[0];
  EXPECT_EQ(op.id, OperationId{3});
  EXPECT_EQ(op.inputs, std::vector<ValueId>{x});
  const auto& repeat = std::get<Repeat>(op.kind);
  EXPECT_EQ(repeat.count, 2U);
  EXPECT_EQ(repeat.carried_count, 1U);
  EXPECT_EQ(repeat.invariant_count, 0U);
  EXPECT_EQ(repeat.sequences, (std::vector<ValueSequenceId>{first, second}));
  EXPECT_EQ(ids(repeat.region.arguments), (std::vector<std::uint32_t>{3, 4, 5}));
  ASSERT_EQ(repeat.region.operations.size(), 3U);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(repeat.region.operations[i].id, OperationId{i});
    EXPECT_EQ(ids(repeat.region.operations[i].results), std::vector<std::uint32_t>{6 + i});
  }
  EXPECT_EQ(ids(repeat.region.yields), std::vector<std::uint32_t>{8});
  // Three arguments plus three operation results.
  EXPECT_EQ(repeat.region.shapes.size(), 6U);
  EXPECT_EQ(graph.shape(ValueId{9})->dimensions, (Dims{4, 8}));
  // Body values are not graph-scope values.
  EXPECT_FALSE(graph.available_values().contains(ValueId{6}));
  EXPECT_EQ(graph.gelu(ValueId{6}).error(), GraphError::UnknownValue{ValueId{6}});
  EXPECT_EQ(graph.next_operation(), 4U);
  EXPECT_EQ(graph.next_value(), 10U);
}

// y takes value 3, so the arguments are carried {4, 5} and invariant {6}. The gemm yields 7, and
// the results are 8 and 9. A carried argument yielded unchanged is accepted.
TEST_F(RepeatFixture, InvariantArgumentsAndGraphValuesInBody) {
  ValueId y = *graph.host_input("y", {4, 8});
  auto results = graph.repeat(1, {x, y}, {w0}, {}, [&](RegionBuilder& body, const RepeatArguments& args) {
    EXPECT_EQ(ids(args.carried), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(ids(args.invariant), std::vector<std::uint32_t>{6});
    // A graph value is not available inside the body.
    EXPECT_EQ(body.gelu(x).error(), GraphError::UnknownValue{x});
    ValueId a = *body.gemm(args.carried[0], args.invariant[0]);
    return std::expected<std::vector<ValueId>, GraphError>(std::vector<ValueId>{a, args.carried[1]});
  });
  ASSERT_TRUE(results);
  EXPECT_EQ(ids(*results), (std::vector<std::uint32_t>{8, 9}));
  // The operands are the carried values followed by the invariant values; sequences are not
  // operands.
  EXPECT_EQ(graph.operations().back().inputs, (std::vector<ValueId>{x, y, w0}));
}

using Body = ComputeGraph::RepeatBody;

// A body that ignores its arguments and yields fixed values.
Body yields(std::vector<ValueId> values) {
  return [values](RegionBuilder&, const RepeatArguments&) {
    return std::expected<std::vector<ValueId>, GraphError>(values);
  };
}

// A body that yields the first n carried arguments.
Body yield_carried(std::size_t n) {
  return [n](RegionBuilder&, const RepeatArguments& args) {
    return std::expected<std::vector<ValueId>, GraphError>(
        std::vector<ValueId>(args.carried.begin(), args.carried.begin() + static_cast<std::ptrdiff_t>(n)));
  };
}

// Each case fails before the body runs, so no argument or operation ids are drawn, and the
// counters stay at 3 values and 0 operations.
TEST_F(RepeatFixture, ErrorsBeforeTheBodyConsumeNothing) {
  struct Case {
    std::uint32_t count;
    std::vector<ValueId> carried;
    std::vector<ValueId> invariant;
    std::vector<ValueSequenceId> sequences;
    GraphError expected;
  };
  const ValueId missing{77};
  const ValueSequenceId no_sequence{9};
  const std::vector<Case> cases = {
      // The count is checked first, then carried, invariant, then the sequences in order.
      {0, {missing}, {}, {no_sequence}, GraphError::EmptyRepeat{}},
      {1, {missing}, {ValueId{78}}, {no_sequence}, GraphError::UnknownValue{missing}},
      {1, {x}, {missing}, {no_sequence}, GraphError::UnknownValue{missing}},
      {1, {x}, {}, {first, no_sequence}, GraphError::UnknownSequence{no_sequence}},
      {3, {x}, {}, {second, no_sequence}, GraphError::ShortSequence{.sequence = second, .available = 2, .required = 3}},
      {3, {x}, {}, {first, second}, GraphError::ShortSequence{.sequence = second, .available = 2, .required = 3}},
  };
  for (const Case& c : cases) {
    bool ran = false;
    auto result =
        graph.repeat(c.count, c.carried, c.invariant, c.sequences, [&](RegionBuilder&, const RepeatArguments&) {
          ran = true;
          return std::expected<std::vector<ValueId>, GraphError>(std::vector<ValueId>{});
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().message();
    // The body must never be called for these failures.
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(
      GraphError(GraphError::ShortSequence{.sequence = ValueSequenceId{0}, .available = 2, .required = 3}).message(),
      "value sequence ValueSequenceId(0) has 2 entries for 3 iterations");
  EXPECT_EQ(GraphError(GraphError::UnknownSequence{no_sequence}).message(),
            "value sequence ValueSequenceId(9) does not exist");
  EXPECT_EQ(GraphError(GraphError::EmptyRepeat{}).message(), "repeat count must be nonzero");
  EXPECT_EQ(graph.next_value(), 3U);
  EXPECT_EQ(graph.next_operation(), 0U);
}

// Each case fails after ids were drawn. The values consumed are the arguments (the carried count
// plus one for sequence first) plus any body results: {x} with one gelu uses 2 + 1 = 3, and {x, z}
// with no body operation uses 3.
TEST_F(RepeatFixture, ErrorsAfterTheBodyKeepIdsConsumed) {
  ValueId z = *graph.host_input("z", {2, 2});  // value 3
  struct Case {
    std::vector<ValueId> carried;
    Body body;
    GraphError expected;
    std::uint32_t values_consumed;
    std::uint32_t operations_consumed;
  };
  const GraphError body_error = GraphError::InvalidShape{"from the body"};
  const std::vector<Case> cases = {
      {{x},
       [&](RegionBuilder& b, const RepeatArguments& a) -> std::expected<std::vector<ValueId>, GraphError> {
         (void)*b.gelu(a.carried[0]);
         return std::unexpected(body_error);
       },
       body_error,
       3,
       1},
      // Arity is checked before shapes.
      {{x, z}, yield_carried(1), GraphError::YieldArity{.expected = 2, .actual = 1}, 3, 0},
      {{x},
       [](RegionBuilder& b, const RepeatArguments& a) -> std::expected<std::vector<ValueId>, GraphError> {
         ValueId t = *b.gemm(a.carried[0], a.iterated[0]);  // [4, 8] x [8, 8] -> [4, 8]
         return std::vector<ValueId>{t, a.carried[0]};
       },
       GraphError::YieldArity{.expected = 1, .actual = 2},
       3,
       1},
      // A body value of another shape.
      {{x, z},
       [](RegionBuilder&, const RepeatArguments& a) -> std::expected<std::vector<ValueId>, GraphError> {
         // Yield 1 is an [8, 8] weight, against carried z of [2, 2].
         return std::vector<ValueId>{a.carried[0], a.iterated[0]};
       },
       GraphError::YieldShape{1},
       3,
       0},
      // A value of the enclosing graph has no body shape: a shape error, before availability.
      {{x}, yields({x}), GraphError::YieldShape{0}, 2, 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t values_before = graph.next_value();
    const std::uint32_t operations_before = graph.next_operation();
    auto result = graph.repeat(1, c.carried, {}, {first}, c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().message();
    // The counter differences show what each failed repeat kept consumed.
    EXPECT_EQ(graph.next_value() - values_before, c.values_consumed);
    EXPECT_EQ(graph.next_operation() - operations_before, c.operations_consumed);
    // None of the failures appends the Repeat operation.
    EXPECT_TRUE(graph.operations().empty());
  }
  EXPECT_EQ(GraphError(GraphError::YieldArity{.expected = 2, .actual = 1}).message(),
            "repeat body yielded 1 values for 2 carried values");
  EXPECT_EQ(GraphError(GraphError::YieldShape{1}).message(),
            "repeat yield 1 does not have the shape of carried value 1");
  // The next operation continues after the consumed ids.
  const std::uint32_t next = graph.next_value();
  EXPECT_EQ(*graph.gelu(x), ValueId{next});
}

// Debug forms wrap id indices in their type name, print shapes as bracketed lists, and print
// struct-like error cases with named fields.
TEST(ComputeGraph, DebugForms) {
  EXPECT_EQ(zelvor::debug_string(ValueId{7}), "ValueId(7)");
  EXPECT_EQ(zelvor::debug_string(OperationId{3}), "OperationId(3)");
  EXPECT_EQ(zelvor::debug_string(ValueSequenceId{1}), "ValueSequenceId(1)");
  EXPECT_EQ(zelvor::debug_string(TensorShape{2, 3}), "[2, 3]");
  EXPECT_EQ(zelvor::debug_string(
                GraphError(GraphError::ShortSequence{.sequence = ValueSequenceId{0}, .available = 2, .required = 3})),
            "ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }");
}

}  // namespace
}  // namespace txu_codegen::graph
