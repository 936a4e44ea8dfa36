// The checkpoint service on a simulated device whose tile contexts the tests set by hand.
#include "brakkel/diagnostic/checkpoint_run.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/log.hpp"

namespace brakkel::diagnostic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using txu_codegen::package::DiagnosticCheckpoint;
using txu_codegen::package::DiagnosticShard;
using txu_codegen::package::DiagnosticTensor;

// Stop statuses the tests give a tile for breakpoint 0 and breakpoint 1. add_checkpoint alternates
// each checkpoint's breakpoint, so checkpoint 0 is stopped with pbrk0 and checkpoint 1 with pbrk1.
constexpr std::uint32_t pbrk0 = 0x20;
constexpr std::uint32_t pbrk1 = 0x30;
// Tile-1 address of the single shard of every stored test tensor; write_device and the F16 test
// put element words here.
constexpr std::uint32_t data = 0x70000;

// One simulator is shared by two users: the driver-level Device that service_checkpoint polls, and
// the inspect calls the tests use to set tile contexts and memory directly.
struct Simulated {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();
  txu_driver::Device device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));

  // Sets context 0 of a tile. The tests use state 2 for a stopped tile and state 1 for one still
  // running. The pc is the address where a serviced stop gets resume_word written, which
  // SkipsShardlessResultsAndResumesEveryTile reads back.
  void stop(std::uint32_t tile, std::uint32_t status, std::uint32_t state = 2) {
    sim->inspect([&](txu_sim::State& s) {
      auto& c = s.contexts(tile).contexts[0];
      c.state = state;
      c.pc = 0x4C100;
      c.status = status;
    });
  }
  void stop_all(std::uint32_t tiles, std::uint32_t status) {
    for (std::uint32_t t = 0; t < tiles; ++t) stop(t, status);
  }
  void store(std::uint32_t tile, std::uint32_t address, std::uint32_t value) {
    sim->inspect([&](txu_sim::State& s) { s.sram.tile(tile).write_u32(address, value); });
  }
  std::uint32_t word(std::uint32_t tile, std::uint32_t address) {
    std::uint32_t out = 0;
    sim->inspect([&](txu_sim::State& s) { out = s.sram.tile(tile).read_u32(address); });
    return out;
  }
};

// An application of `tiles` tile images, numbered 0 upward and otherwise empty.
txu_package::Application tiles_app(std::uint32_t tiles) {
  txu_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    txu_package::TileImage image;
    image.physical_tile = t;
    app.tiles.push_back(image);
  }
  return app;
}

// A tensor of `n` F32 elements on tile 1 at `data`, element i in word i; or without shards.
DiagnosticTensor f32_tensor(std::uint32_t value, std::uint32_t n, bool stored = true) {
  DiagnosticTensor tensor;
  tensor.value = {value};
  tensor.shape = txu_codegen::graph::TensorShape({n});
  tensor.precision = txu_codegen::mid::layout::Precision::f32();
  if (stored) {
    DiagnosticShard shard;
    shard.tile = 1;
    shard.address = data;
    tensor.shards = {shard};
  }
  return tensor;
}

// Places element i at byte i × element size from the shard start and ignores the shard. An F32
// element i is word i, and F16 elements 4 and 5 share word 2.
zelvor::Result<std::vector<ShardElement>> linear_elements(const DiagnosticTensor& tensor, const DiagnosticShard&) {
  std::vector<ShardElement> out;
  std::size_t const element = tensor.precision.element_size();
  for (std::size_t i = 0; i < tensor.shape.elements(); ++i) out.push_back({i, static_cast<std::uint32_t>(i * element)});
  return out;
}

// state refers to app, checkpoints and values, so those members are declared before it. A Fixture
// must not be copied or moved, or state would point at the old members.
struct Fixture {
  Simulated s;
  txu_package::Application app = tiles_app(2);
  std::vector<DiagnosticCheckpoint> checkpoints;
  ValueMap values;
  CheckpointRunState state{
      .application = app, .checkpoints = checkpoints, .values = values, .shard_elements = linear_elements};

  // One checkpoint per tensor list, host values all `host`, device words written from `device`.
  void add_checkpoint(std::vector<DiagnosticTensor> tensors, std::uint32_t operation) {
    for (auto const& tensor : tensors) {
      // Every host reference element starts as 1.0; tests change single elements afterwards
      // through values.
      values[tensor.value] = HostTensor{tensor.shape, std::vector<float>(tensor.shape.elements(), 1.0F)};
    }
    // Breakpoints alternate 0, 1, 0, ... by checkpoint index, matched by pbrk0 and pbrk1 in the
    // tests.
    auto const breakpoint = static_cast<std::uint8_t>(checkpoints.size() % 2);
    checkpoints.push_back(DiagnosticCheckpoint{std::move(tensors), {operation}, breakpoint});
    // Reassigned after each push_back, since growing the vector can move its storage and leave the
    // old span dangling.
    state.checkpoints = checkpoints;
  }
  void write_device(std::span<const float> device) {
    // Stores each float's bit pattern as one word, the layout linear_elements gives F32.
    for (std::size_t i = 0; i < device.size(); ++i) s.store(1, data + 4 * i, std::bit_cast<std::uint32_t>(device[i]));
  }
  std::string service_error() {
    auto result = service_checkpoint(s.device, state);
    // Collapses the result to "ok" or the error text so tests can compare whole messages.
    return result ? "ok" : result.error().message();
  }
};

TEST(SampleIndices, SpreadEvenlyFromFirstToLast) {
  // Index i is floor(i × 999 / 255). For i = 1, 2 and 3 that gives 3.9, 7.8 and 11.75, floored to
  // 3, 7 and 11; i = 255 gives 999.
  auto const indices = sample_indices(1000, 256);
  ASSERT_EQ(indices.size(), 256u);
  EXPECT_THAT(std::vector(indices.begin(), indices.begin() + 4), ElementsAre(0, 3, 7, 11));
  EXPECT_EQ(indices.back(), 999u);
  EXPECT_TRUE(std::ranges::is_sorted(indices));
  EXPECT_THAT(sample_indices(1000, 1), ElementsAre(0));
  EXPECT_THAT(sample_indices(5, 2), ElementsAre(0, 4));
}

TEST(CheckpointService, ComparesWithinTheBoundsOfThirtyTwoBitFloats) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  struct Case {
    float device;
    bool passes;
  };
  // The host reference is 1.0, with the fixture's default atol and rtol of 0.03. So 1.06 and 0.94,
  // equally far from 1.0 on paper, must land on opposite sides of the bound as 32-bit floats. NaN
  // and both infinities must fail.
  for (Case const c : {Case{0.95F, true}, Case{1.05F, true}, Case{1.06F, true}, Case{0.9F, false}, Case{1.1F, false},
                       Case{0.94F, false}, Case{nan, false}, Case{inf, false}, Case{-inf, false}}) {
    Fixture f;
    f.add_checkpoint({f32_tensor(7, 1)}, 4);
    float const device[] = {c.device};
    f.write_device(device);
    f.s.stop_all(2, pbrk0);
    ::testing::internal::CaptureStdout();
    std::string const error = f.service_error();
    std::string const out = ::testing::internal::GetCapturedStdout();
    if (c.passes) {
      EXPECT_EQ(error, "ok") << c.device;
      EXPECT_THAT(out, HasSubstr("checkpoint=0 operation=4 tensors=1 samples=1 maximumAbsoluteError=0.0"));
    } else {
      EXPECT_THAT(error, HasSubstr("operator 4 value 7 numerical comparison failed: [(0, 1.0, ")) << c.device;
      // A failing checkpoint prints no result line.
      EXPECT_EQ(out, "");
    }
  }
}

TEST(CheckpointService, ListsTheFirstSixteenMismatches) {
  Fixture f;
  f.add_checkpoint({f32_tensor(3, 20)}, 9);
  // All twenty elements are wrong and all fall within the default sample_limit of 256, yet only
  // the first sixteen appear in the message. The fourth field is the absolute error: 1.0 for 2.0
  // against 1.0, and NaN for a NaN device value.
  std::vector<float> device(20, 2.0F);
  device[0] = std::numeric_limits<float>::quiet_NaN();
  f.write_device(device);
  f.s.stop_all(2, pbrk0);
  std::string expected = "operator 9 value 3 numerical comparison failed: [(0, 1.0, NaN, NaN)";
  for (int i = 1; i < 16; ++i) expected += fmt::format(", ({}, 1.0, 2.0, 1.0)", i);
  EXPECT_EQ(f.service_error(), expected + "]");
}

TEST(CheckpointService, SkipsShardlessResultsAndResumesEveryTile) {
  Fixture f;
  f.add_checkpoint({f32_tensor(5, 4, false)}, 2);
  f.s.stop_all(2, pbrk0);
  zelvor::log::Capture capture("warn");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "checkpoint=0 operation=2 tensors=1 samples=0 maximumAbsoluteError=0.000000\n");
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "operator result has no materialized canonical storage; skipping readback");
  EXPECT_EQ(events[0].field("operation"), "2");
  EXPECT_EQ(events[0].field("value"), "5");
  EXPECT_EQ(f.s.word(0, 0x4C100), resume_word);
  EXPECT_EQ(f.s.word(1, 0x4C100), resume_word);
  EXPECT_TRUE(f.state.release_pending);
  EXPECT_EQ(f.state.completed, 1u);
}

TEST(CheckpointService, SamplesOnlyTheLimitAndCachesWords) {
  Fixture f;
  DiagnosticTensor tensor = f32_tensor(1, 10);
  tensor.precision = txu_codegen::mid::layout::Precision::f16();
  f.add_checkpoint({tensor}, 0);
  // Only element 9 differs: host 0.5 against device 1.0.
  f.values[tensor.value].values[9] = 0.5F;
  for (std::uint32_t w = 0; w < 5; ++w) f.s.store(1, data + 4 * w, 0x3C003C00);  // 1.0, 1.0
  f.state.sample_limit = 3;                                                      // elements 0, 4, 9
  f.s.stop_all(2, pbrk0);
  // sample_indices(10, 3) picks 0, floor(9 / 2) = 4 and 9. Element 9 is checked and fails with
  // absolute error 0.5.
  EXPECT_EQ(f.service_error(), "operator 0 value 1 numerical comparison failed: [(9, 0.5, 1.0, 0.5)]");
  f.state.sample_limit = 0;  // element 0 alone
  ::testing::internal::CaptureStdout();
  // The failed call left completed at 0 and the tiles stopped, so the same checkpoint is serviced
  // again, now with a single sample that matches.
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("samples=1 "));
}

TEST(CheckpointService, WaitsForEveryTileAndRefusesWrongStops) {
  Fixture f;
  f.add_checkpoint({}, 6);
  f.s.stop(0, pbrk0);
  f.s.stop(1, 0, 1);  // still running
  // With one tile not yet stopped, the poll step returns ok and services nothing.
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_EQ(f.state.completed, 0u);
  f.s.stop(1, 0x80);
  // A stop whose status is not a breakpoint is reported with the tile, the operation expected next
  // and the raw status.
  EXPECT_EQ(f.service_error(), "tile 1 stopped at operator 6 with TEXCPT_INVALID_ADDR (status 0x80)");

  Fixture extra;
  extra.s.stop_all(2, pbrk0);
  // Tiles stopped when no checkpoint is left to expect is an error naming the device checkpoint
  // index.
  EXPECT_EQ(extra.service_error(), "unexpected extra device checkpoint 0");
  Fixture none;
  none.app.tiles.clear();
  EXPECT_EQ(none.service_error(), "diagnostic application has no tiles");
}

TEST(CheckpointService, ServicesConsecutiveStopsOnceEachWithoutSeeingTheTilesRun) {
  Fixture f;
  f.add_checkpoint({}, 1);
  f.add_checkpoint({}, 2);
  f.s.stop_all(2, pbrk0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_EQ(f.service_error(), "ok");  // still at the stop just serviced
  EXPECT_EQ(f.state.completed, 1u);
  f.s.stop_all(2, pbrk1);  // the next stop, never seen running in between
  // The tiles never showed a running state between the two stops, yet the change from pbrk0 to
  // pbrk1 lets this second checkpoint be serviced, once.
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_EQ(f.service_error(), "ok");
  EXPECT_EQ(f.state.completed, 2u);
  f.s.stop_all(2, pbrk0);
  // A stop after both checkpoints is reported with index 2, the number already completed.
  EXPECT_EQ(f.service_error(), "unexpected extra device checkpoint 2");
  // Exactly one line per serviced checkpoint: the repeated polls at an already serviced stop
  // printed nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "checkpoint=0 operation=1 tensors=0 samples=0 maximumAbsoluteError=0.000000\n"
            "checkpoint=1 operation=2 tensors=0 samples=0 maximumAbsoluteError=0.000000\n");
}

}  // namespace
}  // namespace brakkel::diagnostic
