/*
 * Checks run_watched_stress on a simulated device, and the exchange-stress road up to its static
 * dump. The package helper makes four active tiles whose context 0 is set to a chosen state at pc
 * 0x5C000, inside the one row, of case 0. slow_run_call sleeps 300 ms and returns empty output,
 * which passes validation because the package has no expected spans.
 */
#include "brakkel/exchange_stress_road.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/command_line.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Simulated {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();
  txu_driver::Device device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
};

// Four active tiles with one transfer 1 -> [2] in the row of case 0.
exchange_stress::StressPackage package(const Simulated& s, std::uint32_t state) {
  exchange_stress::StressPackage p;
  p.active_tiles = 4;
  auto const topology = txu_exchange::Topology::t1472();
  for (std::uint16_t t = 0; t < 4; ++t) {
    std::uint32_t const physical = topology.physical_ids()[t];
    // Each tile image gets the physical id of logical tile t, the same mapping through which the
    // contexts are set.
    p.application.tiles.push_back(txu_package::TileImage{.physical_tile = physical,
                                                         .entry_address = 0x4C000,
                                                         .reserved = 0,
                                                         .runtime_state_base = 0x58000,
                                                         .segments = {}});
    s.sim->inspect([&](txu_sim::State& st) {
      auto& c = st.contexts(physical).contexts[0];
      c.state = state;
      c.pc = 0x5C000;
    });
  }
  p.rows = {{.case_index = 0, .programs = {{1, {0x43A00000}}}, .start = 0x5C000, .end = 0x5C004}};
  p.transfers = {{.destinations = {2},
                  .destination_addresses = {0x60000},
                  .timing = {},
                  .case_index = 0,
                  .source_address = 0x65000,
                  .words = 1,
                  .requested_offset = 0,
                  .encoded_offset = 0,
                  .source = 1}};
  return p;
}

auto slow_run_call() {
  return []() -> zelvor::Result<std::vector<std::uint8_t>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<std::uint8_t>{};
  };
}

TEST(StressWatchdog, ReportsLiveStateWhenTheRunOverstaysAndTheErrorCarriesTheContext) {
  Simulated s;
  auto const p = package(s, 1);  // never completes
  testing::internal::CaptureStderr();
  // With a one-second timeout and tiles that never complete, the completion wait outlasts the
  // watchdog, which prints the live state before the run fails.
  auto result = run_watched_stress(s.device, p, 1, slow_run_call());
  std::string const err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(err, StartsWith("exchange watchdog: logical=0 physical="));
  EXPECT_THAT(err, HasSubstr("logical=1 physical="));
  // The tiles are running, so their status and pc are not read.
  EXPECT_THAT(err, HasSubstr("status=None pc=None"));
  EXPECT_THAT(result.error().message(), StartsWith("random exchange failure; stoppedRows=[(0, "));
  ASSERT_NE(result.error().cause(), nullptr);
  // The completion error sits as the cause under the failure context.
  EXPECT_THAT(result.error().cause()->message(), StartsWith("supervisors did not complete"));
}

TEST(StressWatchdog, SilentWhenTheRunCompletesAndWithAnEnormousTimeout) {
  Simulated s;
  auto const p = package(s, 0);
  // UINT64_MAX exceeds the century cutoff, so the watchdog waits without a deadline and still
  // returns on the send.
  for (std::uint64_t timeout : {std::uint64_t{5}, UINT64_MAX}) {
    testing::internal::CaptureStderr();
    auto result = run_watched_stress(s.device, p, timeout, slow_run_call());
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("exchange watchdog")));
  }
}

TEST(StressWatchdog, RunCallFailureGetsTheFailureContext) {
  Simulated s;
  auto const p = package(s, 0);
  auto result = run_watched_stress(s.device, p, 5, []() -> zelvor::Result<std::vector<std::uint8_t>> {
    return std::unexpected(zelvor::Error("host call failed"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("random exchange failure; stoppedRows="));
  // A run-call error skips the completion check and validation but still gets the failure context
  // on top.
  EXPECT_EQ(result.error().cause()->message(), "host call failed");
}

TEST(StressRoad, StaticDiagnosticOfCaseZeroComesBeforeThePackageIsWritten) {
  // The process id keeps concurrent test processes from sharing the folder; the missing subfolder
  // is never created beforehand.
  auto const folder = std::filesystem::temp_directory_path() / ("brakkel-stress-road-" + std::to_string(::getpid()));
  std::vector<std::string> const words{"brakkel",
                                       "--configuration",
                                       BRAKKEL_DEVICE_DIR "/sim.txucfg",
                                       "--sdk",
                                       BRAKKEL_SDK_ROOT,
                                       "--device",
                                       "sim:",
                                       "--package",
                                       (folder / "missing" / "p.txupkg").string(),
                                       "--workload",
                                       "exchange-stress",
                                       "--tiles",
                                       "8",
                                       "--exchange-cases",
                                       "2",
                                       "--exchange-diagnostics"};
  auto arguments = parse_command_line(words);
  ASSERT_TRUE(arguments.has_value());
  auto settings = derive_run_settings(*arguments);
  ASSERT_TRUE(settings.has_value());
  testing::internal::CaptureStderr();
  // The road fails, yet the case 0 dump must already be on standard error and no package folder
  // may have been made.
  auto result = run_exchange_stress(*arguments, *settings);
  std::string const err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(err, HasSubstr("\nexchangeCase=0 row=0x5c000..0x5c"));
  EXPECT_THAT(err, HasSubstr("\ntransfers:\nsource="));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

}  // namespace
}  // namespace brakkel
