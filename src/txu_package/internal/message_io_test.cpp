#include "txu_package/internal/message_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "txu_package/application.hpp"

namespace txu_package::internal {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SyncRecord {
  bool directory = false;
  std::string target_then;  // what the final path held when the flush ran
};

// The replacement under test and what each flush saw; a static because the flush is a plain
// function pointer.
std::filesystem::path target;
std::vector<SyncRecord> syncs;
int fail_sync_number = -1;

int recording_sync(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  syncs.push_back(SyncRecord{S_ISDIR(status.st_mode), read_text(target)});
  if (static_cast<int>(syncs.size()) == fail_sync_number) {
    errno = EIO;
    return -1;
  }
  return 0;
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "message_io_test.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    target = folder / "package.txuexe";
    std::ofstream(target) << "old";
    syncs.clear();
    fail_sync_number = -1;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::expected<void, PackageError> replace() {
    return replace_file(
        target,
        [](int fd) -> std::expected<void, PackageError> {
          EXPECT_EQ(::write(fd, "new", 3), 3);
          return {};
        },
        recording_sync);
  }

  std::filesystem::path folder;
};

TEST_F(ReplaceFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  ASSERT_TRUE(replace());
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_FALSE(syncs[0].directory);
  EXPECT_EQ(syncs[0].target_then, "old");
  EXPECT_TRUE(syncs[1].directory);
  EXPECT_EQ(syncs[1].target_then, "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(ReplaceFile, AFailedFlushLeavesTheOldFile) {
  fail_sync_number = 1;
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(std::holds_alternative<PackageError::Io>(replaced.error().variant));
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary left

  fail_sync_number = 2;
  syncs.clear();
  EXPECT_FALSE(replace());  // the folder flush failed: the new file may not survive a crash
  EXPECT_EQ(read_text(target), "new");
}

TEST(CheckReadableSize, RefusesAMessageAboveTheTraversalLimitAndTakesOneAtIt) {
  // Four blobs fill the message beside the root pointer and the list's four pointers; a list
  // element holds at most 2^29 bytes, so one blob cannot. The builder's storage is zeroed memory
  // that nothing touches, so the test costs no resident gigabyte.
  auto message_of_words = [](std::uint64_t words) {
    auto message = std::make_unique<capnp::MallocMessageBuilder>(words + 16);
    auto blobs = message->initRoot<capnp::List<capnp::Data>>(4);
    std::uint64_t left = words - 5;
    for (unsigned i = 0; i < 4; ++i) {
      std::uint64_t const blob_words = i < 3 ? left / 4 : left - 3 * (left / 4);
      blobs.adopt(i, message->getOrphanage().newOrphan<capnp::Data>(blob_words * 8));
    }
    return message;
  };
  auto at = message_of_words(traversal_limit_words);
  EXPECT_TRUE(check_readable_size(*at, "package").has_value());
  auto over = message_of_words(traversal_limit_words + 1);
  auto refused = check_readable_size(*over, "package");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      PackageError::Invalid{
          "package message of 134217729 words exceeds the traversal limit of 134217728 words that readers accept"});
}

}  // namespace
}  // namespace txu_package::internal
