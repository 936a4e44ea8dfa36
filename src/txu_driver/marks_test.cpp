// Tests of writing marks and of the mark wait over the simulated device.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_driver/device.hpp"
#include "txu_driver/testing/simulated_device.hpp"
#include "zelvor/log.hpp"

namespace txu_driver {
namespace {

using namespace std::chrono_literals;
using testing::open_simulated_device;
using testing::SimulatedDevice;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The device never acknowledges marks written to `reg`.
void keep_marks(SimulatedDevice& s, std::uint32_t reg, std::uint32_t reads_before_acknowledge = 0) {
  // A count of 0 keeps the mark forever; a count of n lets the register clear after n reads that
  // still show the mark.
  s.sim->inspect([&](txu_sim::State& state) {
    state.mark(reg)->acknowledges = reads_before_acknowledge != 0;
    state.mark(reg)->reads_before_acknowledge = reads_before_acknowledge;
  });
}

TEST(SetMark, StoresMarksIntoTheLoaderRegister) {
  auto s = open_simulated_device();
  // A refused mark produces no write.
  EXPECT_EQ(s.device.set_mark(0x10000).error().message(), "invalid device data: HSP mark out of range");
  EXPECT_TRUE(s.writes().empty());
  ASSERT_TRUE(s.device.set_mark(0xFFFF).has_value());
  EXPECT_EQ(s.writes(), (Writes{{0x302C, 0xFFFF}}));
  EXPECT_TRUE(s.reads().empty());
}

TEST(WriteSyncMark, ChecksTheMarkThenTheRegister) {
  // The mark is checked before the register, so 0x3034 with mark 0x10000 reports the range, not
  // the register.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> refused = {
      {0x3034, 1, "0x3034 is not an HSP synchronization control register"},
      {0x3034, 0x10000, "HSP mark out of range"},
      {0x3030, 0x10000, "HSP mark out of range"},
      {0x2000, 0, "0x2000 is not an HSP synchronization control register"},
  };
  auto s = open_simulated_device();
  for (const auto& [reg, mark, text] : refused) {
    EXPECT_EQ(s.device.write_sync_mark(reg, mark).error().message(), "invalid device data: " + text);
  }
  EXPECT_TRUE(s.writes().empty());
  // Keeping marks on 0x3030 lets the stored 7 stay readable, while 0x302C is acknowledged and
  // reads 0.
  keep_marks(s, 0x3030);
  ASSERT_TRUE(s.device.write_sync_mark(0x3030, 7).has_value());
  ASSERT_TRUE(s.device.write_sync_mark(0x302C, 1).has_value());
  EXPECT_EQ(s.writes(), (Writes{{0x3030, 7}, {0x302C, 1}}));
  EXPECT_EQ(s.sim->peek(0x3030), 7U);
  EXPECT_EQ(s.sim->peek(0x302C), 0U) << "the simulated device acknowledges at once by default";
}

TEST(WaitMark, MatchingFirstReadNeitherSleepsNorPolls) {
  auto s = open_simulated_device();
  zelvor::log::Capture capture("trace");
  int polls = 0;
  auto poll = [&](const Device&) -> DriverResult<> {
    ++polls;
    return {};
  };
  // The register starts at 0, so the first read matches and the callback never runs.
  ASSERT_TRUE(s.device.wait_mark_with(0x3030, 0, 10s, poll).has_value());
  EXPECT_EQ(s.reads(), std::vector<std::uint32_t>{0x3030});
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(s.clock->sleeps(), 0U);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].message, "waiting for HSP mark");
  EXPECT_EQ(events[0].level, zelvor::log::Level::Trace);
  EXPECT_EQ(events[0].field("register"), "0x3030");
  EXPECT_EQ(events[0].field("expected"), "0");
  // The 10-second limit is logged as 10000 milliseconds.
  EXPECT_EQ(events[0].field("timeout_ms"), "10000");
  EXPECT_EQ(events[1].message, "observed HSP mark");
  EXPECT_EQ(events[1].field("observed"), "0");
}

TEST(WaitMark, UpperBitsAreIgnored) {
  auto s = open_simulated_device();
  s.sim->inspect([](txu_sim::State& state) { state.faults.stuck_registers[0x302C] = 0xABCD0005; });
  // 0xABCD0005 matches 5 even with a zero limit, since the comparison comes before the deadline
  // check.
  EXPECT_TRUE(s.device.wait_mark(0x302C, 5, 0s).has_value());
}

TEST(WaitMark, PollsEveryReadUntilTheDeviceAcknowledges) {
  auto s = open_simulated_device();
  // Three reads see 9 before the fourth sees 0: three callbacks and three 100 µs sleeps, 300 µs in
  // all.
  keep_marks(s, 0x302C, 3);
  ASSERT_TRUE(s.device.set_mark(9).has_value());
  s.sim->clear_access_log();
  int polls = 0;
  ASSERT_TRUE(s.device
                  .wait_mark_with(0x302C, 0, 10s,
                                  [&](const Device&) -> DriverResult<> {
                                    ++polls;
                                    return {};
                                  })
                  .has_value());
  EXPECT_EQ(s.reads().size(), 4U);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(s.clock->sleeps(), 3U);
  EXPECT_EQ(s.clock->now(), 300us);
}

TEST(WaitMark, TimesOutAfterTheLimitWithTheLastObservedValue) {
  auto s = open_simulated_device();
  keep_marks(s, 0x3030);
  ASSERT_TRUE(s.device.write_sync_mark(0x3030, 1).has_value());
  s.sim->clear_access_log();
  // Each poll lets the device move the register on, so the message must show the last read.
  std::uint32_t polls = 0;
  // Each callback writes a value from 1 to 1000, never 0. The final read saw the value from
  // callback 100000, which is 100000 % 1000 + 1 = 1. The message must show that value, not the one
  // callback 100001 wrote afterwards.
  auto result = s.device.wait_mark_with(0x3030, 0, 10s, [&](const Device& device) -> DriverResult<> {
    ++polls;
    return device.write_config(0x3030, polls % 1000 + 1);
  });
  ASSERT_FALSE(result.has_value());
  // Reads happen at 0, 100 µs, …, 10 s: 100001 reads, each followed by a callback, with a sleep
  // between consecutive rounds.
  EXPECT_EQ(s.reads().size(), 100001U) << "reads at 0, 100 us, ..., 10 s";
  EXPECT_EQ(polls, 100001U);
  EXPECT_EQ(s.clock->sleeps(), 100000U);
  EXPECT_EQ(result.error().message(),
            fmt::format("device timeout: HSP register 0x3030: expected 0, observed {}", (polls - 1) % 1000 + 1));
  EXPECT_TRUE(std::holds_alternative<DriverError::Timeout>(result.error().variant));
}

TEST(WaitMark, FailingCallbackEndsTheWaitAfterOneRead) {
  auto s = open_simulated_device();
  keep_marks(s, 0x3030);
  ASSERT_TRUE(s.device.write_sync_mark(0x3030, 1).has_value());
  s.sim->clear_access_log();
  int polls = 0;
  auto result = s.device.wait_mark_with(0x3030, 0, 10s, [&](const Device&) -> DriverResult<> {
    ++polls;
    return std::unexpected(DriverError::Io{.operation = "checkpoint", .os_error = 5});
  });
  ASSERT_FALSE(result.has_value());
  // The callback's error is returned unchanged rather than turned into a timeout.
  EXPECT_EQ(result.error().message(), "checkpoint: Input/output error (os error 5)");
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(s.reads().size(), 1U);
  EXPECT_EQ(s.clock->sleeps(), 0U);
}

TEST(WaitMark, ZeroLimitReadsOnce) {
  auto s = open_simulated_device();
  // With the default acknowledgement the register already reads 0, so even a zero limit succeeds.
  ASSERT_TRUE(s.device.wait_mark(0x302C, 0, 0s).has_value());
  keep_marks(s, 0x302C);
  ASSERT_TRUE(s.device.set_mark(2).has_value());
  s.sim->clear_access_log();
  int polls = 0;
  auto result = s.device.wait_mark_with(0x302C, 0, 0s, [&](const Device&) -> DriverResult<> {
    ++polls;
    return {};
  });
  ASSERT_FALSE(result.has_value());
  // A zero limit still runs one read and one callback before the deadline check fails.
  EXPECT_EQ(result.error().message(), "device timeout: HSP register 0x302c: expected 0, observed 2");
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(s.reads().size(), 1U);
  EXPECT_EQ(s.clock->sleeps(), 0U);
}

TEST(WaitMark, RegisterIsCheckedBeforeEveryRead) {
  auto s = open_simulated_device();
  int polls = 0;
  auto poll = [&](const Device&) -> DriverResult<> {
    ++polls;
    return {};
  };
  // 0x80000 is out of range and 0x3032 is unaligned; read_config refuses both before any access or
  // callback.
  EXPECT_EQ(s.device.wait_mark_with(0x80000, 0, 10s, poll).error().message(),
            "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(s.device.wait_mark_with(0x3032, 0, 10s, poll).error().message(),
            "invalid device data: configuration offset 0x3032");
  EXPECT_EQ(polls, 0);
  EXPECT_TRUE(s.sim->access_log().empty());
}

// A limit far beyond the clock's range saturates the deadline instead of wrapping it into the
// past.
TEST(WaitMark, HugeLimitDoesNotOverflowTheDeadline) {
  auto s = open_simulated_device();
  // The clock starts 1 ms below the maximum. Two unacknowledged reads add 200 µs, still below it,
  // and the saturated deadline is never reached.
  s.device.set_clock(std::make_shared<ManualClock>(std::chrono::nanoseconds::max() - 1ms));
  keep_marks(s, 0x302C, 2);
  ASSERT_TRUE(s.device.set_mark(1).has_value());
  EXPECT_TRUE(s.device.wait_mark(0x302C, 0, std::chrono::nanoseconds::max()).has_value());

  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max() - 5ns, 10ns), std::chrono::nanoseconds::max());
  EXPECT_EQ(deadline_after(100ns, std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
  // A negative limit yields the start time itself.
  EXPECT_EQ(deadline_after(100ns, -5ns), 100ns);
  EXPECT_EQ(deadline_after(100ns, 10s), 100ns + 10s);
}

TEST(WaitMark, SystemClockTimesOut) {
  auto s = open_simulated_device();
  // The real clock must wait at least the 2 ms limit before timing out.
  s.device.set_clock(system_clock());
  keep_marks(s, 0x3030);
  ASSERT_TRUE(s.device.write_sync_mark(0x3030, 4).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto result = s.device.wait_mark(0x3030, 0, 2ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  EXPECT_EQ(result.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 4");
}

}  // namespace
}  // namespace txu_driver
