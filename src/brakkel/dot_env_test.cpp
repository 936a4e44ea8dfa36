#include "brakkel/dot_env.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "zelvor/log.hpp"

namespace brakkel {
namespace {

namespace fs = std::filesystem;

TEST(ParseDotEnvLine, Syntax) {
  struct Case {
    const char* line;
    DotEnvLine expected;
  };
  using A = DotEnvAssignment;
  Case const cases[] = {
      {"", DotEnvSkip{}},
      {"   \t", DotEnvSkip{}},
      {"# comment", DotEnvSkip{}},
      {"  # indented comment", DotEnvSkip{}},
      {"KEY=value", A{"KEY", "value"}},
      {"KEY=value\r", A{"KEY", "value"}},
      {"  KEY = value  ", A{"KEY", "value"}},
      {"export KEY=value", A{"KEY", "value"}},
      {"export\tKEY=value", A{"KEY", "value"}},
      {"exported=1", A{"exported", "1"}},
      {"export=1", A{"export", "1"}},
      {"_k9=", A{"_k9", ""}},
      {"KEY=a=b", A{"KEY", "a=b"}},
      {"KEY=a # comment", A{"KEY", "a"}},
      {"KEY=a#b", A{"KEY", "a#b"}},
      {"KEY=#x", A{"KEY", "#x"}},
      {"KEY=/opt/my sdk", A{"KEY", "/opt/my sdk"}},
      {"KEY='single $x \\n # kept'", A{"KEY", "single $x \\n # kept"}},
      {"KEY='x' # comment", A{"KEY", "x"}},
      {"KEY=\"a\\nb\\t\\\"c\\\\ \\q\"", A{"KEY", "a\nb\t\"c\\ \\q"}},
      {"KEY=\"a # b\"#c", A{"KEY", "a # b"}},
      {"KEY=\"\"", A{"KEY", ""}},
      {"KEY", DotEnvMalformed{}},
      {"=value", DotEnvMalformed{}},
      {"9KEY=value", DotEnvMalformed{}},
      {"KE-Y=value", DotEnvMalformed{}},
      {"KEY value", DotEnvMalformed{}},
      {"export KEY", DotEnvMalformed{}},
      {"KEY='unterminated", DotEnvMalformed{}},
      {"KEY=\"unterminated", DotEnvMalformed{}},
      {"KEY=\"ends with escape\\\"", DotEnvMalformed{}},
      {"KEY='x' y", DotEnvMalformed{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dot_env_line(c.line), c.expected) << c.line;
  EXPECT_EQ(parse_dot_env_line(std::string("KEY=a\0b", 7)), DotEnvLine(DotEnvMalformed{}));
}

class DotEnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brakkel-dotenv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : variables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : variables) ::unsetenv(name);
    std::error_code error;
    fs::remove_all(root_, error);
  }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    // Whatever the file-creation mask, only the owner may write it.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }

  static constexpr const char* variables[] = {"BRAKKEL_DOTENV_A", "BRAKKEL_DOTENV_B", "BRAKKEL_DOTENV_C"};
  fs::path root_;
};

TEST_F(DotEnvFiles, FindsTheNearestFile) {
  fs::path const nested = root_ / "a" / "b" / "c";
  fs::create_directories(nested);
  std::optional<fs::path> const above = find_dot_env(root_);  // whatever lies above the test tree

  write(root_ / ".env", "");
  EXPECT_EQ(find_dot_env(nested), root_ / ".env");
  write(root_ / "a" / ".env", "");
  EXPECT_EQ(find_dot_env(nested), root_ / "a" / ".env");
  // A folder is passed over. Any other entry counts, for the loader to refuse: a link, whether
  // to a folder or to nothing.
  fs::create_directories(nested / ".env" / "bin");
  EXPECT_EQ(find_dot_env(nested), root_ / "a" / ".env");
  fs::remove_all(nested / ".env");
  for (const fs::path& target : {root_ / "a", root_ / "missing"}) {
    fs::create_symlink(target, nested / ".env");
    EXPECT_EQ(find_dot_env(nested), nested / ".env") << target;
    fs::remove(nested / ".env");
  }
  write(nested / "x" / ".env", "");
  EXPECT_EQ(find_dot_env(nested), root_ / "a" / ".env");

  fs::remove(root_ / ".env");
  fs::remove(root_ / "a" / ".env");
  EXPECT_EQ(find_dot_env(nested), above);
}

TEST_F(DotEnvFiles, LoadsUntilTheFirstMalformedLineAndKeepsSetVariables) {
  ::setenv("BRAKKEL_DOTENV_B", "from the environment", 1);
  write(root_ / ".env",
        "\xEF\xBB\xBF# settings\n"
        "export BRAKKEL_DOTENV_A=\"first\"\n"
        "BRAKKEL_DOTENV_A=second\n"
        "BRAKKEL_DOTENV_B=from the file\n"
        "this line is malformed\n"
        "BRAKKEL_DOTENV_C=never\n");
  EXPECT_EQ(load_dot_env_file(root_ / ".env", ::geteuid()),
            std::vector<DotEnvWarning>{(DotEnvWarning{root_ / ".env", 5, {}})});
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), "first");
  EXPECT_EQ(variable("BRAKKEL_DOTENV_B"), "from the environment");
  EXPECT_EQ(variable("BRAKKEL_DOTENV_C"), std::nullopt);
}

TEST_F(DotEnvFiles, MissingFilesAreIgnored) {
  EXPECT_TRUE(load_dot_env_file(root_ / "missing" / ".env", ::geteuid()).empty());
}

// In a parent folder others may share, a link could lead to anyone's file or to one that never
// ends, and a FIFO is no settings file: each is skipped with a warning like a file others could
// write, and nothing is loaded from it or from farther up.
TEST_F(DotEnvFiles, LinksOtherKindsAndOversizeFilesAreSkipped) {
  std::string const line = "BRAKKEL_DOTENV_A=x\n";
  // A comment filling the file to `size` bytes after the assignment.
  auto sized = [&line](std::size_t size) { return line + "#" + std::string(size - line.size() - 2, '-') + "\n"; };
  fs::path const file = root_ / "shared" / ".env";
  fs::path const work = root_ / "shared" / "work";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"link",
       [&] {
         write(root_ / "target", line);
         fs::create_symlink(root_ / "target", file);
       },
       "it is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"oversize", [&] { write(file, sized(dot_env_max_bytes + 1)); },
       fmt::format("it is larger than {} bytes", dot_env_max_bytes)},
  };
  write(root_ / ".env", "BRAKKEL_DOTENV_B=farther\n");
  fs::path const previous = fs::current_path();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_ / "shared");
    fs::create_directories(work);
    test.make();
    fs::current_path(work);
    std::vector<DotEnvWarning> const warnings = load_dot_env();
    fs::current_path(previous);
    EXPECT_EQ(warnings, std::vector<DotEnvWarning>{(DotEnvWarning{file, std::nullopt, test.reason})});
    EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), std::nullopt);
    EXPECT_EQ(variable("BRAKKEL_DOTENV_B"), std::nullopt);
  }

  // A file of exactly the limit is loaded.
  write(file, sized(dot_env_max_bytes));
  ASSERT_EQ(fs::file_size(file), dot_env_max_bytes);
  EXPECT_TRUE(load_dot_env_file(file, ::geteuid()).empty());
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), "x");
}

// A file that another user could have written, in a folder the search climbed into, could choose
// which tools run: it is skipped with a warning and sets nothing.
TEST_F(DotEnvFiles, FilesOthersCouldWriteAreSkipped) {
  fs::path const file = root_ / ".env";
  write(file, "BRAKKEL_DOTENV_A=x\n");
  uid_t const me = ::geteuid();
  for (const fs::perms mode : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | mode);
    EXPECT_EQ(load_dot_env_file(file, me),
              std::vector<DotEnvWarning>{(DotEnvWarning{file, std::nullopt, "it is writable by group or others"})});
    EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), std::nullopt);
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // Owned by someone else: root hands the file to another user, anyone else asks on behalf of one.
  uid_t owner = me;
  uid_t reader = me + 1;
  if (me == 0) {
    owner = 4321;
    reader = 0;
    ASSERT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  EXPECT_EQ(load_dot_env_file(file, reader),
            std::vector<DotEnvWarning>{(DotEnvWarning{
                file, std::nullopt, fmt::format("it belongs to user {}, not to user {} or root", owner, reader)})});
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), std::nullopt);

  // The owner's own file, and a root-owned one, are loaded.
  if (me == 0) {
    ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  EXPECT_TRUE(load_dot_env_file(file, me == 0 ? 4321 : me).empty());
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), "x");
}

TEST_F(DotEnvFiles, WarningsBecomeWarnEvents) {
  zelvor::log::Capture const capture("warn");
  std::vector<DotEnvWarning> const warnings = {
      DotEnvWarning{"/shared/.env", std::nullopt, "it is writable by group or others"},
      DotEnvWarning{"/home/a/.env", 3, {}}};
  log_dot_env_warnings(warnings);
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, zelvor::log::Level::Warn);
  EXPECT_EQ(events[0].message, "skipping .env file");
  EXPECT_EQ(events[0].field("file"), "/shared/.env");
  EXPECT_EQ(events[0].field("reason"), "it is writable by group or others");
  EXPECT_EQ(events[1].message, "malformed .env line");
  EXPECT_EQ(events[1].field("file"), "/home/a/.env");
  EXPECT_EQ(events[1].field("line"), "3");
}

// A virtual environment is often a folder named ".env": the search passes over it without a word
// and loads the file above it.
TEST_F(DotEnvFiles, AFolderNamedDotEnvIsPassedOver) {
  fs::path const work = root_ / "project" / "work";
  fs::create_directories(root_ / "project" / ".env" / "bin");
  write(root_ / "project" / ".env" / "bin" / "activate", "BRAKKEL_DOTENV_A=inside the folder\n");
  fs::create_directories(work / ".env");
  write(root_ / ".env", "BRAKKEL_DOTENV_B=farther\n");
  fs::path const previous = fs::current_path();
  fs::current_path(work);
  std::vector<DotEnvWarning> const warnings = load_dot_env();
  fs::current_path(previous);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), std::nullopt);
  EXPECT_EQ(variable("BRAKKEL_DOTENV_B"), "farther");
}

TEST_F(DotEnvFiles, LoadsFromTheWorkingDirectoryUpwards) {
  fs::path const nested = root_ / "work" / "sub";
  fs::create_directories(nested);
  write(root_ / "work" / ".env", "BRAKKEL_DOTENV_A=nearest\nBRAKKEL_DOTENV_C=last line without newline");
  write(root_ / ".env", "BRAKKEL_DOTENV_B=farther\n");
  fs::path const previous = fs::current_path();
  fs::current_path(nested);
  load_dot_env();
  fs::current_path(previous);
  EXPECT_EQ(variable("BRAKKEL_DOTENV_A"), "nearest");
  EXPECT_EQ(variable("BRAKKEL_DOTENV_B"), std::nullopt);  // only the nearest file is read
  EXPECT_EQ(variable("BRAKKEL_DOTENV_C"), "last line without newline");
}

}  // namespace
}  // namespace brakkel
