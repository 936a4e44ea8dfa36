// Replay runs on the simulated device: a rescheduled snapshot phase read back word by word, a
// tile filter the phase does not touch, and a package that never reaches its readback trap.
#include "brakkel/exchange_replay.hpp"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The package-build test helpers, pointed at this test's SDK tree and device sources.
#define ZELVOR_SDK_ROOT BRAKKEL_SDK_ROOT
#define ZELVOR_DEVICE_DIR BRAKKEL_DEVICE_DIR
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/tile_program_package.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;
namespace package_testing = txu_codegen::package::testing;

// SetUp skips the test when the SDK is missing and aims the arguments at the simulated device
// "sim:". The package path contains the process id, so runs that happen at the same time write
// different files. TearDown deletes the file.
class ExchangeReplayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!package_testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    package_testing::TemporaryKernelCache::use();
    arguments.configuration = std::filesystem::path(BRAKKEL_DEVICE_DIR) / "sim.txucfg";
    arguments.sdk = BRAKKEL_SDK_ROOT;
    arguments.device = "sim:";
    arguments.package = std::filesystem::temp_directory_path() / fmt::format("replay-test-{}.txuexe", ::getpid());
    // Passed as `samples` to the readback service. The 60-second timeout goes to
    // diagnose_completion.
    arguments.exchange_replay_samples = 8192;
    arguments.timeout_seconds = 60;
  }
  void TearDown() override { std::filesystem::remove(arguments.package); }

  static std::filesystem::path bootloader() {
    return std::filesystem::path(BRAKKEL_SDK_ROOT) / "bin" / "txu" / "tile_bootloader_cc_txu21.elf";
  }
  static std::filesystem::path runtime_source() {
    return std::filesystem::path(BRAKKEL_DEVICE_DIR) / "static_runtime.S";
  }

  // Tile 0 multicasts four words to tiles 1 and 2; tile 3 sends two words to tile 0.
  static txu_codegen::exchange::ExchangeScheduleSnapshot snapshot() {
    using txu_codegen::exchange::ExchangeScheduleTransfer;
    // The snapshot has one phase with two transfers on a 64-tile snapshot. Tiles 0, 1, 2 and 3 are
    // the four active tiles in the expected stderr line.
    txu_codegen::exchange::ExchangeScheduleSnapshot s;
    s.tile_count = 64;
    s.phases.resize(1);
    s.phases[0].transfers = {
        ExchangeScheduleTransfer{
            .source = 0, .source_addresses = {0x70000}, .destinations = {{1, 0x71000}, {2, 0x71000}}, .words = 4},
        ExchangeScheduleTransfer{
            .source = 3, .source_addresses = {0x72000}, .destinations = {{0, 0x73000}}, .words = 2}};
    return s;
  }

  Arguments arguments;
};

// Builds phase 0 from transfer 0 with no limit. Stderr is captured across both the build and the
// run, and the two "exchangeReplay" lines are searched for in that captured text.
TEST_F(ExchangeReplayRun, ReplaysARescheduledPhaseAndReadsEveryTouchedWordBack) {
  ::testing::internal::CaptureStderr();
  auto replay =
      exchange_stress::build_schedule_phase_replay(snapshot(), 0, 0, std::nullopt, package_testing::sdk_toolchain(),
                                                   runtime_source(), zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(replay) << replay.error().message();
  ::testing::internal::CaptureStdout();
  auto ran = execute_exchange_replay(arguments, *replay, bootloader());
  std::string const out = ::testing::internal::GetCapturedStdout();
  std::string const err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_THAT(err, HasSubstr("exchangeReplay phase=0 transfers=2 activeTiles=4 "));
  // The figure 16 equals the words the phase touches: 4 source words on tile 0, 4 on each of tiles
  // 1 and 2, then 2 source words on tile 3 and 2 on tile 0.
  EXPECT_THAT(err, HasSubstr("exchangeReplay phase=0 sampledWords=16\n"));
  EXPECT_THAT(
      out, HasSubstr(fmt::format("package={} exchangeReplayPhase=0 hardwareTest=PASS\n", arguments.package.string())));

  // A limit keeps the first transfer only.
  ::testing::internal::CaptureStderr();
  auto first = exchange_stress::build_schedule_phase_replay(snapshot(), 0, 0, 1, package_testing::sdk_toolchain(),
                                                            runtime_source(), zelvor::WorkerPool::shared_default());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->expected.size(), 3u);
}

TEST_F(ExchangeReplayRun, FailsOnAnUntouchedFilterTileWithTheDeviceReport) {
  ::testing::internal::CaptureStderr();
  // A first transfer of 1 leaves only the transfer from tile 3 to tile 0. The filter on tile 1
  // then selects a tile the phase never touches.
  auto replay =
      exchange_stress::build_schedule_phase_replay(snapshot(), 0, 1, std::nullopt, package_testing::sdk_toolchain(),
                                                   runtime_source(), zelvor::WorkerPool::shared_default());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replay) << replay.error().message();
  arguments.exchange_replay_tiles = {1};
  // Collects error-level events. The run must log exactly one, the "exchange replay failed" event
  // with its error and device fields.
  zelvor::log::Capture capture("error");
  auto ran = execute_exchange_replay(arguments, *replay, bootloader());
  ASSERT_FALSE(ran);
  // The message may sit on the error itself or on its cause, so both are joined before the search.
  EXPECT_THAT(ran.error().message() + (ran.error().cause() ? ran.error().cause()->message() : ""),
              HasSubstr("exchange replay phase 0 has no touched words on logical tile 1"));
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "exchange replay failed");
  EXPECT_THAT(events[0].field("error"), HasSubstr("no touched words on logical tile 1"));
  EXPECT_THAT(events[0].field("device"), HasSubstr("counts="));
}

TEST_F(ExchangeReplayRun, FailsWhenTheTilesNeverStopAtTheTrap) {
  // Builds one empty program for each of the 1472 tiles, with no exchange and no data. The poll
  // step therefore never sets `done`, and the run reports that it ended without reaching the trap.
  std::vector<txu_codegen::TileProgram> programs(1472);
  for (std::size_t t = 0; t < programs.size(); ++t) programs[t].tile = static_cast<std::uint16_t>(t);
  auto application = txu_codegen::package::build_tile_program_package(
      programs, {}, {}, package_testing::sdk_toolchain(), runtime_source());
  ASSERT_TRUE(application) << application.error().message();
  exchange_stress::PhaseReplayPackage replay;
  replay.application = std::move(*application);
  auto ran = execute_exchange_replay(arguments, replay, bootloader());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "exchange replay completed without reaching its readback trap");
}

}  // namespace
}  // namespace brakkel
