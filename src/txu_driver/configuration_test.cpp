// Tests of the configuration replay over the simulated device.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_driver/device.hpp"
#include "txu_driver/testing/simulated_device.hpp"
#include "zelvor/log.hpp"

namespace txu_driver {
namespace {

using ::testing::ElementsAre;
using testing::open_simulated_device;
using ::testing::Pair;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Values are appended little-endian, matching how replay loads them.
void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The header count is always records.size(), so every image built here is consistent unless a test
// edits it.
std::vector<std::uint8_t> image(const Writes& records) {
  std::vector<std::uint8_t> bytes{'T', 'X', 'U', 'C', 'F', 'G', '1', 0};
  append_u32(bytes, static_cast<std::uint32_t>(records.size()));
  for (const auto& [offset, value] : records) {
    append_u32(bytes, offset);
    append_u32(bytes, value);
  }
  return bytes;
}

// Only the first matching event is checked. "no event" is returned when none was logged, so the
// comparison fails with a readable value.
std::string skipped_writes(const zelvor::log::Capture& capture) {
  for (const auto& event : capture.events()) {
    if (event.message == "discarded captured HSP protocol writes") {
      EXPECT_EQ(event.level, zelvor::log::Level::Debug);
      EXPECT_EQ(event.target, "txu_driver");
      return event.field("skipped_host_sync_writes");
    }
  }
  return "no event";
}

// With no records, the only accesses are the closing mark handshake: 0 is written to 0x302C and
// read back, then the same for 0x3030. There is no control read, because that read follows only
// record writes.
TEST(ReplayConfiguration, EmptyImageOnlyClearsTheMarkRegisters) {
  auto s = open_simulated_device();
  zelvor::log::Capture capture("debug");
  ASSERT_TRUE(s.device.replay_configuration(image({})).has_value());
  EXPECT_EQ(s.writes(), (Writes{{0x302C, 0}, {0x3030, 0}}));
  EXPECT_THAT(s.reads(), ElementsAre(0x302CU, 0x3030U));
  EXPECT_EQ(skipped_writes(capture), "0");
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "replaying device configuration");
  EXPECT_EQ(events.front().field("register_writes"), "0");
}

// Each malformed image must be refused with an empty access log, that is, before any register is
// read or written.
TEST(ReplayConfiguration, RejectsMalformedImagesBeforeTouchingTheDevice) {
  std::vector<std::uint8_t> short_image = image({});
  short_image.pop_back();
  std::vector<std::uint8_t> no_terminator = image({});
  no_terminator[7] = '!';
  std::vector<std::uint8_t> other_magic = image({});
  other_magic[0] = 'X';
  std::vector<std::uint8_t> two_records = image({{0x100, 1}, {0x104, 2}});
  // Two records announce 12 + 16 = 28 bytes; this image is one byte shorter.
  std::vector<std::uint8_t> one_short(two_records.begin(), two_records.end() - 1);
  std::vector<std::uint8_t> one_over = two_records;
  one_over.push_back(0);
  std::vector<std::uint8_t> huge_count = image({});
  // A count of 0xFFFFFFFF announces 12 + 8 * 0xFFFFFFFF bytes. That is computed in 64 bits without
  // overflow, and it differs from 12, so the size check refuses the image.
  huge_count[8] = huge_count[9] = huge_count[10] = huge_count[11] = 0xFF;

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "bad configuration image"},
      {short_image, "bad configuration image"},
      {no_terminator, "bad configuration image"},
      {other_magic, "bad configuration image"},
      {one_short, "bad configuration image size"},
      {one_over, "bad configuration image size"},
      {huge_count, "bad configuration image size"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes.size());
    auto s = open_simulated_device();
    auto result = s.device.replay_configuration(bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid device data: " + text);
    EXPECT_TRUE(s.sim->access_log().empty());
  }
}

// Mark records at 0x302C and 0x3030 are skipped wherever they appear. Every record written is
// followed by one read of 0x2000, and the repeated offset 0x100 keeps its last value, 3.
TEST(ReplayConfiguration, WritesRecordsInOrderAndSkipsMarkRecords) {
  auto s = open_simulated_device();
  zelvor::log::Capture capture("debug");
  ASSERT_TRUE(
      s.device.replay_configuration(image({{0x100, 1}, {0x302C, 0x1234}, {0x7FFFC, 2}, {0x3030, 0}, {0x100, 3}}))
          .has_value());
  // The three written records come in image order, followed by the two mark clears.
  EXPECT_EQ(s.writes(), (Writes{{0x100, 1}, {0x7FFFC, 2}, {0x100, 3}, {0x302C, 0}, {0x3030, 0}}));
  EXPECT_THAT(s.reads(), ElementsAre(0x2000U, 0x2000U, 0x2000U, 0x302CU, 0x3030U));
  EXPECT_EQ(s.sim->peek(0x100), 3U);
  EXPECT_EQ(s.sim->peek(0x7FFFC), 2U);
  EXPECT_EQ(skipped_writes(capture), "2");
}

// 0x80000 lies at the end of the accepted offsets and 0x1002 is not a multiple of four. Replay
// stops at that record, so 0x200 and the final mark clears are never written.
TEST(ReplayConfiguration, BadOffsetStopsAfterTheEarlierRecords) {
  for (const auto& [offset, text] :
       std::vector<std::pair<std::uint32_t, std::string>>{{0x80000, "80000"}, {0x1002, "1002"}}) {
    auto s = open_simulated_device();
    auto result = s.device.replay_configuration(image({{0x7FFFC, 9}, {0x3030, 1}, {offset, 1}, {0x200, 4}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid device data: configuration offset 0x" + text);
    // Only the first record reached the device; the 0x3030 record before the bad offset was
    // skipped.
    EXPECT_EQ(s.writes(), (Writes{{0x7FFFC, 9}}));
  }
}

TEST(ReplayConfiguration, MarkRegisterThatDoesNotClear) {
  auto s = open_simulated_device();
  // The stuck value makes 0x302C read back 5, so replay fails at the first mark and never writes
  // 0x3030.
  s.sim->inspect([](txu_sim::State& state) { state.faults.stuck_registers[0x302C] = 5; });
  auto result = s.device.replay_configuration(image({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid device data: HSP register 0x302c did not clear: observed 5");
  EXPECT_EQ(s.writes(), (Writes{{0x302C, 0}}));

  // Only the low 16 bits hold the mark.
  auto t = open_simulated_device();
  // After masking, 0xFFFF0000 reads as 0 and passes, while 0x00010007 reads as 7 and is reported.
  t.sim->inspect([](txu_sim::State& state) {
    state.faults.stuck_registers[0x302C] = 0xFFFF0000;
    state.faults.stuck_registers[0x3030] = 0x00010007;
  });
  result = t.device.replay_configuration(image({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid device data: HSP register 0x3030 did not clear: observed 7");
}

// The capture is replayed after a full initialize. Its two mark records are skipped, and the spot
// checks cover 0x2000 and eight registers at 1024-byte steps in each of two ranges.
TEST(ReplayConfiguration, ShippedSimulatorConfigurationReplays) {
  std::ifstream file(ZELVOR_SOURCE_DIR "/device/sim.txucfg", std::ios::binary);
  ASSERT_TRUE(file) << "device/sim.txucfg";
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto s = open_simulated_device();
  zelvor::log::Capture capture("debug");
  ASSERT_TRUE(s.device.initialize().has_value());
  ASSERT_TRUE(s.device.replay_configuration(bytes).has_value());
  EXPECT_EQ(skipped_writes(capture), "2");
  EXPECT_EQ(s.device.read_config(0x2000), 0x401U);
  for (std::uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(s.device.read_config(0x5404 + 1024 * k), 2U);
    EXPECT_EQ(s.device.read_config(0x1B804 + 1024 * k), 0x0020820AU);
  }
  // Both marks read 0 afterwards, even though the capture contained mark writes.
  EXPECT_EQ(s.device.read_config(0x302C), 0U);
  EXPECT_EQ(s.device.read_config(0x3030), 0U);
}

}  // namespace
}  // namespace txu_driver
