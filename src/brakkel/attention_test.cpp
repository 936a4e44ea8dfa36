/*
 * Tests the attention workloads against small hand-built packages: query partitioning, the smoke
 * run input and its slice layouts, the smoke reference against a double-precision softmax, the
 * smoke and projected output checks, the projected host images with and without descriptions, and
 * the benchmark's early shape refusals. Small helpers build f16 bindings whose slices lie back to
 * back, one per tile, and host calls with a single input span. Each test builds its own
 * application; none depends on another's state.
 */
#include "brakkel/attention.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/benchmarks.hpp"
#include "brakkel/gaussian.hpp"
#include "brakkel/half.hpp"
#include "brakkel/testing/idle_package.hpp"
#include "txu_codegen/mid/layout/element_order.hpp"
#include "txu_codegen/storage/matrix_order.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace layout = txu_codegen::mid::layout;

// Slice i goes on tile i at address 0, and its offset is the sum of the earlier sizes: sizes {10,
// 20} give offsets 0 and 10.
txu_package::Binding binding(std::string name, const std::vector<std::uint64_t>& sizes) {
  txu_package::Binding b;
  b.name = std::move(name);
  b.element_type = "f16";
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    b.slices.push_back({.tile = static_cast<std::uint32_t>(i), .address = 0, .offset = offset, .size = sizes[i]});
    offset += sizes[i];
  }
  return b;
}

// A "run" call whose input takes `length` bytes.
void run_call(txu_package::Application& app, std::string name, std::uint64_t length) {
  txu_package::HostCall call;
  call.name = std::move(name);
  // The single input span starts at buffer offset 0, so `length` bounds the whole run input that
  // the code under test may write.
  call.inputs.push_back({.page = 0, .page_offset = 0, .buffer_offset = 0, .length = length});
  app.host_exchange.calls.push_back(call);
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  // Little-endian: the byte at `at` is the low half.
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The expected binary16 element (b, r, c) of a tensor with `rows` rows per batch and 72 columns:
// the gaussian index is (b * rows + r) * 72 + c, so batch 1, row 10, column 3 of 17-row queries
// draws index 1947.
std::uint16_t value_of(std::uint64_t seed, std::uint32_t rows, std::uint32_t b, std::uint32_t r, std::uint32_t c) {
  return f32_to_half(0.25F * gaussian(seed, (std::uint64_t{b} * rows + r) * 72 + c));
}

TEST(AttentionSmoke, QueryPartitions) {
  // 17 rows over 2 partitions give the first partition the extra row: 9 then 8.
  EXPECT_EQ(attention_query_partition(1, 0), (std::pair<std::uint32_t, std::uint32_t>{0, 17}));
  EXPECT_EQ(attention_query_partition(2, 0), (std::pair<std::uint32_t, std::uint32_t>{0, 9}));
  EXPECT_EQ(attention_query_partition(2, 1), (std::pair<std::uint32_t, std::uint32_t>{9, 8}));
}

TEST(AttentionSmoke, InputsFollowTheSliceForms) {
  txu_package::Application app;
  // Eight query slices of 9 rows of 80: P = 2; slice 5 is batch 1, partition 1 (rows 9 to 16).
  app.inputs.push_back(binding("query", std::vector<std::uint64_t>(8, 9 * 80 * 2)));
  // 10240 bytes is 64 x 80 binary16; the 10238-byte slice is laid out differently from the full
  // ones, as checked below.
  app.inputs.push_back(binding("key", {10240, 10238, 10240, 10240, 10240}));
  app.inputs.push_back(binding("value", {10240, 10240, 10240, 10240}));
  std::uint64_t const query_size = 8 * 9 * 80 * 2;
  std::uint64_t const key_size = 10240 * 4 + 10238;
  run_call(app, "run", query_size + key_size + 4 * 10240);
  auto input = attention_smoke_input(app);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  EXPECT_EQ(input->partitions, 2U);
  std::span<const std::uint8_t> const bytes = input->run_input;
  ASSERT_EQ(bytes.size(), query_size + key_size + 4 * 10240);

  std::uint64_t const slice5 = 5 * 9 * 80 * 2;
  // Row 1 of slice 5 is query row 9 + 1 = 10 of batch 1.
  EXPECT_EQ(u16_at(bytes, slice5 + 2 * (80 * 1 + 3)), value_of(0x6174746E5F71, 17, 1, 10, 3));
  EXPECT_EQ(u16_at(bytes, slice5 + 2 * (80 * 1 + 75)), 0);  // padding column
  EXPECT_EQ(u16_at(bytes, slice5 + 2 * (80 * 8 + 0)), 0);   // row 17 does not exist

  std::uint64_t const keys = query_size;
  for (std::uint32_t k : {0U, 1U, 77U, 4000U}) {
    // The first key slice is in the transposed-right AMP order of a 64 x 80 matrix; each sampled
    // element index maps back to a (row, column) before its value is predicted.
    auto const [row, column] = *txu_codegen::storage::amp_matrix_coordinates(layout::AmpOrder::TransposedRight,
                                                                             layout::Precision::f16(), 64, 80, k);
    // Keys have 19 real rows and 72 real columns; everything else in the 64 x 80 tile is padding
    // and must be zero.
    std::uint16_t const expected = row <= 18 && column <= 71 ? value_of(0x6174746E5F6B, 19, 0, row, column) : 0;
    EXPECT_EQ(u16_at(bytes, keys + 2 * k), expected) << k;
  }
  // 10238 bytes: row by row.
  EXPECT_EQ(u16_at(bytes, keys + 10240 + 2 * (80 * 2 + 5)), value_of(0x6174746E5F6B, 19, 1, 2, 5));
  // Position 4 (batch 0, group 1) stays zero.
  std::uint64_t const position4 = keys + 10240 * 3 + 10238;
  for (std::uint64_t at = position4; at < position4 + 10240; at += 2) ASSERT_EQ(u16_at(bytes, at), 0) << at;

  std::uint64_t const values = keys + key_size;
  for (std::uint32_t k : {0U, 17U, 1300U}) {
    // Value slices use the block-major order with 64 x 16 blocks over the same 64 x 80 matrix.
    auto const [row, column] = *txu_codegen::storage::block_major_matrix_coordinates(
        layout::BlockMajorOrder::matrix(64, 16), layout::Precision::f16(), 64, 80, k);
    std::uint16_t const expected = row <= 18 && column <= 71 ? value_of(0x6174746E5F76, 19, 0, row, column) : 0;
    EXPECT_EQ(u16_at(bytes, values + 2 * k), expected) << k;
  }

  txu_package::Application few = app;
  // A zero-sized slice among the query slices makes the input refuse the package.
  few.inputs[0] = binding("query", {1440, 0, 1440, 1440});
  EXPECT_EQ(attention_smoke_input(few).error().message(), "attention query has no populated shards");
  txu_package::Application odd = app;
  // A 3-byte slice cannot hold whole binary16 elements.
  odd.inputs[1] = binding("key", {10240, 3});
  EXPECT_EQ(attention_smoke_input(odd).error().message(), "binding key has a non-F16 slice");
  txu_package::Application big = app;
  // 16 bytes cannot hold even the first query slice, so the query is the binding that overflows.
  big.host_exchange.calls[0].inputs[0].length = 16;
  EXPECT_EQ(attention_smoke_input(big).error().message(), "binding query exceeds the input of host call run");
  txu_package::Application missing = app;
  // Removes the value binding, the last input.
  missing.inputs.pop_back();
  EXPECT_EQ(attention_smoke_input(missing).error().message(), "attention package has no value binding");
}

void put_f32(std::vector<std::uint8_t>& bytes, std::uint64_t at, float value) {
  // Writes the float's bits least significant byte first, matching the layout u16_at reads.
  auto const bits = std::bit_cast<std::uint32_t>(value);
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

struct SmokeOutput {
  txu_package::Application app;
  std::vector<std::uint8_t> host;
};

// An output of four slices (P = 1) holding the host reference exactly.
SmokeOutput smoke_output() {
  SmokeOutput out;
  // Four f32 slices, one per batch, of 17 rows with a stride of 80 columns; only the first 72
  // columns are written, so the padding stays zero.
  out.app.outputs.push_back(binding("output.0", std::vector<std::uint64_t>(4, 17 * 80 * 4)));
  out.host.resize(4 * 17 * 80 * 4);
  for (std::uint32_t b = 0; b < 4; ++b) {
    for (std::uint32_t r = 0; r < 17; ++r) {
      auto const reference = attention_smoke_reference(b, r);
      for (std::uint32_t c = 0; c < 72; ++c) put_f32(out.host, b * 17 * 80 * 4 + 4 * (80 * r + c), reference[c]);
    }
  }
  return out;
}

TEST(AttentionSmoke, ReferenceAgreesWithADoublePrecisionEvaluation) {
  // Recomputes softmax(q · k / sqrt(72)) · v in double for batch 2, query row 5, from the same
  // binary16 inputs, subtracting the largest score before exponentiating to keep exp in range.
  auto const q = [](std::uint32_t i) { return double(half_to_f32(value_of(0x6174746E5F71, 17, 2, 5, i))); };
  std::vector<double> scores(19);
  for (std::uint32_t j = 0; j < 19; ++j) {
    for (std::uint32_t i = 0; i < 72; ++i) scores[j] += q(i) * half_to_f32(value_of(0x6174746E5F6B, 19, 2, j, i));
    scores[j] /= std::sqrt(72.0);
  }
  double const m = *std::ranges::max_element(scores);
  double d = 0;
  for (double s : scores) d += std::exp(s - m);
  auto const reference = attention_smoke_reference(2, 5);
  for (std::uint32_t c = 0; c < 72; ++c) {
    double expected = 0;
    for (std::uint32_t j = 0; j < 19; ++j) {
      expected += std::exp(scores[j] - m) / d * half_to_f32(value_of(0x6174746E5F76, 19, 2, j, c));
    }
    // The 32-bit reference must agree within 1e-5 of the double evaluation for every one of the 72
    // columns.
    EXPECT_NEAR(reference[c], expected, 1e-5) << c;
  }
}

TEST(AttentionSmoke, ChecksMaximumRmsAndNonFiniteValues) {
  SmokeOutput exact = smoke_output();
  auto check = check_attention_smoke(exact.app, exact.host, 1);
  ASSERT_TRUE(check.has_value()) << check.error().message();
  // 4 batches x 17 rows x 72 columns = 4896 checked elements; padding columns are not checked.
  EXPECT_EQ(check->checks, 4896U);
  EXPECT_EQ(check->maximum_error, 0.0F);
  EXPECT_EQ(check->rms_error, 0.0);

  SmokeOutput off = smoke_output();
  float const reference = attention_smoke_reference(1, 3)[7];
  // Batch 1 starts at 17 * 80 * 4 bytes; row 3, column 7 gets an error of 0.0125, which must fail
  // and be reported as the first mismatch.
  put_f32(off.host, 17 * 80 * 4 + 4 * (80 * 3 + 7), reference + 0.0125F);
  auto failed = check_attention_smoke(off.app, off.host, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              StartsWith("FlashAttention numerical verification failed: checks=4896 maxError=0.012"));
  EXPECT_THAT(failed.error().message(), HasSubstr("firstMismatch=Some((1, 3, 7, "));

  SmokeOutput nan = smoke_output();
  // Byte 20 is batch 0, row 0, column 5.
  put_f32(nan.host, 4 * 5, std::numeric_limits<float>::quiet_NaN());
  auto nan_failed = check_attention_smoke(nan.app, nan.host, 1);
  ASSERT_FALSE(nan_failed.has_value());
  // A NaN leaves the maximum and RMS errors at zero yet is still reported as a mismatch with its
  // value.
  EXPECT_THAT(nan_failed.error().message(),
              HasSubstr("maxError=0.000000 rmsError=0.000000 firstMismatch=Some((0, 0, 5, "));
  EXPECT_THAT(nan_failed.error().message(), HasSubstr(", NaN))"));

  // Two partitions need 4 x 2 = 8 output shards; this output has only 4.
  EXPECT_EQ(check_attention_smoke(exact.app, exact.host, 2).error().message(),
            "attention output has fewer shards than its query tiling");
  // Dropping 400 bytes cuts into the last slice, so the slices reach past the host data.
  std::vector<std::uint8_t> const short_host(exact.host.begin(), exact.host.end() - 400);
  EXPECT_EQ(check_attention_smoke(exact.app, short_host, 1).error().message(), "attention output exceeds host data");
}

TEST(ProjectedAttention, ChecksEveryStreamElement) {
  // Batch 1, 16 heads, two shards per stream: 365 and 364 rows.
  txu_package::Application app;
  std::vector<std::uint64_t> sizes;
  for (int l = 0; l < 2; ++l) {
    // Slices are ordered shard-major: the 16 heads' 365-row shards, then their 364-row shards.
    for (int h = 0; h < 16; ++h) sizes.push_back((l == 0 ? 365 : 364) * 80 * 4);
  }
  app.outputs.push_back(binding("output.0", sizes));
  std::vector<std::uint8_t> host(app.outputs[0].slices.back().offset + sizes.back());
  // The expected value for 16 heads x 72 columns is 1152.
  float const expected = expected_projection_value(1152);
  for (std::uint64_t at = 0; at < host.size(); at += 4) put_f32(host, at, expected);
  auto checked = check_projected_attention(app, host, 1, 16);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  // (365 + 364) rows x 72 columns x 16 heads = 839808 checked elements.
  EXPECT_EQ(checked->first, 839808U);
  EXPECT_EQ(checked->second, 0.0F);

  // Row 2, column 9 of the first slice, which is head 0's first shard.
  put_f32(host, 4 * (80 * 2 + 9), std::numeric_limits<float>::quiet_NaN());
  auto nan = check_projected_attention(app, host, 1, 16);
  ASSERT_FALSE(nan.has_value());
  EXPECT_THAT(nan.error().message(), HasSubstr("checks=839808 mismatches=1 "));
  EXPECT_THAT(nan.error().message(), HasSubstr("firstMismatch=Some((0, 0, 2, 9, NaN))"));
}

// A described tensor of `rows` x 2 binary16 elements stored in rows of 4 (two padding columns)
// in one shard on tile 0, and its binding.
struct PaddedTensor {
  txu_codegen::package::DiagnosticTensor description;
  txu_package::Binding binding;
};
// The shard address depends on `value`, so each tensor gets its own address, and the binding slice
// shares it.
PaddedTensor padded_tensor(std::string name, std::uint32_t value, std::uint32_t rows) {
  PaddedTensor t;
  t.description.binding = name;
  t.description.value = {value};
  t.description.shape = txu_codegen::graph::TensorShape({rows, 2});
  t.description.precision = layout::Precision::f16();
  txu_codegen::package::DiagnosticShard shard;
  shard.address = 0x60000 + 0x1000 * value;
  t.description.shards = {shard};
  t.binding = binding(std::move(name), {std::uint64_t{rows} * 8});
  t.binding.slices[0].tile = 0;
  t.binding.slices[0].address = shard.address;
  return t;
}

zelvor::Result<std::vector<diagnostic::ShardElement>> padded_elements(const txu_codegen::package::DiagnosticTensor& t,
                                                                      const txu_codegen::package::DiagnosticShard&) {
  std::vector<diagnostic::ShardElement> out;
  for (std::size_t i = 0; i < t.shape.elements(); ++i) {
    // Element i sits at row i / 2, column i % 2 of 4-column rows of 2-byte halves: element 3 is at
    // 1 * 8 + 1 * 2 = 10 bytes.
    out.push_back({i, static_cast<std::uint32_t>(i / 2 * 8 + i % 2 * 2)});
  }
  return out;
}

// Padded inner columns filled with ones would add to every projection; described bindings keep
// them zero, a reused package (no descriptions) gets every element filled.
TEST(ProjectedAttention, ImagesKeepThePaddingOfDescribedBindingsZero) {
  txu_package::Application app;
  std::vector<PaddedTensor> const tensors = {padded_tensor("input", 0, 3), padded_tensor("value.weight", 3, 2),
                                             padded_tensor("query.weight", 1, 2), padded_tensor("key.weight", 2, 2)};
  app.inputs.push_back(tensors[0].binding);
  // The weights are pushed as value, query, key; every weight image holds the same value, so this
  // order does not show in the bytes.
  for (std::size_t i = 1; i < tensors.size(); ++i) app.weights.push_back(tensors[i].binding);
  // 3 input rows x 8 bytes = 24 bytes for "run", 3 weights x 2 rows x 8 bytes = 48 bytes for
  // "initialize".
  run_call(app, "run", 24);
  run_call(app, "initialize", 48);
  std::vector<txu_codegen::package::DiagnosticTensor> descriptions;
  for (const PaddedTensor& t : tensors) descriptions.push_back(t.description);
  // The weight value is binary16(1 / 72) for dimension 72.
  std::uint16_t const w = f32_to_half(1.0F / 72.0F);

  auto const described =
      projected_attention_images(app, 72, descriptions, padded_elements, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(described.has_value()) << described.error().message();
  auto halves = [](std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> out;
    for (std::uint64_t at = 0; at < bytes.size(); at += 2) out.push_back(u16_at(bytes, at));
    return out;
  };
  EXPECT_EQ(halves(described->run_input),
            std::vector<std::uint16_t>({0x3C00, 0x3C00, 0, 0, 0x3C00, 0x3C00, 0, 0, 0x3C00, 0x3C00, 0, 0}));
  std::vector<std::uint16_t> weights;
  for (int i = 0; i < 6; ++i) weights.insert(weights.end(), {w, w, 0, 0});
  EXPECT_EQ(halves(described->initialize_input), weights);

  // Without descriptions every element, padding included, is filled.
  auto const filled = projected_attention_images(app, 72, {}, padded_elements, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  EXPECT_EQ(halves(filled->run_input), std::vector<std::uint16_t>(12, 0x3C00));
  EXPECT_EQ(halves(filled->initialize_input), std::vector<std::uint16_t>(24, w));

  // Index 1 of the weights is query.weight.
  app.weights.erase(app.weights.begin() + 1);
  EXPECT_EQ(projected_attention_images(app, 72, descriptions, padded_elements, zelvor::WorkerPool::shared_default())
                .error()
                .message(),
            "projected attention package has no query.weight binding");
  // With query.weight still missing, the error names the input, so the input binding is looked up
  // first.
  app.inputs.clear();
  EXPECT_EQ(projected_attention_images(app, 72, descriptions, padded_elements, zelvor::WorkerPool::shared_default())
                .error()
                .message(),
            "projected attention package has no input binding");
}

// The stream and width checks come before any binding is looked at: an empty package fails with
// them, not with a missing binding.
TEST(ProjectedAttention, RefusesOverflowingShapesFirst) {
  auto runtime = txu_runtime::Runtime::open_with(
      "sim:", txu_sim_io::make_device_io(std::make_shared<txu_sim::Device>()), testing::sim_configuration());
  ASSERT_TRUE(runtime.has_value()) << zelvor::Error::from(runtime.error()).message();
  txu_package::Application const empty;
  struct Case {
    std::uint32_t batch;
    std::uint32_t heads;
    std::string message;
  };
  for (const Case& c :
       {Case{65536, 65536, "attention stream overflow"}, Case{1, 59652324, "attention model width overflow"},
        Case{1, 16, "projected attention package has no input binding"}}) {
    // 65536 x 65536 is 2^32, one past the 32-bit range; 59652324 x 72 is 4294967328, also past it;
    // batch 1 with 16 heads passes both and only then fails on the empty package.
    auto failed = run_projected_attention_benchmark(*runtime, empty, {}, c.batch, c.heads, 1500000000, 1, std::nullopt,
                                                    zelvor::WorkerPool::shared_default());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

}  // namespace
}  // namespace brakkel
