// Tests of reading a bootloader image: whole up to a tile's memory, refused beyond it.
#include "txu_driver/bootloader_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvor/unique_fd.hpp"

namespace txu_driver {
namespace {

constexpr const char* too_large =
    "invalid device data: bootloader image larger than the 638976 bytes of a tile's memory";

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(BootloaderImage, ReadsUpToATilesMemoryAndRefusesMore) {
  struct Case {
    const char* name;
    std::size_t size;
    bool refused;
  };
  for (const Case& test :
       {Case{"empty", 0, false}, Case{"small", 1000, false}, Case{"a tile's memory", max_bootloader_image_bytes, false},
        Case{"one byte more", max_bootloader_image_bytes + 1, true}}) {
    SCOPED_TRACE(test.name);
    std::vector<std::uint8_t> const bytes = pattern(test.size);
    // A regular file, refused from its size before anything is read, and a pipe, which is read up
    // to one byte past the bound.
    zelvor::UniqueFd const file(::memfd_create("bootloader", MFD_CLOEXEC));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    zelvor::UniqueFd const reading(ends[0]);
    zelvor::UniqueFd writing(ends[1]);
    // A pipe of 1 MiB takes every case at once.
    ASSERT_GE(::fcntl(writing.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    ASSERT_EQ(::write(writing.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_FALSE(writing.close());

    for (int const fd : {file.get(), reading.get()}) {
      auto const read = read_bootloader_image(fd);
      if (test.refused) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), too_large);
      } else {
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_TRUE(*read == bytes);
      }
    }
    if (test.refused) {
      EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0) << "the file was read";
    }
  }
}

TEST(BootloaderImage, AnEndlessStreamIsRefused) {
  zelvor::UniqueFd const zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  auto const read = read_bootloader_image(zero.get());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), too_large);
}

}  // namespace
}  // namespace txu_driver
