/*
 * Tests read_file on small, empty, large and sparse regular files, on /dev/zero, on a FIFO, and on
 * a missing path and a directory. Each test runs in a ReadFile fixture that creates its own
 * temporary folder in SetUp and removes it with everything in it in TearDown.
 */
#include "zelvor/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "zelvor/unique_fd.hpp"

namespace zelvor {
namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders apart across tests and across test processes
    // running at once.
    folder_ =
        std::filesystem::temp_directory_path() / ("zelvor_read_file_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path const path = folder_ / name;
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(ReadFile, RegularFilesUpToTheLimit) {
  std::filesystem::path const path = write("four", "abcd");
  // A limit equal to the size is accepted: 4 bytes with limit 4.
  EXPECT_EQ(read_file(path, 4), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(read_file(path, 1000), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(read_file(write("empty", ""), 0), std::vector<std::uint8_t>{});
  // Larger than one read chunk, to cover the chunked path of a stream too.
  std::string const big(200000, 'x');
  auto const read = read_file(write("big", big), big.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), big.size());
}

TEST_F(ReadFile, RefusesWhatExceedsTheLimit) {
  EXPECT_EQ(read_file(write("five", "abcde"), 4), std::unexpected(ReadFileError::TooLarge{4}));
  // A sparse file far over the limit is refused from its size, unread.
  std::filesystem::path const sparse = folder_ / "sparse";
  std::ofstream(sparse).close();
  // resize_file extends the file to 2^40 bytes without writing them. Its size alone exceeds the
  // limit, so read_file refuses it before reading.
  std::filesystem::resize_file(sparse, std::uint64_t{1} << 40);
  EXPECT_EQ(read_file(sparse, 1 << 20), std::unexpected(ReadFileError::TooLarge{1 << 20}));
  // A device without end is refused once it gives one byte more.
  EXPECT_EQ(read_file("/dev/zero", 100000), std::unexpected(ReadFileError::TooLarge{100000}));
  EXPECT_EQ(ReadFileError(ReadFileError::TooLarge{4}).message(), "file larger than the 4 bytes allowed");
  EXPECT_EQ(ReadFileError(ReadFileError::TooLarge{4}).code(), std::errc::file_too_large);
}

TEST_F(ReadFile, FifoIsReadToItsEndOrRefused) {
  std::filesystem::path const fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Tracing the reads: the first chunk takes 65536 bytes, and the next asks for min(65536, 70001 -
  // 65536) = 4465. With 70000 written, 4464 arrive, a short read that ends the file. With 70001
  // written, 4465 arrive, the total exceeds the limit, and the FIFO is refused.
  for (std::size_t const written : {std::size_t{70000}, std::size_t{70001}}) {
    // The writer's open blocks until read_file opens the FIFO for reading, and the jthread joins
    // at the end of each pass.
    std::jthread const writer([&] {
      UniqueFd const fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      std::string const text(written, 'y');
      for (std::size_t done = 0; done < text.size();) {
        ssize_t const n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0) break;  // the reader gave up early
        done += static_cast<std::size_t>(n);
      }
    });
    auto const read = read_file(fifo, 70000);
    if (written == 70000) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), written);
    } else {
      EXPECT_EQ(read, std::unexpected(ReadFileError::TooLarge{70000}));
    }
  }
}

TEST_F(ReadFile, SystemErrors) {
  auto const missing = read_file(folder_ / "missing", 10);
  EXPECT_EQ(missing, std::unexpected(ReadFileError::Io{std::error_code(ENOENT, std::generic_category())}));
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // A directory opens read-only. fstat finds it is not a regular file, so the read itself fails
  // with EISDIR.
  EXPECT_EQ(read_file(folder_, 10),
            std::unexpected(ReadFileError::Io{std::error_code(EISDIR, std::generic_category())}));
}

}  // namespace
}  // namespace zelvor
