// Tests of the package file: round trips, a hand-laid golden message, header, text, enumerator,
// framing and size-limit failures, and what the writer refuses to write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"
#include "txu_package/testing/wire.hpp"
#include "txu_package/testing/wire_package.hpp"
#include "zelvor/log.hpp"

namespace txu_package {
namespace {

using testing::file_contents;
using testing::full_application;
using testing::memory_file;
using testing::minimal_application;
using testing::Wire;
using testing::wire_package;
using testing::WireOptions;

// Puts the bytes in a memory-backed descriptor, so that every read test goes through
// `Application::read` and its descriptor handling.
std::expected<Application, PackageError> read_bytes(const std::string& bytes) {
  return Application::read(zelvor::UniqueFd(memory_file(bytes)));
}

// The writer gets a duplicate, which it closes. The original stays open so that the written bytes
// can be read back. `EXPECT` is used instead of `ASSERT` because this helper returns a value.
std::string written_bytes(const Application& application) {
  int const fd = memory_file();
  auto written = application.write(zelvor::UniqueFd(::dup(fd)));
  EXPECT_TRUE(written.has_value()) << written.error().message();
  std::string bytes = file_contents(fd);
  ::close(fd);
  return bytes;
}

// `F_GETFD` returns -1 on a closed descriptor; the tests use this to show that `write` and `read`
// took ownership.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Creates a unique directory under the system temp path and removes it, with everything inside, on
// destruction.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the `XXXXXX` in place, so the pattern is kept in a writable `std::string`
    // and passed through `data()`.
    std::string pattern = (std::filesystem::temp_directory_path() / "txu_package_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One tile per 0x9C000-byte full image until the message holds about `megabytes` MiB of data.
Application large_application(std::size_t tile_count) {
  // Each tile has a single segment at `0x4C000` holding `0x9C000` bytes of `0x5A`, which fills the
  // tile-memory window the header describes. Tiles get distinct physical numbers so validation
  // passes. For 100 tiles that is 100 × 638976 = 63,897,600 bytes of segment data.
  Application application;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    application.tiles.push_back(TileImage{.physical_tile = tile,
                                          .entry_address = 0x4C010,
                                          .reserved = 0,
                                          .runtime_state_base = 0x58000,
                                          .segments = {Segment{.address = 0x4C000,
                                                               .memory_size = 0x9C000,
                                                               .flags = 0,
                                                               .data = std::vector<std::uint8_t>(0x9C000, 0x5A)}}});
  }
  return application;
}

TEST(PackageFile, RoundTripThroughDescriptor) {
  // Writes through one descriptor and reads through a duplicate, then checks the decoded value and
  // the log events.
  Application const application = full_application();
  zelvor::log::Capture const capture("info");
  int const fd = memory_file();
  // `kept` shares its file offset with `fd`. Writing leaves that offset at the end, so `kept` is
  // rewound with `lseek` before reading.
  int const kept = ::dup(fd);
  ASSERT_TRUE(application.write(zelvor::UniqueFd(fd)).has_value());
  EXPECT_FALSE(is_open(fd));  // writing takes the descriptor over and closes it

  ::lseek(kept, 0, SEEK_SET);
  auto read = Application::read(zelvor::UniqueFd(kept));
  EXPECT_FALSE(is_open(kept));  // so does reading
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, application);
  EXPECT_EQ(read->host_exchange.calls[0].invocations, 1u);
  EXPECT_EQ(read->host_exchange.calls[1].invocations, 3u);

  std::vector<zelvor::log::CapturedEvent> const events = capture.events();
  // Exactly four events: two from the write (start and written) and two from the read (start and
  // read), all at info level.
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> messages;
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "txu_package");
    EXPECT_EQ(event.level, zelvor::log::Level::Info);
    messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"writing application package", "application package written",
                                                "reading application package", "application package read"}));
  // Field values come back as strings. `full_application` has two tiles, so both tile-count fields
  // read "2".
  EXPECT_EQ(events[0].field("tiles"), "2");
  EXPECT_EQ(events[3].field("tiles"), "2");
  EXPECT_EQ(events[3].field("compiler"), application.compiler_version);
}

TEST(PackageFile, RoundTripThroughPathReplacesTheFile) {
  TempDir const dir;
  std::filesystem::path const path = dir.path() / "package.txuexe";
  // The old file is longer than nothing and filled with text. Reading back an equal application
  // shows it was replaced, not partly overwritten.
  std::ofstream(path) << "an older, longer file that the package replaces completely";
  ASSERT_TRUE(full_application().write_file(path).has_value());
  auto read = Application::read_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, full_application());
  // A single entry shows that the replacement left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  auto missing = Application::read_file(dir.path() / "missing.txuexe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Io>(missing.error().variant));
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST(PackageFile, WriterLaysOutTheHeader) {
  std::string const bytes = written_bytes(minimal_application());
  // Room for the 8-byte one-segment table plus the root pointer and two data words.
  ASSERT_GE(bytes.size(), 8u + 8 * 3);
  auto word = [&](std::size_t index) {
    std::uint64_t value = 0;
    // A one-segment table is 8 bytes: the segment count minus one, then the segment's size in
    // words.
    std::memcpy(&value, bytes.data() + 8 + 8 * index, 8);  // after a one-segment table
    return value;
  };
  std::uint32_t segment_count_minus_one = 0;
  std::memcpy(&segment_count_minus_one, bytes.data(), 4);
  EXPECT_EQ(segment_count_minus_one, 0u);
  // Root pointer: struct at offset 0 with 2 data words and 12 pointers.
  EXPECT_EQ(word(0), std::uint64_t{2} << 32 | std::uint64_t{12} << 48);
  // The first data word holds the version, 5, in its low half and the tile-memory base, `0x4C000`,
  // in its high half.
  EXPECT_EQ(word(1), std::uint64_t{0x4C000} << 32 | 5);
  // The second data word holds the tile-memory size, `0x9C000`.
  EXPECT_EQ(word(2), std::uint64_t{0x9C000});
}

TEST(PackageFile, ReadsTheGoldenLayout) {
  // Every field of the full application placed word by word at its documented position.
  auto read = read_bytes(wire_package(full_application()));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, full_application());
}

TEST(PackageFile, MissingInvocationsReadAsOne) {
  // `wire_package` lays out every field by hand, so the test can shorten one struct without
  // touching the writer.
  Application application = full_application();  // the "run" call has 3 invocations
  WireOptions options;
  // With one data word per host call, the invocations field falls outside the struct and reads as
  // the default of 1.
  options.host_call_data_words = 1;
  auto read = read_bytes(wire_package(application, options));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->host_exchange.calls[1].invocations, 1u);
  application.host_exchange.calls[1].invocations = 1;
  EXPECT_EQ(*read, application);
}

TEST(PackageFile, IncompatibleHeaders) {
  auto with = [](auto edit) {
    WireOptions options;
    edit(options);
    return options;
  };
  // Each option changes a single header aspect. With `root_data_words = 0` the version reads as 0,
  // not 5. With 1 the tile-memory size reads as 0, not `0x9C000`.
  std::vector<WireOptions> const headers = {
      with([](WireOptions& o) { o.version = 4; }),
      with([](WireOptions& o) { o.target = "txu2"; }),
      with([](WireOptions& o) { o.target = "txu21 "; }),
      with([](WireOptions& o) { o.target = ""; }),
      with([](WireOptions& o) { o.tile_memory_base = 0x4C008; }),
      with([](WireOptions& o) { o.tile_memory_size = 0x9C008; }),
      with([](WireOptions& o) { o.root_data_words = 1; }),
      with([](WireOptions& o) { o.root_data_words = 0; }),
  };
  for (const WireOptions& options : headers) {
    // Labels each failure with the case's target and version.
    SCOPED_TRACE(options.target + " " + std::to_string(options.version));
    auto read = read_bytes(wire_package(full_application(), options));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");
  }
}

TEST(PackageFile, InvalidUtf8) {
  WireOptions options;
  // The `\xFF` byte at index 2 is not valid UTF-8, so text decoding fails before the target is
  // compared.
  options.target =
      "tx\xFF"
      "21";
  auto target = read_bytes(wire_package(full_application(), options));
  ASSERT_FALSE(target.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Utf8>(target.error().variant));
  EXPECT_EQ(target.error().message(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2");

  Application application = full_application();
  // `\xE2\x82` opens a three-byte sequence that is cut short at index 4.
  application.profile_tiles[0].steps[1].metadata[0].value = "comp\xE2\x82";
  auto value = read_bytes(wire_package(application));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "invalid UTF-8 text: incomplete utf-8 byte sequence from index 4");

  // The writer refuses what the reader would refuse, before anything reaches the file.
  int const fd = memory_file();
  auto written = application.write(zelvor::UniqueFd(::dup(fd)));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Utf8>(written.error().variant));
  // The writer refused the application before any byte was written.
  EXPECT_EQ(file_contents(fd), "");
  ::close(fd);
}

TEST(PackageFile, UnknownEnumerators) {
  Application step = full_application();
  // Enumerator values the schema does not know, as the expected "unknown schema enum value"
  // message shows. Each case is checked through a hand-laid read and through a write.
  step.profile_tiles[1].steps[0].kind = static_cast<ProfileStepKind>(4);
  Application activity = full_application();
  activity.profile_tiles[0].steps[0].activities[1].kind = static_cast<ProfileActivityKind>(3);
  for (const auto& [application, code] : {std::pair{step, 4}, std::pair{activity, 3}}) {
    auto read = read_bytes(wire_package(application));
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(std::holds_alternative<PackageError::SchemaEnum>(read.error().variant));
    EXPECT_EQ(read.error().message(), "unknown schema enum value: " + std::to_string(code));

    int const fd = memory_file();
    auto written = application.write(zelvor::UniqueFd(::dup(fd)));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(std::holds_alternative<PackageError::SchemaEnum>(written.error().variant));
    ::close(fd);
  }
}

TEST(PackageFile, ReadingValidates) {
  Application application = full_application();
  // This gives two tiles the same physical number 3, which decodes fine but fails validation.
  application.tiles[1].physical_tile = 3;
  auto read = read_bytes(wire_package(application));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: duplicate physical tile 3");
}

TEST(PackageFile, WritingValidatesFirst) {
  Application application = full_application();
  // Validation refuses this address as "unaligned or duplicate", so neither write path touches its
  // destination.
  application.device_config_writes[0].address = 0x11;
  int const fd = memory_file();
  auto written = application.write(zelvor::UniqueFd(::dup(fd)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "invalid package: unaligned or duplicate device configuration write");
  EXPECT_EQ(file_contents(fd), "");
  ::close(fd);

  TempDir const dir;
  EXPECT_FALSE(application.write_file(dir.path() / "package.txuexe").has_value());
  // An empty directory shows that `write_file` created nothing, not even a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PackageFile, WriteFailures) {
  // The operating system's write error comes back through the library.
  int const full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    auto written = minimal_application().write(zelvor::UniqueFd(full));
    ASSERT_FALSE(written.has_value());
    // The system's write error comes back as a `Capnp` error.
    EXPECT_TRUE(std::holds_alternative<PackageError::Capnp>(written.error().variant));
  }
  // A missing parent directory yields an `Io` error with ENOENT.
  auto no_directory = minimal_application().write_file("/nonexistent-directory/package.txuexe");
  ASSERT_FALSE(no_directory.has_value());
  EXPECT_EQ(no_directory.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST(PackageFile, FramingFailures) {
  std::string const valid = wire_package(minimal_application());
  // Each input stops inside the framing: an empty file, half of the count word, a count without a
  // size, a segment one word short, and two segments announced with only one size present. Each
  // gives "premature end of file".
  std::vector<std::string> const broken = {
      "",
      std::string("\x00\x00", 2),
      valid.substr(0, 4),                                  // no size word
      valid.substr(0, valid.size() - 8),                   // segment shorter than its table says
      std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8),  // two segments, table cut short
  };
  for (const std::string& bytes : broken) {
    auto read = read_bytes(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "Cap'n Proto error: premature end of file");
  }

  // An empty first segment has no root pointer.
  auto rootless = read_bytes(Wire::frame({{}}));
  ASSERT_FALSE(rootless.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Capnp>(rootless.error().variant));

  // A text without its terminating zero byte.
  Wire text_wire;
  // A root with the package's data and pointer counts and version 5. Pointer 1, the target, points
  // at a byte list of 5 elements with no terminating zero, which Text reading refuses.
  std::size_t const root = text_wire.add_struct(0, 2, 12);
  text_wire.set_u32(root, 0, 5);
  std::size_t const target = text_wire.alloc(1);
  // Element-size code 2 marks a byte list. A count of 5 covers "txu21" but leaves out the zero
  // byte that Text requires.
  text_wire.set_list_pointer(root + 2 + 1, target, 2, 5);
  std::uint64_t letters = 0;
  std::memcpy(&letters, "txu21", 5);
  text_wire.set_u64(target, letters);
  auto unterminated = read_bytes(text_wire.framed());
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Capnp>(unterminated.error().variant));
  EXPECT_TRUE(unterminated.error().source().has_value());
}

TEST(PackageFile, ReadsAnyNumberOfSegments) {
  // 600 segments: the root pointer in segment 0 is a far pointer to a landing pad at the start of
  // the last segment, which holds the whole package; the segments between are empty.
  std::vector<std::vector<std::uint64_t>> segments(600);
  segments.back() = testing::wire_package_words(full_application());
  // Low bits 2 mark a far pointer with landing-pad offset 0. The upper 32 bits name segment 599,
  // the last one, where `wire_package_words` begins.
  segments.front() = {2 | std::uint64_t{599} << 32};
  auto read = read_bytes(Wire::frame(segments));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, full_application());
}

TEST(PackageFile, MessageSizeLimit) {
  // The segment table announces one word more than the traversal limit: refused before the
  // segments are read. At the limit the table is taken, and the missing segment ends the file early.
  auto announcing = [](std::uint32_t words) {
    std::string header(8, '\0');
    std::memcpy(header.data() + 4, &words, 4);
    return read_bytes(header + std::string(64, '\0'));
  };
  // One word over the limit is refused from the table alone.
  auto over = announcing(traversal_limit_words + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            fmt::format("Cap'n Proto error: message has {} words, more than the traversal limit of {} words",
                        traversal_limit_words + 1, traversal_limit_words));
  // At the limit the table is accepted, and the 8 words actually present end the file early.
  auto at = announcing(traversal_limit_words);
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().message(), "Cap'n Proto error: premature end of file");
}

TEST(PackageFile, CraftedTablesInLargeFilesAreRefusedWithoutTheirMemory) {
  // Sparse files of 1 GB: the table, the segments or both are refused before they are read, so
  // the reading child stays under 64 MiB.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> table;  // segment count minus one, then the first sizes
    std::string error;
  };
  // In the third case the table claims 2^25 segments. Its first three sizes are half, half and 1,
  // already past the limit, so the read stops before the rest of the table, hence "at least".
  std::uint32_t const half = traversal_limit_words / 2;
  // The first case claims 2^32 segments, whose table alone would not fit in the file. The second
  // claims one segment of the full limit size, which the file is too short to hold.
  std::vector<Case> const cases = {
      {"2^32 segments", {0xFFFFFFFF}, "Cap'n Proto error: premature end of file"},
      {"segment past the end", {0, traversal_limit_words}, "Cap'n Proto error: premature end of file"},
      {"sizes past the limit",
       {(1u << 25) - 1, half, half, 1},
       fmt::format("Cap'n Proto error: message has at least {} words, more than the traversal limit of {} words",
                   traversal_limit_words + 1, traversal_limit_words)},
  };
  TempDir folder;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::path const path = folder.path() / "crafted.txuexe";
    {
      int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // `ftruncate` makes a sparse file of zeros. Only the table bytes written below are real
      // data.
      ASSERT_EQ(::ftruncate(fd, 1'000'000'000), 0);
      std::size_t const bytes = 4 * test.table.size();
      ASSERT_EQ(::pwrite(fd, test.table.data(), bytes, 0), static_cast<ssize_t>(bytes));
      ::close(fd);
    }
    // The read runs in a child process, so that `wait4` can report that child's peak memory alone.
    // `_exit` skips the test framework's teardown in the child.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's exit status is 0 only when reading fails with exactly the expected message.
      auto read = Application::read_file(path);
      ::_exit(!read.has_value() && read.error().message() == test.error ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused with: " << test.error;
    // On Linux `ru_maxrss` is in KiB, so the bound is 64 MiB.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak KiB";
  }
}

TEST(PackageFile, TraversalLimitCountsEveryVisit) {
  // 130 segments whose data pointers share one 512 KiB blob: the message is far below the limit,
  // but reading it traverses the blob 130 times.
  Wire wire;
  // The root is given the header values the reader accepts: version 5, base `0x4C000`, size
  // `0x9C000` and target "txu21". The test therefore fails on the limit and not on the header.
  std::size_t const root = wire.add_struct(0, 2, 12);
  wire.set_u32(root, 0, 5);
  wire.set_u32(root, 4, 0x4C000);
  wire.set_u32(root + 1, 0, 0x9C000);
  wire.add_text(root + 2 + 1, "txu21");
  // One tile whose struct has 2 data words and 1 pointer; its segment list hangs off that pointer,
  // at `tiles + 2`.
  std::size_t const tiles = wire.add_struct_list(root + 2 + 2, 1, 2, 1);
  // 130 segment structs of 3 words each. Word 2 of each element is its data pointer, hence
  // `segments + 3 * i + 2`.
  std::size_t const segments = wire.add_struct_list(tiles + 2, 130, 2, 1);
  // 2^16 words is 512 KiB. Each of the 130 data pointers names the same blob as `blob_words * 8`
  // bytes, so reading visits it 130 times.
  std::uint32_t const blob_words = 1 << 16;
  std::size_t const blob = wire.alloc(blob_words);
  for (std::size_t i = 0; i < 130; ++i) wire.set_list_pointer(segments + 3 * i + 2, blob, 2, blob_words * 8);
  auto read = read_bytes(wire.framed());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Capnp>(read.error().variant));
  EXPECT_NE(read.error().message().find("traversal limit"), std::string::npos) << read.error().message();
}

TEST(PackageFile, ZeroSizedListElementsCountAgainstTheMessageSize) {
  // A few words announce a million tile images of no size; decoding them would build a million
  // objects from a message of 80 bytes.
  Wire wire;
  std::size_t const root = wire.add_struct(0, 2, 12);
  wire.set_u32(root, 0, 5);
  wire.set_u32(root, 4, 0x4C000);
  wire.set_u32(root + 1, 0, 0x9C000);
  wire.add_text(root + 2 + 1, "txu21");
  // A million elements of zero data and zero pointers take no words in the message, yet the read
  // is still expected to fail with a traversal-limit error.
  wire.add_struct_list(root + 2 + 2, 1'000'000, 0, 0);
  auto read = read_bytes(wire.framed());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageError::Capnp>(read.error().variant));
  EXPECT_NE(read.error().message().find("traversal limit"), std::string::npos) << read.error().message();
}

TEST(PackageFile, LargePackageBelowTheLimitRoundTrips) {
  // 100 full tile images (62.4 MiB of data, several segments) are written and read back.
  Application const application = large_application(100);
  int const fd = memory_file();
  // The writer closes only the duplicate; `fd` stays open for the checks and the read below.
  ASSERT_TRUE(application.write(zelvor::UniqueFd(::dup(fd))).has_value());
  std::uint32_t segment_count_minus_one = 0;
  // `pread` leaves the file offset alone. The write already moved the shared offset to the end,
  // which is why `lseek` follows.
  ASSERT_EQ(::pread(fd, &segment_count_minus_one, 4, 0), 4);
  // A nonzero count minus one means the writer spread the package over several segments.
  EXPECT_GT(segment_count_minus_one, 0u);
  ::lseek(fd, 0, SEEK_SET);
  auto read = Application::read(zelvor::UniqueFd(fd));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // With `EXPECT_TRUE` on `==`, a failure reports only the boolean, not both large applications.
  EXPECT_TRUE(*read == application);
}

#if defined(TXU_PACKAGE_CAPNP_TOOL) && defined(TXU_PACKAGE_SCHEMA_DIR)
// The schema tool decodes a written package with the library's schema file.
TEST(PackageFile, SchemaToolDecodesWrittenPackage) {
  // Skipped at run time when the configured tool path does not exist.
  if (!std::filesystem::exists(TXU_PACKAGE_CAPNP_TOOL)) GTEST_SKIP() << "no schema tool";
  TempDir const dir;
  std::filesystem::path const path = dir.path() / "package.txuexe";
  ASSERT_TRUE(full_application().write_file(path).has_value());
  // The decode command merges stderr into the captured output, so a failure message shows what the
  // tool printed.
  std::string const command = std::string(TXU_PACKAGE_CAPNP_TOOL) + " decode " + TXU_PACKAGE_SCHEMA_DIR +
                              "/application.capnp Application < " + path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // 311296 and 638976 are `0x4C000` and `0x9C000` in decimal, the same header constants, and
  // 4294967295 is `0xFFFFFFFF`.
  for (const char* expected :
       {"version = 5", "target = \"txu21\"", "tileMemoryBase = 311296", "tileMemorySize = 638976", "physicalTile = 3",
        "invocations = 3", "name = \"profile.cycles\"", "kind = partnerBusy", "flag = true",
        "name = \"generated tile program\"", "tile = 4294967295"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
}
#endif

}  // namespace
}  // namespace txu_package
