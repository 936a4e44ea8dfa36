// Tests of the simulated device's node operations, requests, registers and mark acknowledgement.
#include "txu_sim/device.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "txu_sim/kernel_requests.hpp"

namespace txu_sim {
namespace {

// Requests take their record arguments as integer addresses.
std::uintptr_t address_of(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }

// Opens the default node "" and maps the window, because reads and writes assert that the window
// is mapped.
struct OpenDevice : ::testing::Test {
  OpenDevice() {
    EXPECT_EQ(device.open(""), 0);
    EXPECT_EQ(device.map_window(), 0);
  }
  Device device;
};

// Each failure is checked in turn: a request or map before open gives EBADF, an unknown name
// ENOENT, a second open EBUSY, and an unknown request code ENOTTY. All six calls are logged,
// failed ones included. Entry 3 is the successful open with error 0.
TEST(SimDevice, NodeNamesAndRequestsWithoutAnOpenNode) {
  Device device;
  EXPECT_EQ(device.request(request::attach, 0), EBADF);
  EXPECT_EQ(device.map_window(), EBADF);
  EXPECT_EQ(device.open("t64"), ENOENT);
  EXPECT_EQ(device.open("t1472"), 0);
  EXPECT_EQ(device.open(""), EBUSY);
  EXPECT_EQ(device.request(0xED99, 0), ENOTTY);
  const std::vector<Access> log = device.access_log();
  ASSERT_EQ(log.size(), 6U);
  EXPECT_EQ(log[0], (Access{.kind = Access::Kind::Request, .address = request::attach, .error = EBADF}));
  EXPECT_EQ(log[3], (Access{.kind = Access::Kind::Open}));
}

// A repeated id gives EBUSY and a zero length gives EINVAL. Detaching goes by id, and detaching
// the same id twice gives ENOENT. Close releases the remaining buffer, id 4.
TEST_F(OpenDevice, HostBuffersAreRegisteredByIdAndReleasedOnClose) {
  std::vector<std::uint8_t> memory(64);
  HostBufferRecord record{.id = 3, .length = 64, .address = address_of(memory.data())};
  EXPECT_EQ(device.request(request::attach_host_buffer, address_of(&record)), 0);
  EXPECT_EQ(device.request(request::attach_host_buffer, address_of(&record)), EBUSY);
  record.id = 4;
  record.length = 0;
  EXPECT_EQ(device.request(request::attach_host_buffer, address_of(&record)), EINVAL);
  record.length = 8;
  EXPECT_EQ(device.request(request::attach_host_buffer, address_of(&record)), 0);
  EXPECT_EQ(device.request(request::detach_host_buffer, 3), 0);
  EXPECT_EQ(device.request(request::detach_host_buffer, 3), ENOENT);
  device.inspect([](State& state) {
    ASSERT_EQ(state.kernel.host_buffers.size(), 1U);
    EXPECT_EQ(state.kernel.host_buffers.at(4).length, 8U);
  });
  device.close();
  device.inspect([](State& state) { EXPECT_TRUE(state.kernel.host_buffers.empty()); });
}

TEST_F(OpenDevice, IcuMailboxEchoesTheCommand) {
  std::uint8_t command[mailbox_bytes] = {0x0E, 0x02, 0x78, 0x40};
  std::uint8_t response[mailbox_bytes] = {};
  const MailboxRecord record{.request = address_of(command), .response = address_of(response)};
  ASSERT_EQ(device.request(request::icu_mailbox, address_of(&record)), 0);
  // The first four response bytes are read as a little-endian word.
  EXPECT_EQ(response[0] | response[1] << 8 | response[2] << 16 | response[3] << 24, 0x40780000);
  // With an injected response word of 0x12345678, response byte 2 holds 0x34.
  device.inspect([](State& state) { state.faults.icu_response_word = 0x12345678; });
  ASSERT_EQ(device.request(request::icu_mailbox, address_of(&record)), 0);
  EXPECT_EQ(response[2], 0x34);
  // A null record address gives EFAULT.
  EXPECT_EQ(device.request(request::icu_mailbox, 0), EFAULT);
}

// The stored 5 stays in the register file. Reads return the stuck 9, and the store of 6 is
// discarded.
TEST_F(OpenDevice, StuckRegistersIgnoreStores) {
  device.write(0x100, 5);
  EXPECT_EQ(device.read(0x100), 5U);
  device.inspect([](State& state) { state.faults.stuck_registers[0x100] = 9; });
  device.write(0x100, 6);
  EXPECT_EQ(device.read(0x100), 9U);
  EXPECT_EQ(device.peek(0x100), 5U);
}

TEST_F(OpenDevice, MarksAreAcknowledgedAsConfigured) {
  // The loader mark is acknowledged at the first read, which returns 0.
  device.write(loader_mark_register, 1);
  EXPECT_EQ(device.read(loader_mark_register), 0U);

  // With two reads before acknowledgement, the mark shows 7 twice and then 0.
  device.inspect([](State& state) { state.mark(exchange_mark_register)->reads_before_acknowledge = 2; });
  device.write(exchange_mark_register, 7);
  EXPECT_EQ(device.read(exchange_mark_register), 7U);
  EXPECT_EQ(device.read(exchange_mark_register), 7U);
  EXPECT_EQ(device.read(exchange_mark_register), 0U);

  // Without acknowledgement, the written value stays visible on every read.
  device.inspect([](State& state) { state.mark(exchange_mark_register)->acknowledges = false; });
  device.write(exchange_mark_register, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(device.read(exchange_mark_register), 3U);
}

}  // namespace
}  // namespace txu_sim
