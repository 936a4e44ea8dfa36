// Fuzz target: an application package read from untrusted bytes, and everything the runtime does
// with a package it accepted. The input is one package message in the stream framing; the bytes
// after it stand for the run's output bytes that the cycle-profile report decodes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.hpp"
#include "txu_package/application.hpp"
#include "txu_package/profile.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/unique_fd.hpp"

namespace {

using txu_package::Application;

// An in-memory file holding `bytes`, positioned at its start.
zelvor::UniqueFd memory_file(std::span<const std::uint8_t> bytes) {
  zelvor::UniqueFd fd(::memfd_create("fuzz_package", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t const n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

// The length of the framed message at the start of `bytes` (segment table and segments), capped
// at the input's length.
std::size_t message_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return bytes.size();
  std::uint64_t const segments = std::uint64_t{zelvor::little_endian::load_u32(bytes)} + 1;
  std::uint64_t length = 4 + 4 * segments + (segments % 2 == 0 ? 4 : 0);
  for (std::uint64_t i = 0; i < segments && 8 + 4 * i <= bytes.size(); ++i) {
    length += 8 * std::uint64_t{zelvor::little_endian::load_u32(bytes, static_cast<std::size_t>(4 + 4 * i))};
  }
  return length < bytes.size() ? static_cast<std::size_t>(length) : bytes.size();
}

zelvor::UniqueFd written(const Application& application) {
  zelvor::UniqueFd fd(::memfd_create("fuzz_package_out", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  zelvor::UniqueFd copy(::dup(fd.get()));
  FUZZ_CHECK(application.write(std::move(copy)).has_value());
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  std::span<const std::uint8_t> const bytes(data, size);
  auto read = Application::read(memory_file(bytes));
  if (!read) return 0;
  const Application& application = *read;

  // Reading validates: what it returns passes validation again, and writes and reads back equal.
  FUZZ_CHECK(application.validate().has_value());
  auto again = Application::read(written(application));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == application);

  for (const txu_package::TileImage& tile : application.tiles) {
    auto image = application.tile_image(tile.physical_tile);
    if (image) {
      for (const txu_package::Segment& segment : tile.segments) {
        FUZZ_CHECK(segment.address >= image->load_address);
        FUZZ_CHECK(segment.address - image->load_address + segment.data.size() <= image->bytes.size());
        FUZZ_CHECK(segment.data.empty() || std::memcmp(image->bytes.data() + (segment.address - image->load_address),
                                                       segment.data.data(), segment.data.size()) == 0);
      }
    }
    (void)application.symbolize_pc(tile.physical_tile, tile.entry_address);
  }
  for (const txu_package::DebugRegion& region : application.debug_regions) {
    for (std::uint32_t const pc : {region.start, region.start + region.size / 2, region.start + region.size}) {
      (void)application.symbolize_pc(region.tile, pc);
    }
  }

  std::span<const std::uint8_t> const output = bytes.subspan(message_length(bytes));
  auto report = application.profile_report(output, 1'000'000'000);
  if (report) {
    // One sample per planned step, and a report that the profile file takes.
    FUZZ_CHECK(report->tiles.size() == application.profile_tiles.size());
    for (std::size_t i = 0; i < report->tiles.size(); ++i) {
      FUZZ_CHECK(report->tiles[i].samples.size() == application.profile_tiles[i].steps.size());
    }
    zelvor::UniqueFd profile(::memfd_create("fuzz_profile", MFD_CLOEXEC));
    FUZZ_CHECK(report->write(std::move(profile)).has_value());
  }
  return 0;
}
