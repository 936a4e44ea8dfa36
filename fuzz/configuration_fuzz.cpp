// Fuzz target: a captured device configuration image (TXUCFG1) read from a file and replayed on a
// fresh simulated device. The file reader gives back exactly an image whose framing is sound and
// refuses any other; a malformed image is refused by the replay before the device is touched;
// otherwise its records are written in order, leaving out the mark handshakes, up to the first bad
// register offset, which is the error; a replay without one clears both mark registers and
// succeeds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "fuzz_check.hpp"
#include "txu_driver/configuration_image.hpp"
#include "txu_driver/device.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/unique_fd.hpp"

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

// What the file reader makes of `image`, stored in an in-memory file.
txu_driver::DriverResult<std::vector<std::uint8_t>> read_from_file(std::span<const std::uint8_t> image) {
  zelvor::UniqueFd const fd(::memfd_create("fuzz_configuration", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  FUZZ_CHECK(::write(fd.get(), image.data(), image.size()) == static_cast<ssize_t>(image.size()));
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return txu_driver::read_configuration_image(fd.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  std::span<const std::uint8_t> const image(data, size);
  auto sim = std::make_shared<txu_sim::Device>();
  auto device = txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
  FUZZ_CHECK(device.has_value());
  sim->clear_access_log();
  auto const replayed = device->replay_configuration(image);

  // The outcome the image calls for: refused untouched when malformed; else its records written in
  // order up to the first bad offset (the error), or all of them followed by clearing both marks.
  std::string expected_error;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
  static constexpr std::uint8_t magic[8] = {'T', 'X', 'U', 'C', 'F', 'G', '1', 0};
  if (image.size() < 12 || std::memcmp(image.data(), magic, sizeof magic) != 0) {
    expected_error = "bad configuration image";
  } else if (image.size() != 12 + 8 * std::uint64_t{zelvor::little_endian::load_u32(image, 8)}) {
    expected_error = "bad configuration image size";
  } else {
    for (std::size_t at = 12; at < image.size() && expected_error.empty(); at += 8) {
      std::uint32_t const offset = zelvor::little_endian::load_u32(image, at);
      if (offset == loader_mark || offset == exchange_mark) continue;
      if (offset % 4 != 0 || offset > 0x7FFFC) {
        expected_error = fmt::format("configuration offset 0x{:x}", offset);
      } else {
        expected.emplace_back(offset, zelvor::little_endian::load_u32(image, at + 4));
      }
    }
    if (expected_error.empty()) {
      expected.emplace_back(loader_mark, 0);
      expected.emplace_back(exchange_mark, 0);
    }
  }
  auto const read = read_from_file(image);
  if (expected_error.starts_with("bad configuration image")) {
    FUZZ_CHECK(!read.has_value());
    // A count above the largest capture is refused first, with its own message.
    bool const too_many = image.size() >= 12 && std::memcmp(image.data(), magic, sizeof magic) == 0 &&
                          zelvor::little_endian::load_u32(image, 8) > txu_driver::max_configuration_records;
    FUZZ_CHECK(too_many || read.error().message() == "invalid device data: " + expected_error);
  } else {
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(std::equal(read->begin(), read->end(), image.begin(), image.end()));
  }

  if (expected_error.empty()) {
    FUZZ_CHECK(replayed.has_value());
  } else {
    FUZZ_CHECK(!replayed.has_value());
    FUZZ_CHECK(replayed.error().message() == "invalid device data: " + expected_error);
  }
  FUZZ_CHECK(writes(*sim) == expected);
  if (expected_error.starts_with("bad configuration image")) FUZZ_CHECK(sim->access_log().empty());
  return 0;
}
