// Fuzz target: a captured device configuration image (TXUCFG1) replayed on a fresh simulated
// device. A malformed image is refused before the device is touched; an accepted one writes its
// records in order, leaving out the mark handshakes, and clears both mark registers.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "txu_driver/device.hpp"
#include "txu_driver/sim_device_io.hpp"
#include "txu_sim/device.hpp"
#include "zelvor/little_endian.hpp"

namespace {

constexpr std::uint32_t loader_mark = 0x302C;
constexpr std::uint32_t exchange_mark = 0x3030;

std::vector<std::pair<std::uint32_t, std::uint64_t>> writes(const txu_sim::Device& sim) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
  for (const txu_sim::Access& access : sim.access_log()) {
    if (access.kind == txu_sim::Access::Kind::Write) result.emplace_back(access.address, access.value);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  std::span<const std::uint8_t> const image(data, size);
  auto sim = std::make_shared<txu_sim::Device>();
  auto device = txu_driver::Device::open_with("sim:", txu_driver::make_simulated_device_io(sim));
  FUZZ_CHECK(device.has_value());
  sim->clear_access_log();

  auto const replayed = device->replay_configuration(image);
  if (!replayed) {
    if (replayed.error().message().starts_with("invalid device data: bad configuration image")) {
      FUZZ_CHECK(sim->access_log().empty());
    }
    return 0;
  }

  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
  for (std::size_t at = 12; at + 8 <= image.size(); at += 8) {
    std::uint32_t const offset = zelvor::little_endian::load_u32(image, at);
    if (offset == loader_mark || offset == exchange_mark) continue;
    expected.emplace_back(offset, zelvor::little_endian::load_u32(image, at + 4));
  }
  expected.emplace_back(loader_mark, 0);
  expected.emplace_back(exchange_mark, 0);
  FUZZ_CHECK(writes(*sim) == expected);
  return 0;
}
