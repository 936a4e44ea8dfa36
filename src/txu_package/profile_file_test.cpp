// Tests of the cycle-profile file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "txu_package/profile.capnp.h"
#include "txu_package/profile.hpp"
#include "txu_package/testing/fixtures.hpp"

namespace txu_package {
namespace {

// Builds a report that sets every field. It has an exchange step with metadata and one activity, a
// sync step with a label, a first sample whose start reading lies above its end, and a second tile
// with no samples.
ProfileReport sample_report() {
  ProfileStep exchange;
  exchange.index = 0;
  exchange.region = 0x80000007;
  exchange.aux_a = 3;
  exchange.kind = ProfileStepKind::Exchange;
  exchange.aux_b = 480;
  exchange.kind_name = "exchange";
  exchange.metadata = {ProfileMetadata{.key = "reason", .value = "phase 7"}};
  exchange.activities = {ProfileExchangeActivity{
      .kind = ProfileActivityKind::Receive, .start_cycle = 4, .end_cycle = 40, .detail = 2, .flag = true}};
  ProfileStep work;
  work.index = 1;
  work.region = 2;
  work.kind = ProfileStepKind::Sync;
  work.label = "operation.3";
  work.kind_name = "sync";
  return ProfileReport{
      .tiles = {TileProfile{.tile = 17,
                            .samples = {CycleSample{.step = exchange, .start = 0xFFFFFFF0, .end = 0x10},
                                        CycleSample{.step = work, .start = 0x10, .end = 0x99}}},
                TileProfile{.tile = 2, .samples = {}}},
      .clock_hz = 1'330'000'000};
}

TEST(ProfileFile, WritesEveryFieldAndClosesTheFile) {
  int const fd = testing::memory_file();
  // A duplicate descriptor keeps the memory file reachable after the writer has closed `fd`.
  int const keep = ::dup(fd);
  ASSERT_TRUE(sample_report().write(zelvor::UniqueFd(fd)).has_value());
  // F_GETFD on a closed descriptor returns -1, which shows that write closed the descriptor it
  // took over.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // owned and closed by the writer

  ::lseek(keep, 0, SEEK_SET);
  // Reads the one stream-framed message back from byte 0; the seek above is needed because the
  // duplicate shares the file offset that the writer left at the end.
  capnp::StreamFdMessageReader message(keep);
  auto root = message.getRoot<profile_capnp::Profile>();
  EXPECT_EQ(root.getVersion(), 5u);
  EXPECT_EQ(root.getClockHz(), 1'330'000'000u);
  ASSERT_EQ(root.getTiles().size(), 2u);
  auto tile = root.getTiles()[0];
  EXPECT_EQ(tile.getTile(), 17u);
  ASSERT_EQ(tile.getSamples().size(), 2u);
  auto sample = tile.getSamples()[0];
  // The start 0xFFFFFFF0 above the end 0x10 is stored exactly as given, because no cycle
  // difference is ever formed.
  EXPECT_EQ(sample.getStart(), 0xFFFFFFF0u);
  EXPECT_EQ(sample.getEnd(), 0x10u);
  auto step = sample.getStep();
  EXPECT_EQ(step.getIndex(), 0u);
  EXPECT_EQ(step.getRegion(), 0x80000007u);
  EXPECT_EQ(step.getAuxA(), 3u);
  EXPECT_EQ(step.getKind(), application_capnp::ProfileStepKind::EXCHANGE);
  EXPECT_EQ(step.getAuxB(), 480u);
  EXPECT_EQ(std::string(step.getKindName().cStr()), "exchange");
  EXPECT_EQ(std::string(step.getMetadata()[0].getValue().cStr()), "phase 7");
  auto activity = step.getActivities()[0];
  EXPECT_EQ(activity.getKind(), application_capnp::ProfileActivityKind::RECEIVE);
  EXPECT_EQ(activity.getStartCycle(), 4u);
  EXPECT_EQ(activity.getEndCycle(), 40u);
  EXPECT_EQ(activity.getDetail(), 2u);
  EXPECT_TRUE(activity.getFlag());
  auto second = tile.getSamples()[1].getStep();
  EXPECT_EQ(second.getKind(), application_capnp::ProfileStepKind::SYNC);
  EXPECT_EQ(std::string(second.getLabel().cStr()), "operation.3");
  // The second tile keeps its empty sample list instead of being dropped.
  EXPECT_EQ(root.getTiles()[1].getSamples().size(), 0u);
  ::close(keep);
}

TEST(ProfileFile, EmptyProfileLayout) {
  int const fd = testing::memory_file();
  int const keep = ::dup(fd);
  ASSERT_TRUE((ProfileReport{.tiles = {}, .clock_hz = 250}).write(zelvor::UniqueFd(fd)).has_value());
  std::string const bytes = testing::file_contents(keep);
  ::close(keep);
  // The file needs at least the 8-byte segment table followed by four words: the root pointer, two
  // data words and the tiles pointer.
  ASSERT_GE(bytes.size(), 8u + 4 * 8);
  std::uint64_t words[4];
  std::memcpy(words, bytes.data() + 8, sizeof words);
  // A struct pointer with offset 0 has its low bits clear, its data-word count in bits 32..47 and
  // its pointer count in bits 48..63, which gives 2<<32 | 1<<48.
  EXPECT_EQ(words[0], std::uint64_t{2} << 32 | std::uint64_t{1} << 48);  // root: 2 data words, 1 pointer
  EXPECT_EQ(words[1], 5u);                                               // version
  // The first data word holds version and the second holds clock_hz.
  EXPECT_EQ(words[2], 250u);                                             // clock_hz at byte 8
  // Low bits 01 mark a list pointer, and its element count sits in bits 35..63, so shifting by 35
  // reads 0 for the empty tiles list.
  EXPECT_EQ(words[3] & 3, 1u);                                           // tiles: a list pointer
  EXPECT_EQ(words[3] >> 35, 0u);                                         // with no elements
}

TEST(ProfileFile, RefusesTextsReadersWouldRefuse) {
  ProfileReport report = sample_report();
  // These bytes are not valid UTF-8, as the expected message states.
  report.tiles[0].samples[1].step.label = "\xC0\x80";
  int const fd = testing::memory_file();
  int const keep = ::dup(fd);
  auto written = report.write(zelvor::UniqueFd(fd));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0");
  // The file stays empty because building fails before write_message runs, so no byte reaches the
  // descriptor.
  EXPECT_EQ(testing::file_contents(keep), "");
  ::close(keep);
}

#if defined(TXU_PACKAGE_CAPNP_TOOL) && defined(TXU_PACKAGE_SCHEMA_DIR)
TEST(ProfileFile, SchemaToolDecodesWrittenProfile) {
  // The tool path is fixed at build time, so the test is skipped when no file exists at that path
  // at run time.
  if (!std::filesystem::exists(TXU_PACKAGE_CAPNP_TOOL)) GTEST_SKIP() << "no schema tool";
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
  char directory[] = "/tmp/txu_profile_test.XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  std::filesystem::path const path = std::filesystem::path(directory) / "profile.bin";
  ASSERT_TRUE(sample_report().write_file(path).has_value());
  // The tool reads the file on stdin, and stderr is merged into the captured output so a decode
  // error shows in the failure message.
  std::string const command = std::string(TXU_PACKAGE_CAPNP_TOOL) + " decode " + TXU_PACKAGE_SCHEMA_DIR +
                              "/profile.capnp Profile < " + path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose returns the command's wait status, which is 0 only when the tool exited cleanly.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove_all(directory);
  // 4294967280 is 0xFFFFFFF0 written in decimal, the first sample's start reading.
  for (const char* expected : {"version = 5", "clockHz = 1330000000", "tile = 17", "start = 4294967280",
                               "kind = receive", "label = \"operation.3\""}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
}
#endif

}  // namespace
}  // namespace txu_package
