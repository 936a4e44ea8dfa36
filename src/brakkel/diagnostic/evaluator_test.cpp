/*
 * Checks the host reference evaluator against plain loops, double-precision formulas and
 * hand-worked element tables. Most tests go through `evaluate`, which stores inputs under ids 0,
 * 1, 2, … and wraps one operation kind into a single-operation list with result id 100. It runs
 * that list through `evaluate_operations` on the shared worker pool. Inputs come from `counting`,
 * whose small integers keep sums and products exact, so most checks compare floats for equality.
 * The repeat tests instead build a real graph with a repeat over a value sequence and compare it
 * with the same steps unrolled by hand.
 */
#include "brakkel/diagnostic/evaluator.hpp"
#include "zelvor/worker_pool.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brakkel::diagnostic {
namespace {

namespace graph = txu_codegen::graph;
using graph::Operation;
using graph::ValueId;
using txu_codegen::mid::layout::Precision;

// The caller keeps `values.size()` equal to the product of `dims`; nothing here checks it.
HostTensor tensor(std::vector<std::uint32_t> dims, std::vector<float> values) {
  return HostTensor{graph::TensorShape(std::move(dims)), std::move(values)};
}

// Small integers, so every product and sum below is exact in binary32 whatever the order.
HostTensor counting(std::vector<std::uint32_t> dims, int modulus, int shift) {
  // Element i is (7i + shift) mod modulus minus modulus/2, for example modulus 9, shift 1 gives
  // -3, 4, 2, … for i = 0, 1, 2.
  HostTensor t{graph::TensorShape(dims), {}};
  for (std::size_t i = 0; i < t.shape.elements(); ++i)
    t.values.push_back(static_cast<float>(static_cast<int>(i * 7 + shift) % modulus - modulus / 2));
  return t;
}

// Every operation built here has id 0; inputs and results are raw value indices.
Operation operation(graph::OperationKind kind, std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> results) {
  Operation op{graph::OperationId{0}, std::move(kind), {}, {}};
  for (auto i : inputs) op.inputs.push_back(ValueId{i});
  for (auto r : results) op.results.push_back(ValueId{r});
  return op;
}

// Evaluates one operation on inputs 0, 1, 2, ... and returns result 100.
zelvor::Result<HostTensor> evaluate(graph::OperationKind kind, std::vector<HostTensor> inputs,
                                    const PrecisionMap& precisions = {}) {
  // The graph is empty; the operation's inputs are read from `values` by id.
  graph::ComputeGraph const graph;
  ValueMap values;
  std::vector<std::uint32_t> ids;
  // Input i goes under ValueId{i}; result id 100 stays clear of the inputs while there are fewer
  // than 100 of them.
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    values[ValueId{i}] = inputs[i];
    ids.push_back(i);
  }
  std::vector<Operation> const ops = {operation(std::move(kind), ids, {100})};
  auto done = evaluate_operations(ops, graph, values, precisions, zelvor::WorkerPool::shared_default());
  if (!done) return std::unexpected(done.error());
  // `at` throws if the evaluator reported success but stored no result 100.
  return values.at(ValueId{100});
}

// Element (row, column) of the matrix at `matrix` of a rank-n tensor, optionally transposed.
float at(const HostTensor& t, std::size_t matrix, std::size_t row, std::size_t column, bool transposed) {
  // Rows and columns come from the last two axes of the tensor as stored, so transposed (2, 1) of
  // a [4, 3] tensor reads stored (1, 2), values[5].
  std::size_t const rows = t.shape[t.shape.rank() - 2];
  std::size_t const columns = t.shape[t.shape.rank() - 1];
  if (transposed) std::swap(row, column);
  return t.values[matrix * rows * columns + row * columns + column];
}

// Cases: left batch [2, 1] meets right batch [1, 5] to give ten matrices; `tl` reads left as K×M;
// `tr` reads right as N×K; the last one transposes both with the batch only on the left.
TEST(HostReferenceGemm, BatchedBroadcastAndTransposesMatchPlainLoops) {
  struct Case {
    std::vector<std::uint32_t> left, right, expected;
    bool tl, tr;
  };
  Case const cases[] = {
      {{2, 1, 3, 4}, {1, 5, 4, 6}, {2, 5, 3, 6}, false, false},
      {{4, 3}, {4, 6}, {3, 6}, true, false},
      {{3, 4}, {6, 4}, {3, 6}, false, true},
      {{2, 4, 3}, {5, 4}, {2, 3, 5}, true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "left rank " << c.left.size() << " tl " << c.tl << " tr " << c.tr);
    HostTensor const left = counting(c.left, 9, 1);
    HostTensor const right = counting(c.right, 7, 3);
    auto result = evaluate(graph::Gemm{{c.tl, c.tr}}, {left, right});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->shape.dimensions, c.expected);
    std::size_t const m = c.expected[c.expected.size() - 2];
    std::size_t const n = c.expected.back();
    // With `tl` the left operand is stored K×M, so K is its second-to-last axis.
    std::size_t const k = c.tl ? c.left[c.left.size() - 2] : c.left.back();
    // The number of result matrices is the product of the broadcast batch axes.
    std::size_t const batches = result->values.size() / (m * n);
    for (std::size_t t = 0; t < batches; ++t) {
      // Batch (i, j) of the first case reads left batch (i, 0) and right batch (0, j).
      std::size_t const lb = c.left.size() == 4 ? t / 5 : (c.left.size() == 3 ? t : 0);
      // Only a rank-4 right has its own batches (five, along the last batch axis); otherwise every
      // batch reads matrix 0.
      std::size_t const rb = c.right.size() == 4 ? t % 5 : 0;
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          double sum = 0;
          for (std::size_t e = 0; e < k; ++e) sum += double(at(left, lb, i, e, c.tl)) * at(right, rb, e, j, c.tr);
          // EXPECT_EQ rather than a tolerance relies on every partial sum being a small integer.
          EXPECT_EQ(result->values[(t * m + i) * n + j], static_cast<float>(sum));
        }
      }
    }
  }
}

// The cases run in order: rank below two, K of 4 against 5, and batch 2 against 3.
TEST(HostReferenceGemm, RefusesBadOperandsAndSkipsEmptyProducts) {
  struct Case {
    std::vector<std::uint32_t> left, right;
    const char* error;
  };
  Case const cases[] = {
      {{4}, {4, 2}, "GEMM diagnostic operands must have rank at least two"},
      {{3, 4}, {5, 2}, "GEMM diagnostic inner dimensions differ"},
      {{2, 3, 4}, {3, 4, 2}, "diagnostic broadcast shapes are incompatible"},
      // A zero-sized batch broadcast against 1 has no matrix to read.
      {{0, 3, 4}, {1, 4, 2}, "diagnostic broadcast shapes are incompatible"},
  };
  for (Case const& c : cases) {
    auto result = evaluate(graph::Gemm{}, {counting(c.left, 5, 0), counting(c.right, 5, 0)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // K = 0: the product is all zeros (no BLAS call with a zero leading dimension).
  auto empty_inner = evaluate(graph::Gemm{}, {tensor({2, 0}, {}), tensor({0, 3}, {})});
  ASSERT_TRUE(empty_inner);
  EXPECT_EQ(empty_inner->values, std::vector<float>(6, 0.0F));
  // M = 0 is accepted: the shape keeps the zero axis as [0, 3].
  auto no_rows = evaluate(graph::Gemm{}, {tensor({0, 4}, {}), counting({4, 3}, 5, 0)});
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->shape.dimensions, (std::vector<std::uint32_t>{0, 3}));
}

TEST(HostReferenceAdd, BroadcastsLikeNumpy) {
  // [4] is aligned right as [1, 4], so element (r, c) is 4r + c + 100(c + 1); element 5 is 5 + 200
  // = 205.
  auto rows = evaluate(graph::Add{},
                       {tensor({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), tensor({4}, {100, 200, 300, 400})});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->values, (std::vector<float>{100, 201, 302, 403, 104, 205, 306, 407, 108, 209, 310, 411}));

  // [3, 1] and [1, 4] each stretch along their 1, so element (r, c) is 10(r + 1) + (c + 1).
  auto outer = evaluate(graph::Add{}, {tensor({3, 1}, {10, 20, 30}), tensor({1, 4}, {1, 2, 3, 4})});
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->shape.dimensions, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(outer->values, (std::vector<float>{11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34}));

  // Refused: two mismatched axes, and three pairs where a zero-length axis meets a 1.
  for (auto [a, b] : {std::pair{std::vector<std::uint32_t>{2, 3}, std::vector<std::uint32_t>{3, 2}},
                      std::pair{std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1}},
                      std::pair{std::vector<std::uint32_t>{0, 4}, std::vector<std::uint32_t>{1, 4}},
                      std::pair{std::vector<std::uint32_t>{2, 0}, std::vector<std::uint32_t>{2, 1}}}) {
    auto refused = evaluate(graph::Add{}, {counting(a, 3, 0), counting(b, 3, 0)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "diagnostic broadcast shapes are incompatible");
  }
  // Two zero-sized operands give an empty sum.
  auto empty = evaluate(graph::Add{}, {tensor({0, 4}, {}), tensor({0, 1}, {})});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape.dimensions, (std::vector<std::uint32_t>{0, 4}));
}

TEST(HostReferenceGelu, FixedOrderAndLimits) {
  auto result = evaluate(graph::Gelu{}, {tensor({6}, {0.0F, 20.0F, -20.0F, 1.0F, -0.5F, 3.25F})});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->values[0], 0.0F);
  EXPECT_EQ(result->values[1], 20.0F);
  EXPECT_EQ(result->values[2], 0.0F);
  // EXPECT_EQ treats +0 and -0 as equal, so the sign is checked on its own.
  EXPECT_TRUE(std::signbit(result->values[2]));
  for (std::size_t i = 3; i < 6; ++i) {
    // Entries 0 to 2 of this table are unused; they keep indices aligned with the input.
    double const x = std::vector<double>{0, 20, -20, 1.0, -0.5, 3.25}[i];
    // The tanh form of GELU in double; the tolerance is relative to |y|, floored at 1.
    double const y = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
    EXPECT_NEAR(result->values[i], y, 2e-6 * std::max(1.0, std::abs(y)));
  }
}

TEST(HostReferenceGelu, LargeTensorsAreMappedElementByElement) {
  // Over several blocks of the side-by-side map, with rounding to binary16: every element equals
  // the result for its value in a tensor of each distinct value once.
  std::vector<float> distinct;
  // 2001 distinct values, (-1000 … 1000) / 97.
  for (int v = -1000; v <= 1000; ++v) distinct.push_back(static_cast<float>(v) / 97.0F);
  std::vector<float> repeated;
  // 200005 = 5 × 40001 elements; 200005 is not a multiple of 2001, so the last cycle stops
  // partway.
  for (std::size_t i = 0; i < 200005; ++i) repeated.push_back(distinct[i % distinct.size()]);
  PrecisionMap const f16 = {{ValueId{100}, Precision::f16()}};
  auto once = evaluate(graph::Gelu{}, {tensor({2001}, distinct)}, f16);
  auto large = evaluate(graph::Gelu{}, {tensor({5, 40001}, repeated)}, f16);
  ASSERT_TRUE(once && large);
  ASSERT_EQ(large->values.size(), repeated.size());
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    // Comparing bit patterns also catches sign-of-zero and NaN differences, which float equality
    // would hide.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(large->values[i]),
              std::bit_cast<std::uint32_t>(once->values[i % distinct.size()]))
        << i;
  }
}

TEST(HostReferenceView, MovesSplitBlocksOntoTheMergeAxis) {
  // [2, 6] split axis 1 by 3 into [6, 2]: row r, column q goes to row q / 2 + 3 r, column q % 2.
  graph::view::AxisFactorView const heads{.split_axis = 1, .merge_axis = 0, .factor = 3};
  auto result = evaluate(graph::View{heads}, {tensor({2, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->shape.dimensions, (std::vector<std::uint32_t>{6, 2}));
  EXPECT_EQ(result->values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  graph::view::AxisFactorView const split_heads{.split_axis = 2, .merge_axis = 0, .factor = 2};
  // [1, 2, 4] split axis 2 by 2 into [2, 2, 2]: element (0, r, q) goes to (q / 2, r, q % 2), so
  // output (h, r, c) holds 4r + 2h + c.
  auto per_head = evaluate(graph::View{split_heads}, {tensor({1, 2, 4}, {0, 1, 2, 3, 4, 5, 6, 7})});
  ASSERT_TRUE(per_head);
  EXPECT_EQ(per_head->shape.dimensions, (std::vector<std::uint32_t>{2, 2, 2}));
  EXPECT_EQ(per_head->values, (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7}));

  auto refused =
      evaluate(graph::View{{.split_axis = 1, .merge_axis = 0, .factor = 4}}, {tensor({2, 6}, std::vector<float>(12))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid diagnostic view");
}

// The inputs are q [B, rows, width], k [B, keys, width] and v [B, keys, columns]; a causal row i
// uses keys 0…i, clamped to the key count.
std::vector<double> attention_reference(const HostTensor& q, const HostTensor& k, const HostTensor& v, bool causal,
                                        double scale) {
  std::size_t const batches = q.shape[0], rows = q.shape[1], keys = k.shape[1], width = q.shape[2],
                    columns = v.shape[2];
  std::vector<double> out(batches * rows * columns, 0.0);
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t i = 0; i < rows; ++i) {
      std::size_t const used = causal ? std::min(i + 1, keys) : keys;
      std::vector<double> s(used);
      // Subtracting the row maximum before exp keeps exponents at or below 0.
      double mx = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < used; ++j) {
        double dot = 0;
        for (std::size_t e = 0; e < width; ++e)
          dot += double(q.values[(b * rows + i) * width + e]) * k.values[(b * keys + j) * width + e];
        s[j] = dot * scale;
        mx = std::max(mx, s[j]);
      }
      // Scores are exponentiated in place and summed in one pass.
      for (double& x : s) sum += x = std::exp(x - mx);
      for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t j = 0; j < used; ++j)
          out[(b * rows + i) * columns + c] += s[j] / sum * v.values[(b * keys + j) * columns + c];
      }
    }
  }
  return out;
}

TEST(HostReferenceAttention, MatchesDoublePrecisionSoftmax) {
  HostTensor const q = counting({2, 5, 4}, 11, 2);
  HostTensor const k = counting({2, 3, 4}, 13, 5);
  HostTensor const v = counting({2, 3, 6}, 17, 1);
  struct Case {
    bool causal;
    graph::AttentionScale scale;
    double scale_value;
  };
  Case const cases[] = {
      {false, graph::AttentionScale::inverse_sqrt_query_width(), 0.5},
      // More queries than keys: rows 2 to 4 use all three keys.
      {true, graph::AttentionScale::value_bits(std::bit_cast<std::uint32_t>(0.125F)), 0.125},
  };
  for (Case const& c : cases) {
    auto result = evaluate(graph::FlashAttention{{c.causal, c.scale}}, {q, k, v});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->shape.dimensions, (std::vector<std::uint32_t>{2, 5, 6}));
    std::vector<double> const expected = attention_reference(q, k, v, c.causal, c.scale_value);
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(result->values[i], expected[i], 1e-5 * std::max(1.0, std::abs(expected[i])));
  }
  // Causal row 0 sees only key 0: its output is value row 0 exactly.
  auto causal = evaluate(graph::FlashAttention{{true, {}}}, {q, k, v});
  ASSERT_TRUE(causal);
  // A single key gets weight exp(0) / 1 = 1, so the output equals the value row bit for bit.
  for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(causal->values[c], v.values[c]);
}

TEST(HostReferenceAttention, RefusesBadShapesInOrder) {
  HostTensor const r3 = counting({1, 2, 4}, 3, 0);
  HostTensor const r2 = counting({2, 4}, 3, 0);
  struct Case {
    std::vector<HostTensor> inputs;
    const char* error;
  };
  // Each case passes every earlier check: key width 5 against query width 4, then a value with 3
  // keys against a key with 2.
  Case const cases[] = {
      {{r2, r2, r2}, "attention query must have rank three"},
      {{r3, r2, r2}, "attention key must have rank three"},
      {{r3, r3, r2}, "attention value must have rank three"},
      {{r3, counting({1, 2, 5}, 3, 0), r3}, "attention diagnostic shapes are incompatible"},
      {{r3, r3, counting({1, 3, 4}, 3, 0)}, "attention diagnostic shapes are incompatible"},
  };
  for (Case const& c : cases) {
    auto result = evaluate(graph::FlashAttention{}, c.inputs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(HostReferenceEvaluator, RoundsOnlyValuesStoredAsF16) {
  HostTensor const a = tensor({2}, {1.0001F, 65520.0F});
  HostTensor const zero = tensor({2}, {0.0F, 0.0F});
  auto rounded = evaluate(graph::Add{}, {a, zero}, {{ValueId{100}, Precision::f16()}});
  ASSERT_TRUE(rounded);
  // 1.0001 is within half a binary16 step (2^-10) of 1.0; 65520 lies midway between 65504 and the
  // overflow point and rounds to even, which is infinity.
  EXPECT_EQ(rounded->values, (std::vector<float>{1.0F, INFINITY}));
  for (PrecisionMap const& precisions :
       {PrecisionMap{}, PrecisionMap{{ValueId{100}, Precision::f32()}}, PrecisionMap{{ValueId{0}, Precision::f16()}}}) {
    auto kept = evaluate(graph::Add{}, {a, zero}, precisions);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->values, a.values);
  }
}

// x -> gelu(x @ w) repeated, with a per-iteration weight from a value sequence.
struct RepeatGraph {
  // Owns the operations that the tests evaluate.
  graph::ComputeGraph graph;
  // x is the carried input; w0 and w1 are the parameters fed in turn through the sequence.
  ValueId x, w0, w1;
  // One id per carried value of the repeat.
  std::vector<ValueId> results;
};

// The `*` dereferences assume every builder call succeeds for these fixed shapes.
RepeatGraph repeat_graph() {
  RepeatGraph g;
  g.x = *g.graph.host_input("x", {2, 3});
  g.w0 = *g.graph.parameter("w0", {3, 3});
  g.w1 = *g.graph.parameter("w1", {3, 3});
  auto sequence = *g.graph.value_sequence("w", {g.w0, g.w1});
  // Two iterations, carrying x and iterating over the sequence; the body returns its new carried
  // value.
  g.results =
      *g.graph.repeat(2, {g.x}, {}, {sequence},
                      [](graph::RegionBuilder& body,
                         const graph::RepeatArguments& args) -> std::expected<std::vector<ValueId>, graph::GraphError> {
                        auto product = body.gemm(args.carried[0], args.iterated[0]);
                        // A builder error inside the body is passed out of the callback unchanged.
                        if (!product) return std::unexpected(product.error());
                        auto activated = body.gelu(*product);
                        if (!activated) return std::unexpected(activated.error());
                        return std::vector<ValueId>{*activated};
                      });
  return g;
}

TEST(HostReferenceRepeat, IteratesOverSequencesAndKeepsBodyValuesLocal) {
  RepeatGraph const g = repeat_graph();
  ValueMap values = {{g.x, counting({2, 3}, 5, 1)}, {g.w0, counting({3, 3}, 3, 0)}, {g.w1, counting({3, 3}, 4, 2)}};
  // A copy of the inputs is kept so that later runs start from the same state.
  ValueMap const inputs = values;
  ASSERT_TRUE(evaluate_operations(g.graph.operations(), g.graph, values, {}, zelvor::WorkerPool::shared_default()));
  ASSERT_EQ(values.size(), inputs.size() + 1);  // no body value leaks out

  // The same two steps evaluated without a repeat.
  ValueMap step = inputs;
  // The unrolled chain keeps its intermediates under ids 50 to 53 in its own map.
  std::vector<Operation> const chain = {
      operation(graph::Gemm{}, {g.x.index, g.w0.index}, {50}), operation(graph::Gelu{}, {50}, {51}),
      operation(graph::Gemm{}, {51, g.w1.index}, {52}), operation(graph::Gelu{}, {52}, {53})};
  ASSERT_TRUE(evaluate_operations(chain, g.graph, step, {}, zelvor::WorkerPool::shared_default()));
  // Exact equality holds because both paths run the same operations on the same values in the same
  // order.
  EXPECT_EQ(values.at(g.results[0]), step.at(ValueId{53}));

  // The graph builder refuses empty repeats; the evaluator copies the initial values.
  std::vector<Operation> none = g.graph.operations();
  // `std::get` throws unless the first operation in the list is the repeat.
  std::get<graph::Repeat>(none[0].kind).count = 0;
  ValueMap zero_values = inputs;
  ASSERT_TRUE(evaluate_operations(none, g.graph, zero_values, {}, zelvor::WorkerPool::shared_default()));
  // With zero iterations, the result is the initial carried value unchanged.
  EXPECT_EQ(zero_values.at(g.results[0]), inputs.at(g.x));
}

TEST(HostReferenceRepeat, FailingBodyStoresNoResult) {
  RepeatGraph const g = repeat_graph();
  std::vector<Operation> const& operations = g.graph.operations();
  // Break the body: its GEMM now multiplies by an operand of the wrong inner size.
  ValueMap values = {{g.x, counting({2, 3}, 5, 1)}, {g.w0, counting({4, 3}, 3, 0)}, {g.w1, counting({4, 3}, 3, 0)}};
  auto result = evaluate_operations(operations, g.graph, values, {}, zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "GEMM diagnostic inner dimensions differ");
  EXPECT_EQ(values.count(g.results[0]), 0U);
  // Only the three inputs remain; no partial body value was stored.
  EXPECT_EQ(values.size(), 3U);
}

TEST(HostReferenceShapes, BroadcastAndDecode) {
  // Aligned right, [5, 1, 3] meets [1, 4, 1], giving [5, 4, 3].
  EXPECT_EQ(*broadcast_shape(std::vector<std::uint32_t>{5, 1, 3}, std::vector<std::uint32_t>{4, 1}),
            (std::vector<std::uint32_t>{5, 4, 3}));
  EXPECT_EQ(*broadcast_shape(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{2}),
            (std::vector<std::uint32_t>{2}));
  // 23 = 1·12 + 2·4 + 3 in [2, 3, 4].
  EXPECT_EQ(decode_index(23, std::vector<std::uint32_t>{2, 3, 4}), (std::vector<std::uint32_t>{1, 2, 3}));
  // With no dimensions, index 0 decodes to no coordinates.
  EXPECT_EQ(decode_index(0, std::vector<std::uint32_t>{}), (std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace brakkel::diagnostic
