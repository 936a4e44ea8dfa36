// Tests of reading a configuration image: header first, never more than it announces.
#include "txu_driver/configuration_image.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "zelvor/unique_fd.hpp"

namespace txu_driver {
namespace {

// The header count is taken as given and is independent of record_words, so headers that disagree
// with their bodies can be built. For example, image(2, 3) carries 12 record bytes where the
// header announces 16.
std::vector<std::uint8_t> image(std::uint32_t count, std::size_t record_words) {
  std::vector<std::uint8_t> bytes(configuration_magic.begin(), configuration_magic.end());
  // The count is appended little-endian, lowest byte first.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (std::size_t i = 0; i < 4 * record_words; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(ConfigurationImage, ReadsWhatTheHeaderAnnouncesAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: the bytes are read back
  };
  // This image has one byte after the two announced records: 29 bytes where 28 are expected.
  std::vector<std::uint8_t> longer = image(2, 4);
  longer.push_back(0);
  std::vector<std::uint8_t> foreign = image(0, 0);
  // Byte 6 is the '1' of the magic, so this header is not an image's.
  foreign[6] = '2';
  std::vector<Case> const cases = {
      {"two records", image(2, 4), ""},
      {"no records", image(0, 0), ""},
      {"empty", {}, "invalid device data: bad configuration image"},
      {"other magic", foreign, "invalid device data: bad configuration image"},
      {"records missing", image(2, 3), "invalid device data: bad configuration image size"},
      {"a byte after the records", longer, "invalid device data: bad configuration image size"},
      {"more records than a capture", image(max_configuration_records + 1, 0),
       fmt::format("invalid device data: configuration image of {} register writes, more than the {} of any capture",
                   max_configuration_records + 1, max_configuration_records)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A regular file, whose size is checked against the header before the records are read, and a
    // pipe, which is read up to one byte past the announced size.
    zelvor::UniqueFd const file(::memfd_create("configuration", MFD_CLOEXEC));
    ASSERT_TRUE(file.valid());
    write_all(file.get(), test.bytes);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    int ends[2];
    // Every image here is at most 29 bytes, so the whole write fits in the pipe before anything
    // reads it.
    ASSERT_EQ(::pipe(ends), 0);
    zelvor::UniqueFd const reading(ends[0]);
    // The write end is closed right after this write, so the reader sees end of file after the
    // image.
    write_all(ends[1], test.bytes);
    ::close(ends[1]);

    for (int const fd : {file.get(), reading.get()}) {
      auto const read = read_configuration_image(fd);
      if (test.error.empty()) {
        ASSERT_TRUE(read.has_value()) << read.error().message();
        // The stream is read one byte past the announced size, but a success returns exactly the
        // announced bytes.
        EXPECT_EQ(*read, test.bytes);
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), test.error);
      }
    }
    // A refused image with a full header must leave the regular file at offset 12, meaning only
    // the header was read. The empty image is excluded because there is nothing to read.
    if (!test.error.empty() && test.bytes.size() >= configuration_header_bytes) {
      EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 12) << "the file was read past its header";
    }
  }
}

}  // namespace
}  // namespace txu_driver
