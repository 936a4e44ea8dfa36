// Tests of opening, bring-up, register access, host buffers, errors and signal blocking.
#include "txu_driver/device.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_driver/testing/simulated_device.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/log.hpp"

namespace txu_driver {
namespace {

using ::testing::ElementsAre;
using testing::open_simulated_device;
using Kind = txu_sim::Access::Kind;

// Reduces an access log to its kinds, so a test can compare the order of operations without their
// addresses or values.
std::vector<Kind> kinds(const std::vector<txu_sim::Access>& log) {
  std::vector<Kind> result;
  for (const auto& access : log) result.push_back(access.kind);
  return result;
}

// Opens through the simulated device and expects a failure. If the open succeeds anyway, the
// EXPECT records that and an empty message comes back, which then fails the caller's comparison.
std::string open_error(std::string_view path, const std::shared_ptr<txu_sim::Device>& sim) {
  auto device = Device::open_with(path, txu_sim_io::make_device_io(sim));
  EXPECT_FALSE(device.has_value());
  return device ? std::string() : device.error().message();
}

// Opening yields four accesses, the last two being requests with argument 0. Moving the Device
// issues nothing. Only the end of scope releases the window and then the node, and it does so
// once.
TEST(DeviceOpen, AttachesTheSimulatedDeviceAndReleasesWindowThenNode) {
  auto sim = std::make_shared<txu_sim::Device>();
  {
    auto device = Device::open_with("sim:", txu_sim_io::make_device_io(sim));
    ASSERT_TRUE(device.has_value()) << device.error().message();
    sim->inspect([](txu_sim::State& state) {
      EXPECT_TRUE(state.kernel.attached);
      EXPECT_TRUE(state.kernel.id_set);
    });
    auto log = sim->access_log();
    // The four accesses are the open, the map and two requests, as the failure cases below also
    // show.
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[2], (txu_sim::Access{.kind = Kind::Request, .address = 0xC008ED0A, .value = 0}));
    EXPECT_EQ(log[3], (txu_sim::Access{.kind = Kind::Request, .address = 0xC008ED0E, .value = 0}));
    sim->clear_access_log();
    // The log is cleared first, so an empty log afterwards shows that the move itself touches the
    // device not at all.
    Device moved = std::move(*device);
    EXPECT_TRUE(sim->access_log().empty());
  }
  // Both `moved` and the moved-from `*device` are destroyed here, yet only one Unmap and one Close
  // appear, so the moved-from object releases nothing.
  EXPECT_THAT(kinds(sim->access_log()), ElementsAre(Kind::Unmap, Kind::Close));
}

// Each case injects one fault and lists what was released. A failed map closes the node without an
// unmap. A failed request unmaps the window before closing the node.
TEST(DeviceOpen, FailuresReleaseWhatWasTaken) {
  struct Case {
    std::string name;
    void (*fault)(txu_sim::Faults&);
    std::string message;
    std::vector<Kind> log;
  };
  const std::vector<Case> cases = {
      {"map",
       [](txu_sim::Faults& f) { f.map_error = ENOMEM; },
       "map configuration BAR: Cannot allocate memory (os error 12)",
       {Kind::Open, Kind::Map, Kind::Close}},
      {"attach",
       [](txu_sim::Faults& f) { f.failing_requests[0xC008ED0A] = EIO; },
       "attach TXU: Input/output error (os error 5)",
       {Kind::Open, Kind::Map, Kind::Request, Kind::Unmap, Kind::Close}},
      {"id",
       [](txu_sim::Faults& f) { f.failing_requests[0xC008ED0E] = EPERM; },
       "set TXU ID: Operation not permitted (os error 1)",
       {Kind::Open, Kind::Map, Kind::Request, Kind::Request, Kind::Unmap, Kind::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = std::make_shared<txu_sim::Device>();
    // The fault goes into the simulated state before the open, so it is in effect for the first
    // access.
    sim->inspect([&](txu_sim::State& state) { c.fault(state.faults); });
    EXPECT_EQ(open_error("sim:", sim), c.message);
    EXPECT_EQ(kinds(sim->access_log()), c.log);
  }
}

TEST(DeviceOpen, PathWithZeroByteOpensNothing) {
  auto sim = std::make_shared<txu_sim::Device>();
  // The explicit length 10 keeps the bytes after the NUL at index 4, so the path reaches the
  // driver whole. It is refused before any access, as the empty log confirms.
  EXPECT_EQ(open_error(std::string_view("sim:\0t1472", 10), sim), "invalid device data: NUL in path");
  EXPECT_TRUE(sim->access_log().empty());
}

// Goes through the real Linux implementation. The chain holds two entries: the Io message and, as
// its cause, the bare system error text.
TEST(DeviceOpenLinux, MissingNodeNamesTheOperationAndTheSystemError) {
  auto device = Device::open("/nonexistent-txu-node/txu0");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "open TXU device: No such file or directory (os error 2)");
  EXPECT_THAT(
      zelvor::Error::from(device.error()).chain(),
      ElementsAre("open TXU device: No such file or directory (os error 2)", "No such file or directory (os error 2)"));
}

TEST(DeviceOpenLinux, NodeThatCannotBeMapped) {
  // /dev/null opens, but mapping it fails with ENODEV, so the failure is reported at the map step.
  auto device = Device::open("/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "map configuration BAR: No such device (os error 19)");
}

// A regular file of window size maps like a device node but refuses the attach request.
TEST(DeviceOpenLinux, NodeThatRefusesTheAttachRequest) {
  // mkstemp replaces the XXXXXX in place. The file is sized to the full register window so the map
  // succeeds, and it is unlinked once the open attempt is over.
  char path[] = "/tmp/txu-driver-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, register_window_bytes), 0);
  close(fd);
  auto device = Device::open(path);
  unlink(path);
  ASSERT_FALSE(device.has_value());
  // The request on a regular file fails with ENOTTY, so the error is reported at the attach step.
  EXPECT_EQ(device.error().message(), "attach TXU: Inappropriate ioctl for device (os error 25)");
}

// Bring-up issues exactly six requests in this order. The simulated kernel state records one ICU
// reset, monitoring and error accumulation switched on, and one reset notification.
TEST(DeviceInitialize, IssuesTheBringUpRequestsInOrder) {
  auto s = open_simulated_device();
  ASSERT_TRUE(s.device.initialize().has_value());
  EXPECT_THAT(s.requests(), ElementsAre(0xED22U, 0xC008ED1FU, 0xED23U, 0xED24U, 0x4004ED2DU, 0x4008ED2FU));
  s.sim->inspect([](txu_sim::State& state) {
    EXPECT_EQ(state.kernel.icu_resets, 1U);
    EXPECT_TRUE(state.kernel.monitoring);
    EXPECT_TRUE(state.kernel.accumulating_errors);
    EXPECT_EQ(state.kernel.reset_notifications, 1U);
    // The request reads an 8-byte argument.
    EXPECT_EQ(state.kernel.secondary_id, std::optional<std::uint64_t>(0));
  });
}

TEST(DeviceLifecycle, EventsAndIntegerArguments) {
  // Captures events at trace level. Every one of them must still be Info with target txu_driver,
  // and the first two carry the device path as a field.
  zelvor::log::Capture capture("trace");
  auto sim = std::make_shared<txu_sim::Device>();
  auto device = Device::open_with("sim:t1472", txu_sim_io::make_device_io(sim));
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE(device->initialize().has_value());
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.level, zelvor::log::Level::Info) << event.message;
    EXPECT_EQ(event.target, "txu_driver") << event.message;
    messages.push_back(event.message);
    if (event.message == "opening TXU device" || event.message == "TXU device attached") {
      EXPECT_EQ(event.field("path"), "sim:t1472");
    }
  }
  EXPECT_THAT(messages, ElementsAre("opening TXU device", "TXU device attached", "initializing TXU device",
                                    "TXU device initialized"));
  // Requests that take the integer 0 get exactly that.
  for (const auto& access : sim->access_log()) {
    if (access.kind != Kind::Request) continue;
    // Every request except these two must carry the argument 0; the two excluded ones are not
    // checked here.
    const bool takes_zero = access.address != 0xC008ED1F && access.address != 0x4008ED2F;
    if (takes_zero) {
      EXPECT_EQ(access.value, 0U) << std::hex << access.address;
    }
  }
}

// Each case shows that the first failure stops bring-up. Both bad ICU response words are rejected
// right after the second request, so no further request follows. A failure of the first request
// leaves only that request, and a failure of the last one leaves all six.
TEST(DeviceInitialize, FirstFailureEndsTheBringUp) {
  struct Case {
    std::string name;
    void (*fault)(txu_sim::Faults&);
    std::string message;
    std::vector<std::uint32_t> requests;
  };
  const std::vector<Case> cases = {
      {"ICU answers another command",
       [](txu_sim::Faults& f) { f.icu_response_word = 0x40790000; },
       "invalid device data: unexpected ICU reset response",
       {0xED22, 0xC008ED1F}},
      {"ICU echo in the lower half",
       [](txu_sim::Faults& f) { f.icu_response_word = 0x00004078; },
       "invalid device data: unexpected ICU reset response",
       {0xED22, 0xC008ED1F}},
      {"stop monitoring",
       [](txu_sim::Faults& f) { f.failing_requests[0xED22] = EIO; },
       "stop monitoring: Input/output error (os error 5)",
       {0xED22}},
      {"accumulate errors",
       [](txu_sim::Faults& f) { f.failing_requests[0xED24] = EINVAL; },
       "accumulate errors: Invalid argument (os error 22)",
       {0xED22, 0xC008ED1F, 0xED23, 0xED24}},
      {"secondary id",
       [](txu_sim::Faults& f) { f.failing_requests[0x4008ED2F] = EFAULT; },
       "set secondary TXU ID: Bad address (os error 14)",
       {0xED22, 0xC008ED1F, 0xED23, 0xED24, 0x4004ED2D, 0x4008ED2F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_simulated_device();
    s.sim->inspect([&](txu_sim::State& state) { c.fault(state.faults); });
    auto result = s.device.initialize();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(s.requests(), c.requests);
  }
}

// The valid offsets run from 0 to 0x7FFFC, the last aligned word of the 0x80000-byte window. Those
// refused are 0x80000 at the end, 0x1002 (not a multiple of 4), 0xFFFFFFFC far outside the window,
// and 0x7FFFE, which is misaligned and straddles the end. The message gives the offset in
// lowercase hex, and the empty log shows that no refused offset reaches the device.
TEST(DeviceRegisters, OffsetsAreCheckedBeforeAnyAccess) {
  auto s = open_simulated_device();
  ASSERT_TRUE(s.device.write_config(0x7FFFC, 0xDEADBEEF).has_value());
  EXPECT_EQ(s.device.read_config(0x7FFFC), 0xDEADBEEFU);
  ASSERT_TRUE(s.device.write_config(0, 7).has_value());
  EXPECT_EQ(s.device.read_config(0), 7U);
  s.sim->clear_access_log();
  for (const auto& [offset, text] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0x80000, "80000"}, {0x1002, "1002"}, {0xFFFFFFFC, "fffffffc"}, {0x7FFFE, "7fffe"}}) {
    const std::string message = "invalid device data: configuration offset 0x" + text;
    EXPECT_EQ(s.device.write_config(offset, 1).error().message(), message);
    EXPECT_EQ(s.device.read_config(offset).error().message(), message);
  }
  EXPECT_TRUE(s.sim->access_log().empty());
}

// The simulated kernel records the region's length and its exact address under id 7.
TEST(DeviceAttachBuffer, RegistersTheRegionUnderItsId) {
  auto s = open_simulated_device();
  std::vector<std::uint8_t> buffer(4096);
  ASSERT_TRUE(s.device.attach_buffer(7, buffer).has_value());
  s.sim->inspect([&](txu_sim::State& state) {
    ASSERT_TRUE(state.kernel.host_buffers.contains(7));
    const txu_sim::HostBuffer& attached = state.kernel.host_buffers.at(7);
    EXPECT_EQ(attached.length, 4096U);
    EXPECT_EQ(attached.address, reinterpret_cast<std::uint64_t>(buffer.data()));
  });
  // The simulated kernel driver refuses a second buffer under the same id.
  EXPECT_EQ(s.device.attach_buffer(7, buffer).error().message(),
            "attach host buffer: Device or resource busy (os error 16)");
}

// An empty region and a 2^32-byte length are both refused before any request is issued. 2^32 − 1,
// the largest length that fits 32 bits, is accepted and recorded as 0xFFFFFFFF.
TEST(DeviceAttachBuffer, RefusesEmptyAndOversizedRegionsWithoutARequest) {
  auto s = open_simulated_device();
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(s.device.attach_buffer(1, empty).error().message(), "invalid device data: empty host buffer");
  // 4 GiB of reserved, inaccessible address space: the length alone is refused.
  constexpr std::size_t four_gib = std::size_t{1} << 32;
  // The PROT_NONE, MAP_NORESERVE reservation gives a 4 GiB span without committing memory; its
  // bytes are never touched.
  void* reserved = mmap(nullptr, four_gib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  std::span<std::uint8_t> huge(static_cast<std::uint8_t*>(reserved), four_gib);
  EXPECT_EQ(s.device.attach_buffer(1, huge).error().message(), "invalid device data: host buffer too large");
  EXPECT_EQ(s.requests().size(), 0U);
  // The largest 32-bit length reaches the kernel driver.
  ASSERT_TRUE(s.device.attach_buffer(1, huge.first(four_gib - 1)).has_value());
  s.sim->inspect([](txu_sim::State& state) { EXPECT_EQ(state.kernel.host_buffers.at(1).length, 0xFFFFFFFFU); });
  munmap(reserved, four_gib);
}

// Timeout has no cause. Package and Elf each chain their own message after the driver's prefixed
// one.
TEST(DriverError, DisplaysAndCauses) {
  EXPECT_EQ(DriverError(DriverError::Invalid{"x"}).message(), "invalid device data: x");
  EXPECT_EQ(DriverError(DriverError::Timeout{"y"}).message(), "device timeout: y");
  EXPECT_FALSE(DriverError(DriverError::Timeout{"y"}).source().has_value());
  const DriverError package = DriverError::Package{txu_package::PackageError::Invalid{"unknown tile 3"}};
  EXPECT_EQ(package.message(), "package error: invalid package: unknown tile 3");
  EXPECT_THAT(zelvor::Error::from(package).chain(),
              ElementsAre("package error: invalid package: unknown tile 3", "invalid package: unknown tile 3"));
  const DriverError elf = DriverError::Elf{zelvor::Error("truncated header")};
  EXPECT_EQ(elf.message(), "ELF error: truncated header");
  EXPECT_THAT(zelvor::Error::from(elf).chain(), ElementsAre("ELF error: truncated header", "truncated header"));
}

TEST(BlockDeviceInterruptSignals, BlocksEverySignalOfTheCallingThread) {
  // Blocks on a fresh thread so the test's own thread keeps its signal mask. Passing a null set to
  // pthread_sigmask only reads the current mask, which is then sampled, including a realtime
  // signal.
  std::thread worker([] {
    ASSERT_TRUE(block_device_interrupt_signals().has_value());
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGRTMIN}) EXPECT_EQ(sigismember(&mask, signal), 1) << signal;
  });
  worker.join();
}

}  // namespace
}  // namespace txu_driver
