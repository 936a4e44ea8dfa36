/*
 * Tests the GEMM smoke values against a direct product and against their closed form, and tests
 * the logical F16 output check against host buffers laid out by hand. OutputFixture puts a [4, 10]
 * output in two shards behind an 8-byte profile binding. It writes each expected value where its
 * slice places it, and lets each test alter single elements, tolerances or metadata before calling
 * verify. ManyShardFixture spreads a [48, 10] output over 48 slices in reverse order and checks
 * the parallel result against one sequential tally. Messages are compared as exact text, which
 * fixes how counts, numbers and the failure list are formatted.
 */
#include "brakkel/logical_output.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/half.hpp"
#include "brakkel/testing/stored_tensor.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {
namespace {

using testing::row_major_elements;
using testing::row_major_shard;
using testing::StoredTensor;
using txu_codegen::graph::TensorShape;
using txu_codegen::graph::ValueId;
using txu_codegen::mid::layout::Precision;
using txu_package::Binding;
using txu_package::RegionSlice;

// Each left row holds a single 1.0, so every sum has at most one non-zero term. The double sum is
// therefore exact, and equality with the float result is expected.
TEST(GemmSmoke, ExpectedValuesAreTheExactProductOfTheInputs) {
  for (std::uint32_t batches : {1U, 3U}) {
    TensorShape const left_shape{batches, 64, 64};
    TensorShape const right_shape{1, 64, 48};
    diagnostic::HostTensor const left = gemm_smoke_input("left", left_shape);
    diagnostic::HostTensor const right = gemm_smoke_input("right", right_shape);
    std::unique_ptr<float[]> const expected =
        gemm_smoke_expected({batches, 64, 48}, zelvor::WorkerPool::shared_default());
    for (std::uint32_t b = 0; b < batches; ++b) {
      for (std::uint32_t t = 0; t < 64; ++t) {
        for (std::uint32_t j = 0; j < 48; ++j) {
          double sum = 0;
          for (std::uint32_t k = 0; k < 64; ++k)
            sum += double(left.values[(b * 64 + t) * 64 + k]) * right.values[k * 48 + j];
          ASSERT_EQ(expected[(b * 64 + t) * 48 + j], sum) << b << " " << t << " " << j;
        }
      }
    }
    // Batch 0 of the left operand is the identity; right values come from the binary16 table.
    EXPECT_EQ(left.values[0], 1.0F);
    // Element 65 is row 1, column 1, and (1 + 7 * 0) mod 64 = 1.
    EXPECT_EQ(left.values[65], 1.0F);
    // Right element (k, j) is entry (j + 3k) mod 5, so index 0 is entry 0 and index 1 is entry 1.
    EXPECT_EQ(right.values[0], -1.0F);
    EXPECT_EQ(right.values[1], -0.5F);
    EXPECT_EQ(right.values[48], 0.5F);  // (0 + 3) mod 5
  }
}

TEST(GemmSmoke, ExpectedValuesFollowTheClosedFormAtEverySize) {
  // Shapes of more row groups than one block of the side-by-side fill, and degenerate ranks.
  for (TensorShape const& shape :
       {TensorShape{3, 100, 7}, TensorShape{2, 5, 3, 4}, TensorShape{130}, TensorShape{4, 9}, TensorShape{2, 0, 5}}) {
    // [2, 0, 5] has no elements, so for that shape only the call itself is exercised.
    std::unique_ptr<float[]> const expected = gemm_smoke_expected(shape, zelvor::WorkerPool::shared_default());
    // Rows and columns are rebuilt as the code builds them. Ranks below 3 count missing dimensions
    // as 1, and rank 4 takes its third dimension as columns. For [130], element 10 has g = 10, 70
    // & 0x3F = 6 and entry 18 mod 5 = 3.
    std::uint32_t const rows = shape.rank() > 1 ? shape[1] : 1;
    std::uint32_t const columns = shape.rank() > 2 ? shape[2] : 1;
    float const table[5] = {-1.0F, -0.5F, 0.0F, 0.5F, 1.0F};
    for (std::uint32_t i = 0; i < shape.elements(); ++i) {
      std::uint32_t const g = i / columns;
      ASSERT_EQ(expected[i], table[((i % columns) + 3 * (((g % rows) + 7 * (g / rows)) & 0x3F)) % 5]) << i;
    }
  }
}

// A [4, 10] F16 output in two shards behind an 8-byte "profile" binding in the host output.
struct OutputFixture {
  // Shard 0 lies on tile 2 with rows 0 and 1, and shard 1 on tile 7 with rows 2 and 3.
  StoredTensor tensor{"output.0",
                      {4, 10},
                      ValueId{3},
                      Precision::f16(),
                      {row_major_shard(2, 0x60000, 0, 2, 0, 10, 0, 2), row_major_shard(7, 0x60000, 2, 4, 0, 10)}};
  std::vector<Binding> outputs;
  std::vector<float> expected;
  std::vector<std::uint8_t> host;

  OutputFixture() {
    Binding profile;
    profile.name = "profile.start-cycle";
    profile.slices.push_back(RegionSlice{.tile = 0, .address = 0, .offset = 0, .size = 8});
    Binding output;
    output.name = "output.0";
    // Slice offsets count from the start of output.0. The tile-7 slice is listed first because
    // slices are found by tile and address, not by list position.
    output.slices.push_back(RegionSlice{.tile = 7, .address = 0x60000, .offset = 48, .size = 40});
    output.slices.push_back(RegionSlice{.tile = 2, .address = 0x60000, .offset = 0, .size = 48});
    outputs = {profile, output};
    // Values run from -0.5 to 1.0 in steps of 0.25 and are exact in binary16, so an exact match
    // gives error 0.
    for (int i = 0; i < 40; ++i) expected.push_back(static_cast<float>(i % 7) * 0.25F - 0.5F);
    // 8 profile bytes plus the 48 + 40 slice bytes. 0xEE remains in the padding that no element
    // uses.
    host.assign(8 + 88, 0xEE);
    for (std::size_t i = 0; i < 40; ++i) set(i, f32_to_half(expected[i]));
  }

  std::size_t position(std::size_t index) const {
    std::size_t const row = index / 10;
    std::size_t const column = index % 10;
    // Rows 0 and 1 are 12 elements apart after the profile bytes, and rows 2 and 3 are 10 apart
    // from byte 56. Index 12 is at 8 + 14 * 2 = 36, and index 25 at 56 + 5 * 2 = 66.
    return row < 2 ? 8 + (row * 12 + column) * 2 : 8 + 48 + ((row - 2) * 10 + column) * 2;
  }
  void set(std::size_t index, std::uint16_t half) {
    host[position(index)] = static_cast<std::uint8_t>(half);
    host[position(index) + 1] = static_cast<std::uint8_t>(half >> 8);
  }
  zelvor::Result<float> verify(float absolute = 0.0F, float relative = 0.0F) const {
    return verify_logical_f16_output(std::span<const Binding>(outputs), tensor, std::span<const std::uint8_t>(host),
                                     absolute, relative, std::span<const float>(expected), row_major_elements,
                                     zelvor::WorkerPool::shared_default());
  }
};

TEST(LogicalOutput, ExactMatchPassesAndOneUlpFails) {
  OutputFixture fixture;
  auto exact = fixture.verify();
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, 0.0F);

  // Element 12 expects 0.75 (12 % 7 = 5); one binary16 step above it is 0.75048828125.
  fixture.set(12, static_cast<std::uint16_t>(f32_to_half(0.75F) + 1));
  auto off = fixture.verify();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "numerical comparison failed for 1/40 logical shard values (maximum absolute error 0.00048828125): "
            "[(12, 0.75, 0.7504883, 0.00048828125)]");
  // The 0.001 tolerance covers the 0.00048828125 error, and the result is that largest error, not
  // 0.
  auto tolerated = fixture.verify(0.001F, 0.0F);
  ASSERT_TRUE(tolerated);
  EXPECT_EQ(*tolerated, 0.00048828125F);
}

TEST(LogicalOutput, NonFiniteDeviceValuesAlwaysFail) {
  OutputFixture fixture;
  fixture.expected[3] = NAN;
  fixture.set(3, 0x7E00);
  // Even tolerances of 1e9 cannot pass a NaN device value. The maximum stays 0 because a NaN error
  // is never larger.
  auto nan = fixture.verify(1e9F, 1e9F);
  ASSERT_FALSE(nan);
  EXPECT_EQ(
      nan.error().message(),
      "numerical comparison failed for 1/40 logical shard values (maximum absolute error 0): [(3, NaN, NaN, NaN)]");
  // A NaN reference alone, with a finite device value, does not fail.
  fixture.set(3, 0x3C00);
  EXPECT_TRUE(fixture.verify(0.0F, 0.0F));
}

TEST(LogicalOutput, CountsEveryFailureAndListsTheFirstSixteenInShardOrder) {
  OutputFixture fixture;
  // Each device value is 8 above its reference, which the tolerance of 1.0 used below does not
  // cover.
  for (std::size_t i = 0; i < 40; ++i) fixture.set(i, f32_to_half(fixture.expected[i] + 8.0F));
  auto failed = fixture.verify(1.0F, 0.0F);
  ASSERT_FALSE(failed);
  std::string const& message = failed.error().message();
  EXPECT_EQ(
      message.rfind("numerical comparison failed for 40/40 logical shard values (maximum absolute error 8): [(0, ", 0),
      0U)
      << message;
  // Shard 0 covers elements 0 to 19, so the kept failures are 0 to 15. Element 15 expects 15 % 7 *
  // 0.25 - 0.5 = -0.25.
  EXPECT_NE(message.find("(15, -0.25, 7.75, 8.0)]"), std::string::npos) << message;
  // The seventeenth failure counts toward 40/40 but is not listed.
  EXPECT_EQ(message.find("(16, "), std::string::npos);
}

// A [48, 10] F16 output in 48 one-row shards, one per tile, whose slices lie in the host output in
// reverse tile order; failures are spread over many shards.
struct ManyShardFixture {
  StoredTensor tensor{"output.0", {48, 10}, ValueId{3}, Precision::f16(), {}};
  std::vector<Binding> outputs;
  std::vector<float> expected;
  std::vector<std::uint8_t> host;

  ManyShardFixture() {
    Binding output;
    output.name = "output.0";
    for (std::uint16_t row = 0; row < 48; ++row) {
      tensor.shards.push_back(row_major_shard(row, 0x60000, row, row + 1, 0, 10));
      // Offsets of (47 - row) * 20 put the slices in the host buffer in reverse shard order.
      output.slices.push_back(RegionSlice{.tile = row, .address = 0x60000, .offset = (47U - row) * 20U, .size = 20});
    }
    outputs = {output};
    for (std::size_t i = 0; i < 480; ++i) {
      expected.push_back(static_cast<float>(i % 9) * 0.5F);
      // Failing elements are raised by 1 to 4. Each value stays a multiple of 0.5 no larger than
      // 8, which binary16 holds exactly.
      bool const failing = i % 13 == 5 || i % 31 == 0;
      std::uint16_t const half = f32_to_half(expected.back() + (failing ? static_cast<float>(i % 4 + 1) : 0.0F));
      host.push_back(static_cast<std::uint8_t>(half));
      host.push_back(static_cast<std::uint8_t>(half >> 8));
    }
    // Element i lies at (47 - row) * 20 + column * 2; the values above were written at 2 * i.
    std::vector<std::uint8_t> placed(host.size());
    for (std::size_t i = 0; i < 480; ++i) {
      std::size_t const at = (47 - i / 10) * 20 + (i % 10) * 2;
      placed[at] = host[2 * i];
      placed[at + 1] = host[2 * i + 1];
    }
    host = placed;
  }

  zelvor::Result<float> verify(float absolute = 0.0F) const {
    return verify_logical_f16_output(std::span<const Binding>(outputs), tensor, std::span<const std::uint8_t>(host),
                                     absolute, 0.0F, std::span<const float>(expected), row_major_elements,
                                     zelvor::WorkerPool::shared_default());
  }

  // Every element compared one after another in shard order into a single tally.
  zelvor::Result<float> verify_one_by_one(float absolute = 0.0F) const {
    // A fresh comparison over the same host bytes. Slice s was pushed for row s, so it is shard
    // s's slice.
    internal::OutputComparison comparison(expected, absolute, 0.0F, zelvor::WorkerPool::shared_default());
    internal::OutputComparison::Tally tally;
    for (std::size_t s = 0; s < tensor.shards.size(); ++s) {
      auto elements = row_major_elements(tensor, tensor.shards[s]);
      if (!elements) return std::unexpected(elements.error());
      for (diagnostic::ShardElement const& element : *elements) {
        ZELVOR_TRY(comparison.compare(tally, host, outputs[0].slices[s].offset + element.offset, element.index));
      }
    }
    comparison.add(tally);
    return comparison.finish();
  }
};

TEST(LogicalOutput, ShardsComparedSideBySideReportWhatOneByOneComparisonReports) {
  // 0 fails every raised element, 1.5 and 3.5 keep only larger raises, and 8 passes them all.
  for (float absolute : {0.0F, 1.5F, 3.5F, 8.0F}) {
    ManyShardFixture fixture;
    auto side_by_side = fixture.verify(absolute);
    auto one_by_one = fixture.verify_one_by_one(absolute);
    ASSERT_EQ(side_by_side.has_value(), one_by_one.has_value()) << absolute;
    if (side_by_side) {
      EXPECT_EQ(*side_by_side, *one_by_one) << absolute;
    } else {
      EXPECT_EQ(side_by_side.error().message(), one_by_one.error().message()) << absolute;
    }
  }
  // The first failure in shard order leads the list: element 0 (0 % 31) of shard 0.
  auto failed = ManyShardFixture().verify();
  ASSERT_FALSE(failed);
  // Element 5 fails because 5 % 13 == 5. It expects 5 % 9 * 0.5 = 2.5 and is raised by 5 % 4 + 1 =
  // 2 to 4.5.
  EXPECT_NE(failed.error().message().find("): [(0, 0.0, 1.0, 1.0), (5, 2.5, 4.5, 2.0), "), std::string::npos)
      << failed.error().message();

  // Of two shards with errors, the earlier one's error is reported.
  ManyShardFixture short_host;
  short_host.outputs[0].slices[40].offset = short_host.host.size();  // row 40 beyond the host output
  short_host.outputs[0].slices[3].tile = 60;                         // row 3 without a slice
  // Both faults are present, and the error expected is the one from the lower shard, 3, not 40.
  auto missing = short_host.verify();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "output binding slice is missing");
  short_host.outputs[0].slices[3].tile = 3;
  // Once shard 3's slice is restored, shard 40's offset past the host data is the only error left.
  auto exceeds = short_host.verify();
  ASSERT_FALSE(exceeds);
  EXPECT_EQ(exceeds.error().message(), "logical output exceeds host output");
}

TEST(LogicalOutput, ReadsEveryBinary16PatternAsItsValue) {
  // One [256, 256] shard holding every pattern once, expected at its own value: only the 2048
  // infinities and NaNs fail, and no finite pattern is off by anything.
  StoredTensor const tensor{
      "output.0", {256, 256}, ValueId{3}, Precision::f16(), {row_major_shard(0, 0, 0, 256, 0, 256)}};
  Binding output;
  output.name = "output.0";
  output.slices.push_back(RegionSlice{.tile = 0, .address = 0, .offset = 0, .size = 2 * 65536});
  std::vector<Binding> const outputs = {output};
  std::vector<float> expected;
  std::vector<std::uint8_t> host;
  // Word w is written at element w, so each finite pattern meets its own value with error 0.
  for (std::uint32_t word = 0; word < 65536; ++word) {
    expected.push_back(half_to_f32(static_cast<std::uint16_t>(word)));
    host.push_back(static_cast<std::uint8_t>(word));
    host.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  auto checked = verify_logical_f16_output(
      std::span<const Binding>(outputs), tensor, std::span<const std::uint8_t>(host), 0.0F, 0.0F,
      std::span<const float>(expected), row_major_elements, zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(checked);
  // The first non-finite pattern is 31744. Infinity against infinity gives a NaN error and fails
  // as a non-finite device value.
  EXPECT_EQ(checked.error().message().rfind(
                "numerical comparison failed for 2048/65536 logical shard values (maximum absolute error 0): "
                "[(31744, inf, inf, NaN), (31745, NaN, NaN, NaN), ",
                0),
            0U)
      << checked.error().message();
}

TEST(LogicalOutput, ReportsUncoveredElementsAndInconsistentMetadata) {
  OutputFixture uncovered;
  // The second shard now starts at row 3 (and still fits its slice): elements 20 to 29 are missing.
  uncovered.tensor.shards[1] = row_major_shard(7, 0x60000, 3, 4, 0, 10);
  uncovered.set(0, 0x7C00);  // a failure as well; coverage is reported first
  auto missing = uncovered.verify();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "output does not contain logical element 20");

  struct Case {
    const char* label;
    void (*change)(OutputFixture&);
    const char* error;
  };
  // Each case changes one thing in a fresh fixture. Precision and reference length are checked
  // before any shard, the popped slice is shard 0's tile-2 slice, and 95 host bytes cut off the
  // last element, which starts at byte 94.
  Case const cases[] = {
      {"f32 output", [](OutputFixture& f) { f.tensor.precision = Precision::f32(); },
       "logical output metadata is inconsistent with its reference"},
      {"short reference", [](OutputFixture& f) { f.expected.pop_back(); },
       "logical output metadata is inconsistent with its reference"},
      {"no slice", [](OutputFixture& f) { f.outputs[1].slices.pop_back(); }, "output binding slice is missing"},
      {"short host output", [](OutputFixture& f) { f.host.resize(8 + 87); }, "logical output exceeds host output"},
      {"no output binding", [](OutputFixture& f) { f.outputs.pop_back(); }, "package has no output.0 output binding"},
  };
  for (Case const& c : cases) {
    OutputFixture fixture;
    c.change(fixture);
    auto result = fixture.verify();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
  }
}

}  // namespace
}  // namespace brakkel
