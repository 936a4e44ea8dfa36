/*
 * Tests shape inference both through a ComputeGraph, whose errors arrive prefixed with "operation
 * has invalid shapes: ", and directly through infer_shape and broadcast, which return bare text. A
 * table covers GEMM batching, zero dimensions and rank and inner-dimension failures; further tests
 * cover transposes, the broadcast rule, arity and the other kinds, flash-attention batching and
 * the attention-scale check. Each helper builds a fresh graph per call, so ids and shapes never
 * carry over between cases.
 */
#include "txu_codegen/graph/shape_inference.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/graph/compute_graph.hpp"

namespace txu_codegen::graph {
namespace {

using Dims = std::vector<std::uint32_t>;

// Builds the operation over fresh inputs of the given shapes and returns its result shape or the
// full error message.
struct Outcome {
  // Set on success only; a failure leaves it empty and fills message instead.
  std::optional<Dims> dims;
  std::string message;
};

// Left is a host input and right a parameter; the input kind plays no part in shape inference, so
// only the dimensions matter.
Outcome gemm_of(const Dims& left, const Dims& right) {
  ComputeGraph graph;
  ValueId l = *graph.host_input("left", left);
  ValueId r = *graph.parameter("right", right);
  auto result = graph.gemm(l, r);
  if (!result) return {std::nullopt, result.error().message()};
  // A successful gemm has recorded its result's shape, so the lookup is dereferenced directly;
  // success carries an empty message so one table can check both fields.
  return {graph.shape(*result)->dimensions, ""};
}

struct GemmCase {
  Dims left;
  Dims right;
  std::optional<Dims> expected;
  std::string message;
};

TEST(ShapeInference, GemmTable) {
  // E.g. [2, 1, 3, 4] x [5, 4, 6]: batches [2, 1] and [5] broadcast to [2, 5], then rows 3 and
  // columns 6 are appended to give [2, 5, 3, 6].
  const std::vector<GemmCase> cases = {
      {{2, 3, 4}, {4, 5}, Dims{2, 3, 5}, ""},
      {{3, 4}, {4, 6}, Dims{3, 6}, ""},
      {{2, 1, 3, 4}, {5, 4, 6}, Dims{2, 5, 3, 6}, ""},
      {{1, 3, 4}, {7, 4, 2}, Dims{7, 3, 2}, ""},
      {{0, 3, 4}, {1, 4, 2}, Dims{1, 3, 2}, ""},  // 0 against 1 broadcasts to 1
      {{0, 3, 4}, {0, 4, 2}, Dims{0, 3, 2}, ""},
      {{3, 0}, {0, 5}, Dims{3, 5}, ""},
      {{3, 4}, {5, 6}, std::nullopt, "operation has invalid shapes: GEMM inner dimensions do not match"},
      {{4}, {4, 5}, std::nullopt, "operation has invalid shapes: GEMM inputs must have rank at least two"},
      {{3, 4}, {4}, std::nullopt, "operation has invalid shapes: GEMM inputs must have rank at least two"},
      {{2, 3, 4}, {3, 4, 5}, std::nullopt, "operation has invalid shapes: dimensions 2 and 3 cannot be broadcast"},
      // The outermost failing position is reported.
      {{2, 5, 3, 4},
       {3, 6, 4, 5},
       std::nullopt,
       "operation has invalid shapes: dimensions 2 and 3 cannot be broadcast"},
  };
  // Every case checks both fields, so a success must also produce the empty message.
  for (const GemmCase& c : cases) {
    Outcome outcome = gemm_of(c.left, c.right);
    EXPECT_EQ(outcome.dims, c.expected) << testing::PrintToString(c.left) << " x " << testing::PrintToString(c.right);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(ShapeInference, GemmTransposes) {
  // Ids are set by hand because infer_shape only looks them up in the map: value 0 is [2, 4, 3]
  // and value 1 is [5, 4].
  std::map<ValueId, TensorShape> shapes = {{ValueId{0}, {2, 4, 3}}, {ValueId{1}, {5, 4}}};
  const std::vector<ValueId> inputs = {ValueId{0}, ValueId{1}};
  // Transposed left is [..., K, M], transposed right [..., N, K].
  auto both = infer_shape(Gemm{GemmOptions{true, true}}, inputs, shapes);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->dimensions, (Dims{2, 3, 5}));
  // Transposed left gives inner 4, but untransposed right [5, 4] gives inner 5.
  auto left_only = infer_shape(Gemm{GemmOptions{true, false}}, inputs, shapes);
  EXPECT_EQ(left_only.error(), "GEMM inner dimensions do not match");
  // With right [4, 5], its untransposed inner dimension is 4 and matches.
  shapes[ValueId{1}] = {4, 5};
  auto left_transposed = infer_shape(Gemm{GemmOptions{true, false}}, inputs, shapes);
  ASSERT_TRUE(left_transposed);
  EXPECT_EQ(left_transposed->dimensions, (Dims{2, 3, 5}));
}

TEST(ShapeInference, BroadcastRule) {
  // 0 against 1 gives 1 either way, while 0 against 2 fails because neither side is 1.
  EXPECT_EQ(broadcast(Dims{0}, Dims{1})->dimensions, Dims{1});
  EXPECT_EQ(broadcast(Dims{1}, Dims{0})->dimensions, Dims{1});
  EXPECT_EQ(broadcast(Dims{}, Dims{7})->dimensions, Dims{7});
  EXPECT_EQ(broadcast(Dims{}, Dims{})->dimensions, Dims{});
  EXPECT_EQ(broadcast(Dims{4, 1, 3}, Dims{5, 1})->dimensions, (Dims{4, 5, 3}));
  // Equal zeros pass, then 3 wins over 1.
  EXPECT_EQ(broadcast(Dims{0, 3}, Dims{0, 1})->dimensions, (Dims{0, 3}));
  EXPECT_EQ(broadcast(Dims{0}, Dims{2}).error(), "dimensions 0 and 2 cannot be broadcast");
  EXPECT_EQ(broadcast(Dims{2, 3}, Dims{4, 3}).error(), "dimensions 2 and 4 cannot be broadcast");
}

TEST(ShapeInference, ArityAndOtherKinds) {
  const std::map<ValueId, TensorShape> shapes = {{ValueId{0}, {2, 3}}, {ValueId{1}, {3}}};
  // Gemm with one input leaves operand 1 out of range; Gelu on id 9 finds no shape; both give the
  // same arity text.
  EXPECT_EQ(infer_shape(Gemm{}, std::vector<ValueId>{ValueId{0}}, shapes).error(), "wrong input arity");
  EXPECT_EQ(infer_shape(Gelu{}, std::vector<ValueId>{ValueId{9}}, shapes).error(), "wrong input arity");
  EXPECT_EQ(infer_shape(Gelu{}, std::vector<ValueId>{ValueId{0}}, shapes)->dimensions, (Dims{2, 3}));
  // Operands beyond those a kind names are not read.
  EXPECT_EQ(infer_shape(Gelu{}, std::vector<ValueId>{ValueId{0}, ValueId{9}}, shapes)->dimensions, (Dims{2, 3}));
  EXPECT_EQ(infer_shape(Add{}, std::vector<ValueId>{ValueId{0}, ValueId{1}}, shapes)->dimensions, (Dims{2, 3}));
  // Shape [2, 3] split on axis 1 by 3 and merged into axis 0 gives [6, 1]; factor 2 fails because
  // 3 is not divisible by 2.
  EXPECT_EQ(infer_shape(View{view::AxisFactorView{1, 0, 2}}, std::vector<ValueId>{ValueId{0}}, shapes).error(),
            "view axes, factor, or output dimensions are invalid");
  EXPECT_EQ(infer_shape(View{view::AxisFactorView{1, 0, 3}}, std::vector<ValueId>{ValueId{0}}, shapes)->dimensions,
            (Dims{6, 1}));
  EXPECT_EQ(infer_shape(Repeat{}, std::vector<ValueId>{}, shapes).error(),
            "repeat result shapes are defined by carried values");
}

// Success is returned as "ok " plus the printed dimensions, so success and failure compare as one
// string.
std::string attention_error(const Dims& q, const Dims& k, const Dims& v, AttentionOptions options = {}) {
  ComputeGraph graph;
  ValueId query = *graph.host_input("q", q);
  ValueId key = *graph.host_input("k", k);
  ValueId value = *graph.host_input("v", v);
  auto result = graph.flash_attention_with_options(query, key, value, options);
  if (result) return "ok " + testing::PrintToString(graph.shape(*result)->dimensions);
  return result.error().message();
}

TEST(ShapeInference, FlashAttentionShapes) {
  EXPECT_EQ(attention_error({8, 128, 64}, {8, 256, 64}, {8, 256, 32}),
            "ok " + testing::PrintToString(Dims{8, 128, 32}));
  // Batch: the key and value batches broadcast first, then with the query's.
  EXPECT_EQ(attention_error({2, 1, 16, 8}, {3, 32, 8}, {1, 32, 4}), "ok " + testing::PrintToString(Dims{2, 3, 16, 4}));
  // Key head 48 differs from query head 64.
  EXPECT_EQ(attention_error({8, 128, 64}, {8, 256, 48}, {8, 256, 32}),
            "operation has invalid shapes: FlashAttention head or sequence dimensions do not match");
  // Key sequence 256 differs from value sequence 255.
  EXPECT_EQ(attention_error({8, 128, 64}, {8, 256, 64}, {8, 255, 32}),
            "operation has invalid shapes: FlashAttention head or sequence dimensions do not match");
  EXPECT_EQ(attention_error({64}, {8, 256, 64}, {8, 256, 32}),
            "operation has invalid shapes: FlashAttention inputs must have rank at least two");
  // Key batch 3 and value batch 4 clash before the query batch is considered.
  EXPECT_EQ(attention_error({2, 16, 8}, {3, 32, 8}, {4, 32, 4}),
            "operation has invalid shapes: dimensions 3 and 4 cannot be broadcast");
  // Key and value agree on 3, then query batch 2 against 3 fails.
  EXPECT_EQ(attention_error({2, 16, 8}, {3, 32, 8}, {3, 32, 4}),
            "operation has invalid shapes: dimensions 2 and 3 cannot be broadcast");
}

TEST(ShapeInference, AttentionScale) {
  const std::string bad = "operation has invalid shapes: attention scale must be finite and positive";
  auto with_scale = [](float scale) {
    return AttentionOptions{false, AttentionScale::value_bits(std::bit_cast<std::uint32_t>(scale))};
  };
  const Dims q = {1, 4, 8};
  const Dims kv = {1, 6, 8};
  // Both zeros, negatives, both infinities and NaN fail; the default check looks only at
  // finiteness and sign.
  for (float scale : {0.0F, -0.0F, -1.0F, std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(attention_error(q, kv, kv, with_scale(scale)), bad) << scale;
  }
  // The smallest subnormal and the largest finite value both pass, so there is no range check
  // beyond positive and finite.
  for (float scale : {0.125F, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()}) {
    EXPECT_EQ(attention_error(q, kv, kv, with_scale(scale)), "ok " + testing::PrintToString(Dims{1, 4, 8})) << scale;
  }
  // The default scale needs no check; causal plays no part in the shape.
  EXPECT_EQ(attention_error(q, kv, kv, AttentionOptions{true, AttentionScale::inverse_sqrt_query_width()}),
            "ok " + testing::PrintToString(Dims{1, 4, 8}));
  // Shape mismatches are reported before the scale.
  EXPECT_EQ(attention_error({1, 4, 8}, {1, 6, 7}, kv, with_scale(-1.0F)),
            "operation has invalid shapes: FlashAttention head or sequence dimensions do not match");
}

}  // namespace
}  // namespace txu_codegen::graph
