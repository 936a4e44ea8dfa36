// Tests of the runtime facade over the simulated device.
#include "txu_runtime/runtime.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"

namespace txu_runtime {
namespace {

using Kind = txu_sim::Access::Kind;

// The seven-byte tag followed by five zero bytes: an image that open accepts in the tests below.
const std::vector<std::uint8_t> empty_configuration = {'T', 'X', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};

// An executable with a single 1024-byte program header filled with 0x11 at 0x4C000, passed to the
// loader as the bootloader.
std::vector<std::uint8_t> bootloader() {
  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  writer.add_program_header({.virtual_address = 0x4C000, .data = std::vector<std::uint8_t>(1024, 0x11)});
  return writer.finish().value();
}

// 64 tiles with physical numbers 0 to 63, each entering at 0x4C010 with one 4-byte segment there,
// plus one required 4096-byte host page and the given configuration writes.
txu_package::Application application(std::vector<txu_package::DeviceConfigWrite> writes) {
  txu_package::Application result;
  for (std::uint32_t t = 0; t < 64; ++t) {
    result.tiles.push_back({.physical_tile = t,
                            .entry_address = 0x4C010,
                            .runtime_state_base = 0x58000,
                            .segments = {{.address = 0x4C010, .memory_size = 4, .data = {1, 2, 3, 4}}}});
  }
  result.host_exchange.pages = {{.id = 0, .size = 4096}};
  result.host_exchange.required_pages = {0};
  result.device_config_writes = std::move(writes);
  return result;
}

// The simulator is shared with the device I/O, so the test can still inspect its state and access
// log after the runtime has taken the I/O.
struct Simulated {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();

  RuntimeResult<Runtime> open(const std::vector<std::uint8_t>& configuration) {
    return Runtime::open_with("sim:", txu_sim_io::make_device_io(sim), configuration);
  }
  // The access log reduced to its writes, as address and value pairs in log order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> writes() const {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
    for (const txu_sim::Access& access : sim->access_log()) {
      if (access.kind == Kind::Write) result.emplace_back(access.address, access.value);
    }
    return result;
  }
};

TEST(Runtime, FailedReplayClosesTheDeviceAgain) {
  Simulated s;
  std::vector<std::uint8_t> bad = empty_configuration;
  // Changes the first byte after the tag so that replay rejects the image; open therefore fails
  // after the device was already opened.
  bad[7] = 1;
  auto runtime = s.open(bad);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "driver error: invalid device data: bad configuration image");
  EXPECT_EQ(zelvor::Error::from(runtime.error()).chain(),
            (std::vector<std::string>{"driver error: invalid device data: bad configuration image",
                                      "invalid device data: bad configuration image"}));
  const std::vector<txu_sim::Access> log = s.sim->access_log();
  ASSERT_GE(log.size(), 2U);
  // The last two accesses are an unmap and then a close, so the failed configure released the
  // device.
  EXPECT_EQ(log[log.size() - 2].kind, Kind::Unmap);
  EXPECT_EQ(log.back().kind, Kind::Close);
  EXPECT_FALSE(s.sim->inspect([](txu_sim::State& state) { return state.kernel.open; }));
}

TEST(Runtime, LoadAppliesTheConfigurationWritesInOrderAfterLoading) {
  for (const bool with_writes : {false, true}) {
    Simulated s;
    auto runtime = s.open(empty_configuration);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    std::vector<txu_package::DeviceConfigWrite> writes;
    if (with_writes) writes = {{.address = 0x1004, .value = 6}, {.address = 0x1000, .value = 5}};
    // Seeds register 0x2000 with 0x77 before the log is cleared; the loader's last write restores
    // this value, which marks where loading ended in the write log.
    s.sim->inspect([](txu_sim::State& state) { state.registers[0x2000 / 4] = 0x77; });
    s.sim->clear_access_log();
    ASSERT_TRUE(runtime->load(application(writes), bootloader(), 0).has_value());
    EXPECT_EQ(s.sim->inspect([](txu_sim::State& state) { return state.loader.final_mark; }), 1U);
    const auto log = s.writes();
    if (with_writes) {
      // The last three writes are the restore, then the package writes in their given order,
      // 0x1004 before 0x1000.
      EXPECT_EQ(std::vector(log.end() - 3, log.end()),
                (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0x2000, 0x77}, {0x1004, 6}, {0x1000, 5}}));
    } else {
      EXPECT_EQ(log.back(), (std::pair<std::uint32_t, std::uint64_t>{0x2000, 0x77})) << "the loader's last restore";
    }
  }
}

TEST(Runtime, HostSessionIsCreatedNotStarted) {
  Simulated s;
  auto runtime = s.open(empty_configuration);
  ASSERT_TRUE(runtime.has_value());
  s.sim->clear_access_log();
  auto session = runtime->host_session(application({}));
  ASSERT_TRUE(session.has_value());
  // Creating the session must not touch the device at all.
  EXPECT_TRUE(s.sim->access_log().empty());
  EXPECT_TRUE(session->attached().empty());
  EXPECT_EQ(session->pages().size(), 1U);

  // 0x1002 is not word aligned, so load fails in package validation, and the message carries the
  // prefix of each layer.
  auto failing = runtime->load(application({{.address = 0x1002, .value = 1}}), bootloader(), 0);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(),
            "driver error: package error: invalid package: unaligned or duplicate device configuration write");
}

}  // namespace
}  // namespace txu_runtime
