/*
 * Tests the benchmark helpers on hand-built bindings and host output bytes, plus one
 * run_gemm_benchmark case on a simulated device. Small builders lay out per-tile u32 samples, or
 * binary16 words, little-endian at the offsets the binding lookup derives, so each case fixes
 * exactly what benchmark_cycles and gemm_benchmark_error read. The profile-file test writes into a
 * fresh temporary folder. It then forces a failing write in a capped child and checks that the old
 * file survives and no temporary file remains.
 */
#include "brakkel/benchmarks.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "brakkel/half.hpp"
#include "brakkel/testing/capped_write.hpp"
#include "brakkel/testing/idle_package.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"

namespace brakkel {
namespace {

// A binding of `count` 4-byte slices, one per tile.
txu_package::Binding per_tile_binding(std::string name, std::size_t count) {
  txu_package::Binding binding;
  binding.name = std::move(name);
  binding.element_type = "u32";
  for (std::size_t i = 0; i < count; ++i) {
    // Slice offsets are relative to the binding, so tile i's word sits at byte 4 x i.
    binding.slices.push_back({.tile = static_cast<std::uint32_t>(i), .address = 0, .offset = 4 * i, .size = 4});
  }
  return binding;
}

// Writes the value little-endian at byte at; the vector must already hold at + 4 bytes.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// The output bindings and the host bytes they index, kept together.
struct Profile {
  std::vector<txu_package::Binding> outputs;
  std::vector<std::uint8_t> host;
};

Profile profile(const std::vector<std::uint32_t>& start, const std::vector<std::uint32_t>& end) {
  Profile p;
  p.outputs.push_back(per_tile_binding("profile.start-cycle", start.size()));
  p.outputs.push_back(per_tile_binding("profile.end-cycle", end.size()));
  // The host output is the start binding followed by the end binding, matching the running offset
  // that output_binding adds for earlier bindings. End sample i therefore sits at 4 x
  // (start.size() + i).
  p.host.resize(4 * (start.size() + end.size()));
  for (std::size_t i = 0; i < start.size(); ++i) put_u32(p.host, 4 * i, start[i]);
  for (std::size_t i = 0; i < end.size(); ++i) put_u32(p.host, 4 * (start.size() + i), end[i]);
  return p;
}

TEST(BenchmarkCycles, IntervalsWrapAndMustBeNonzero) {
  // Tile 0 gives 150 - 100 = 50. Tile 1 wraps: 0x10 - 0xFFFFFFF0 = 0x20, so the pair is (50, 32).
  Profile const wrapped = profile({100, 0xFFFFFFF0}, {150, 0x10});
  auto interval = benchmark_cycles(wrapped.outputs, wrapped.host, 2);
  ASSERT_TRUE(interval.has_value()) << interval.error().message();
  EXPECT_EQ(*interval, (CycleInterval{50, 0x20}));

  // Equal samples give a zero interval on every tile, and having no tiles at all hits the same
  // error.
  Profile const zero = profile({7, 9}, {7, 9});
  EXPECT_EQ(benchmark_cycles(zero.outputs, zero.host, 2).error().message(), "benchmark cycle interval is zero");
  Profile const none = profile({}, {});
  EXPECT_EQ(benchmark_cycles(none.outputs, none.host, 0).error().message(), "benchmark cycle interval is zero");

  // One start fewer than the tile count is caught by the count check, and the message names all
  // three numbers.
  Profile const short_start = profile(std::vector<std::uint32_t>(1471, 0), std::vector<std::uint32_t>(1472, 1));
  EXPECT_EQ(benchmark_cycles(short_start.outputs, short_start.host, 1472).error().message(),
            "benchmark profile bindings have 1471 start and 1472 end samples for 1472 tiles");
}

TEST(ExpectedProjectionValue, IsTheBinary16RoundingOfTheReciprocal) {
  float const value = expected_projection_value(1152);
  // 1/1152 is not exact in binary16, so the value differs from 1. 1/64 is a power of two and gives
  // exactly 1.
  EXPECT_EQ(value, 1152.0F * half_to_f32(f32_to_half(1.0F / 1152.0F)));
  EXPECT_NE(value, 1.0F);
  EXPECT_EQ(expected_projection_value(64), 1.0F);
}

// "output.0" of `words` binary16 words.
Profile gemm_output(const std::vector<std::uint16_t>& words) {
  Profile p;
  txu_package::Binding output;
  output.name = "output.0";
  output.element_type = "f16";
  // One slice covers all the words, so the binding's host size is twice the word count.
  output.slices.push_back({.tile = 0, .address = 0, .offset = 0, .size = 2 * words.size()});
  p.outputs.push_back(output);
  for (std::uint16_t word : words) {
    p.host.push_back(static_cast<std::uint8_t>(word));
    p.host.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  return p;
}

TEST(GemmBenchmarkCheck, DefaultBoundAndNonFiniteWords) {
  float const expected = 64 * 0.25F;  // the default inner dimension: bound 16 * 0.002 + 0.01 = 0.042
  std::uint16_t const exact = f32_to_half(16.0F);
  std::uint16_t const near = f32_to_half(16.015625F);  // one binary16 step above 16
  std::uint16_t const far = f32_to_half(16.0625F);
  Profile const good = gemm_output({exact, near, exact});
  auto error = gemm_benchmark_error(good.outputs, good.host, expected);
  ASSERT_TRUE(error.has_value()) << error.error().message();
  // Only the near word differs, by one binary16 step of 0.015625, which is under the 0.042 bound.
  EXPECT_EQ(*error, 0.015625F);

  struct Case {
    std::vector<std::uint16_t> words;
    std::string message;
  };
  // The far word misses by 0.0625. The NaN and inf cases show that a non-finite word, first or
  // second, is reported by its own error.
  for (const Case& c : {
           Case{{exact, far}, "benchmark numerical output differs from 16: maximum absolute error 0.0625"},
           Case{{0x7E00, exact}, "benchmark numerical output differs from 16: maximum absolute error NaN"},
           Case{{exact, 0x7C00}, "benchmark numerical output differs from 16: maximum absolute error inf"},
           Case{{0x7E00, 0x7E00}, "benchmark numerical output differs from 16: maximum absolute error NaN"},
       }) {
    Profile const bad = gemm_output(c.words);
    auto failed = gemm_benchmark_error(bad.outputs, bad.host, expected);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
  // Three host bytes cannot hold the four-byte binding, so the bounds check fails before any word
  // is read.
  Profile truncated = gemm_output({exact, exact});
  truncated.host.resize(3);
  EXPECT_EQ(gemm_benchmark_error(truncated.outputs, truncated.host, expected).error().message(),
            "benchmark graph output exceeds host output");
}

// A damaged reused package whose slices claim a terabyte fails before the image is allocated.
TEST(GemmBenchmark, RefusesImagesBeyondTheirHostCall) {
  // The runtime needs a device to be opened, but each case fails before the device is used.
  auto runtime = txu_runtime::Runtime::open_with(
      "sim:", txu_sim_io::make_device_io(std::make_shared<txu_sim::Device>()), testing::sim_configuration());
  ASSERT_TRUE(runtime.has_value()) << zelvor::Error::from(runtime.error()).message();
  auto f16_binding = [](std::string name, std::uint64_t size) {
    txu_package::Binding binding;
    binding.name = std::move(name);
    binding.element_type = "f16";
    binding.slices.push_back({.tile = 0, .address = 0x60000, .offset = 0, .size = size});
    return binding;
  };
  auto call = [](std::string name, std::uint64_t length) {
    txu_package::HostCall c;
    c.name = std::move(name);
    c.inputs.push_back({.page = 0, .page_offset = 0, .buffer_offset = 0, .length = length});
    return c;
  };
  std::uint64_t const terabyte = std::uint64_t{1} << 40;
  struct Case {
    std::uint64_t left;
    std::uint64_t right;
    std::string message;
  };
  // Each case makes one operand a terabyte while both host calls carry only 64 bytes; the message
  // names the oversized binding and its call.
  for (const Case& c : {Case{terabyte, 64, "binding left exceeds the input of host call run"},
                        Case{64, terabyte, "binding right exceeds the input of host call initialize"}}) {
    txu_package::Application app;
    app.inputs.push_back(f16_binding("left", c.left));
    app.weights.push_back(f16_binding("right", c.right));
    app.host_exchange.calls = {call("initialize", 64), call("run", 64)};
    // Arguments are one tile, a 64 x 64 x 64 shape, a 1.5 GHz clock, a one-second timeout, no
    // profile path and profiling off.
    auto failed = run_gemm_benchmark(*runtime, app, 1, 64, 64, 64, 1500000000, 1, std::nullopt, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

// A profiled application of one tile with one step whose label has `label_bytes` bytes, and the
// run's output bytes holding that step's two counter readings.
struct ProfiledRun {
  txu_package::Application application;
  // Eight bytes, matching the single 8-byte slice of "profile.cycles".
  std::vector<std::uint8_t> output{1, 0, 0, 0, 9, 0, 0, 0};
};

ProfiledRun profiled_run(std::size_t label_bytes) {
  ProfiledRun run;
  txu_package::ProfileStep step;
  step.kind = txu_package::ProfileStepKind::Work;
  // The label's length sets the size of the profile file, so a large label can exceed a write
  // limit.
  step.label = std::string(label_bytes, 'x');
  run.application.profile_tiles = {txu_package::TileProfilePlan{.tile = 0, .steps = {step}}};
  run.application.outputs = {txu_package::Binding{
      .name = "profile.cycles",
      .element_type = "u32",
      .shape = {},
      .slices = {txu_package::RegionSlice{.tile = 0, .address = 0x586E0, .offset = 0, .size = 8}}}};
  return run;
}

TEST(ProfileFile, AWriteCutShortKeepsTheOldProfile) {
  // mkdtemp replaces the XXXXXX in place, so the string becomes the path of the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "benchmarks_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const folder = pattern;
  std::filesystem::path const path = folder / "cycles.profile";
  ProfiledRun const small = profiled_run(8);
  // The small write creates the profile that the failing write must leave intact.
  ASSERT_TRUE(write_profile(small.application, small.output, 1'000'000, path).has_value());
  std::string const old = testing::file_bytes(path);
  ASSERT_FALSE(old.empty());

  ProfiledRun const large = profiled_run(std::size_t{2} << 20);  // more than the child may write
  // The large write runs in a child under a write cap, so it fails partway through the file.
  int const status = testing::write_in_capped_child(
      [&] { return write_profile(large.application, large.output, 1'000'000, path).has_value(); });
  EXPECT_EQ(status, 1);  // the write failed
  EXPECT_TRUE(testing::file_bytes(path) == old) << "the old profile was changed";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary file left
  std::filesystem::remove_all(folder);

  // Creating a file in a folder that does not exist is an I/O failure, so the message names the
  // path and keeps the cause.
  auto missing = write_profile(small.application, small.output, 1'000'000, "/nonexistent-folder/cycles.profile");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "create /nonexistent-folder/cycles.profile");
  ASSERT_NE(missing.error().cause(), nullptr);
}

}  // namespace
}  // namespace brakkel
