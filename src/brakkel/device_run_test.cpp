/*
 * Exercises the shared device-run helpers against an in-memory simulated device and temporary
 * files. The Simulated helper wraps one simulator in a driver device and sets context states and
 * tile memory through the simulator's inspect hook. Each completion or report test therefore
 * arranges tile states first, then calls diagnose_completion or device_failure_diagnostics and
 * checks the exact text. The application helper builds tile images with one small code segment
 * whose words the report compares against readback. File tests use forked or capped children and
 * sparse files to show that failed writes leave the old file and that oversized inputs are refused
 * from their size.
 */
#include "brakkel/device_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/testing/capped_write.hpp"
#include "brakkel/testing/idle_package.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/log.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Start of every test tile's code segment; 0x4C010 is 311312 in decimal, the number the failure
// report prints for it.
constexpr std::uint32_t segment_address = 0x4C010;
// Lies outside the 32-byte segment; a tile stopped here counts as finished only when the
// completion symbol names this address and the runtime state word is set.
constexpr std::uint32_t symbol_address = 0x4C100;

// The simulator sits behind a shared pointer because the driver's device I/O gets a copy of it
// while the tests keep inspecting and changing it.
struct Simulated {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();
  // Declared after sim, so it is built from an already constructed simulator; members initialize
  // in declaration order.
  txu_driver::Device device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));

  // Overwrites state, pc and status together, so a call with the defaults also clears an earlier
  // pc and exception status, as the last step of the completion test relies on.
  void set(std::uint32_t tile, std::uint32_t context, std::uint32_t state, std::uint32_t pc = 0,
           std::uint32_t status = 0) {
    sim->inspect([&](txu_sim::State& s) {
      auto& c = s.contexts(tile).contexts[context];
      c.state = state;
      c.pc = pc;
      c.status = status;
    });
  }
  // Writes one 32-bit word into a tile's memory, used to make readback differ from the package or
  // to set the runtime state word.
  void store(std::uint32_t tile, std::uint32_t address, std::uint32_t value) {
    sim->inspect([&](txu_sim::State& s) { s.sram.tile(tile).write_u32(address, value); });
  }
};

// `tiles` tile images with one 32-byte code segment each, words 0x100 + i.
txu_package::Application application(std::uint32_t tiles) {
  txu_package::Application app;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    txu_package::Segment segment{.address = segment_address, .memory_size = 32, .flags = 0, .data = {}};
    // Emits each word low byte first: for i = 2, 0x102 becomes 02 01 00 00, which the report reads
    // back as 258.
    for (std::uint32_t i = 0; i < 8; ++i) {
      for (int b = 0; b < 4; ++b) segment.data.push_back(static_cast<std::uint8_t>((0x100 + i) >> (8 * b)));
    }
    // Every tile's runtime state word lives at 0x58000, where the completion test stores 1.
    app.tiles.push_back(txu_package::TileImage{.physical_tile = tile,
                                               .entry_address = segment_address,
                                               .reserved = 0,
                                               .runtime_state_base = 0x58000,
                                               .segments = {segment}});
  }
  return app;
}

// All supervisors are in state 0, so supervisor polling ends at once and the worker check fails on
// context 2 of tile 5, listed as (tile, context, state), well before the one-hour limit.
TEST(Completion, WorkerStillRunningFailsAtOnce) {
  Simulated s;
  auto const app = application(8);
  s.set(5, 2, 1);
  auto const start = std::chrono::steady_clock::now();
  auto result = diagnose_completion(s.device, app, 3600);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "workers did not halt: [(5, 2, 1)]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Counts are indexed by state 0 to 3: nineteen tiles in state 1 and tile 19 in state 2 give [0,
// 19, 1, 0], while only the first sixteen unfinished tiles are listed.
TEST(Completion, UnfinishedTilesAreAllCountedAndSixteenListed) {
  Simulated s;
  auto const app = application(20);
  for (std::uint32_t tile = 0; tile < 20; ++tile) s.set(tile, 0, tile == 19 ? 2 : 1);
  auto result = diagnose_completion(s.device, app, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "supervisors did not complete: counts=[0, 19, 1, 0] firstUnexpected=[(0, 1), (1, 1), (2, 1), (3, 1), "
            "(4, 1), (5, 1), (6, 1), (7, 1), (8, 1), (9, 1), (10, 1), (11, 1), (12, 1), (13, 1), (14, 1), (15, 1)]");
}

TEST(Completion, StoppedAtTheCompletionSymbolCountsOnlyWithTheStateWordSet) {
  Simulated s;
  auto app = application(1);
  // State 3 at the symbol address with status 0xA0, the only stop that can count as finished.
  s.set(0, 0, 3, symbol_address, 0xA0);
  // Without the symbol only state 0 finishes.
  EXPECT_FALSE(diagnose_completion(s.device, app, 0).has_value());
  app.debug_symbols.push_back({.name = std::string(completion_symbol), .address = symbol_address});
  EXPECT_FALSE(diagnose_completion(s.device, app, 0).has_value());
  // Sets tile 0's runtime state word, at its runtime_state_base, to 1; with the symbol present the
  // tile now finishes.
  s.store(0, 0x58000, 1);
  EXPECT_TRUE(diagnose_completion(s.device, app, 0).has_value());
  // Another exception at the symbol does not finish the tile.
  s.set(0, 0, 3, symbol_address, 0x90);
  EXPECT_FALSE(diagnose_completion(s.device, app, 0).has_value());
  // A saturating deadline: an enormous limit finishes as soon as the tile does.
  s.set(0, 0, 0);
  // Adding UINT64_MAX seconds to the current time would overflow unless the deadline saturates;
  // the tile is already finished, so the call returns at once.
  EXPECT_TRUE(diagnose_completion(s.device, app, UINT64_MAX).has_value());
}

// The first run on the idle package succeeds; forcing worker context 2 of tile 5 into state 1 then
// makes the next run fail, with the failure report as the message and the worker error as its
// cause.
TEST(RunInitializedProgram, AWorkerStillActiveFailsWithTheFailureReport) {
  auto sim = std::make_shared<txu_sim::Device>();
  sim->set_access_logging(false);
  const txu_package::Application& app = testing::idle_application();
  auto runtime = txu_runtime::Runtime::open_with("sim:", txu_sim_io::make_device_io(sim), testing::sim_configuration());
  ASSERT_TRUE(runtime.has_value()) << zelvor::Error::from(runtime.error()).message();
  ASSERT_TRUE(runtime->load(app, testing::sdk_bootloader(), app.host_exchange.startup_mark).has_value());

  std::vector<std::uint8_t> const run_input(4, 0);
  auto output = run_initialized_program(*runtime, app, {}, run_input, 10);
  ASSERT_TRUE(output.has_value()) << zelvor::render_report(output.error());

  sim->inspect([](txu_sim::State& s) { s.contexts(5).contexts[2].state = 1; });
  auto const start = std::chrono::steady_clock::now();
  auto failed = run_initialized_program(*runtime, app, {}, run_input, 3600);
  // The worker failure must come from the single check after polling, not from waiting out the
  // 3600-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(failed.has_value());
  // Finished supervisors stand at the completion symbol (state 3), so every tile gets an entry.
  EXPECT_THAT(failed.error().message(),
              StartsWith("deviceFailureDiagnostics=counts=[0, 0, 0, 1472] firstUnexpected=[(0, 3), (1, 3), "));
  EXPECT_THAT(failed.error().message(), HasSubstr(", Some(\"zelvor_static_completed+0x0\"), Some(("));
  EXPECT_THAT(failed.error().message(), HasSubstr("Ok([0, 1, 0, 0, 0, 0]), [(2, Ok((0, None)))]), (6, 3, "));
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "workers did not halt: [(5, 2, 1)]");
}

TEST(FailureReport, CodeWindowAroundThePcAndItsReadback) {
  Simulated s;
  auto const app = application(2);
  // Tile 1 reads back its packaged words except word 2, stored as 0xBAD (2989) against the
  // packaged 0x102 (258), which the report lists as (2, 258, 2989).
  for (std::uint32_t i = 0; i < 8; ++i) s.store(1, segment_address + 4 * i, i == 2 ? 0xBAD : 0x100 + i);
  // The supervisor stops in state 2 at segment_address + 4, printed as Ok(311316).
  s.set(1, 0, 2, segment_address + 4);
  std::string const report = device_failure_diagnostics(s.device, app);
  // Tile 0 stays in state 0 and tile 1 is in state 2, giving counts=[1, 0, 1, 0] with only tile 1
  // listed.
  EXPECT_THAT(report, StartsWith("counts=[1, 0, 1, 0] firstUnexpected=[(1, 2)]\n contexts=[(1, 2, Ok(311316), None"));
  EXPECT_THAT(report, HasSubstr(", Some((311312, 32, 0, [256, 257, 258, 259])), Some((8, 1, [(2, 258, 2989)])), "
                                "None, Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), "));
  EXPECT_THAT(report, HasSubstr(", Ok([0, 0, 0, 0, 0, 0]), [])]"));
}

TEST(FailureReport, PcOutsideEverySegmentStillReadsTheRest) {
  Simulated s;
  auto const app = application(1);
  // 0x60000 (393216) lies in no segment, so the code-window entries are None, yet the remaining
  // reads still appear; context 3 on the same tile is reported with its pc 0x60010 (393232).
  s.set(0, 0, 2, 0x60000);
  s.set(0, 3, 2, 0x60010);
  std::string const report = device_failure_diagnostics(s.device, app);
  EXPECT_THAT(report, HasSubstr("contexts=[(0, 2, Ok(393216), None, None, None, None, Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, "
                                "0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), "));
  EXPECT_THAT(report, HasSubstr("Ok([0, 0, 2, 0, 0, 0]), [(3, Ok((393232, None)))])]"));
}

// With no tile images, completion succeeds at once and the report holds empty lists.
TEST(FailureReport, NoTileImages) {
  Simulated s;
  txu_package::Application const app;
  EXPECT_TRUE(diagnose_completion(s.device, app, 0).has_value());
  EXPECT_EQ(device_failure_diagnostics(s.device, app), "counts=[0, 0, 0, 0] firstUnexpected=[]\n contexts=[]");
}

// Another descriptor holds the exclusive flock, so lock_device must first emit its info event with
// target "brakkel" and then block until that descriptor is closed.
TEST(DeviceLock, WaitsForAnotherHolderAfterItsInfoEvent) {
  auto const path = std::filesystem::temp_directory_path() / ("brakkel-lock-" + std::to_string(::getpid()));
  int const other = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  zelvor::log::Capture capture("info");
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto file = lock_device(path);
    EXPECT_TRUE(file.has_value() && file->has_value());
    acquired = true;
  });
  auto waiting = [&] {
    for (auto const& event : capture.events()) {
      if (event.message == "waiting for hardware ownership") return event.target == "brakkel";
    }
    return false;
  };
  // Waits up to about two seconds for the event before judging it missing.
  for (int i = 0; i < 2000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting());
  // A short pause after the event shows that the waiter is still blocked, not merely slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(acquired);
  ::close(other);
  waiter.join();
  EXPECT_TRUE(acquired);
  std::filesystem::remove(path);

  // No path yields success holding no file; a path in a missing folder fails with the path in the
  // message.
  auto none = lock_device(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = lock_device(std::filesystem::path("/nonexistent-folder/lock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open device lock /nonexistent-folder/lock");
}

// A write cut short by the child's output cap must leave the previous package unchanged and no
// temporary file in the folder.
TEST(PackageFile, AWriteCutShortKeepsTheOldPackage) {
  std::string pattern = (std::filesystem::temp_directory_path() / "device_run_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const folder = pattern;
  std::filesystem::path const path = folder / "p.txupkg";
  ASSERT_TRUE(write_package(application(2), path).has_value());
  std::string const old = testing::file_bytes(path);

  // Two full tile images, about 1.2 MiB: more than the child may write.
  txu_package::Application large = application(2);
  for (txu_package::TileImage& tile : large.tiles) {
    // 0x9C000 bytes is 638976, a whole tile's memory, so two tiles come to about 1.2 MiB.
    tile.segments = {txu_package::Segment{
        .address = 0x4C000, .memory_size = 0x9C000, .flags = 0, .data = std::vector<std::uint8_t>(0x9C000, 0x5A)}};
  }
  int const status = testing::write_in_capped_child([&] { return write_package(large, path).has_value(); });
  EXPECT_EQ(status, 1);  // the write failed
  EXPECT_TRUE(testing::file_bytes(path) == old) << "the old package was changed";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary file left
  std::filesystem::remove_all(folder);
}

// /dev/zero is refused from its all-zero header; a sparse gigabyte file is refused from its
// announced size without being read.
TEST(Configuration, RefusedFromItsHeaderWithoutReadingTheRest) {
  // An endless stream is no image.
  auto endless = read_configuration("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), "read /dev/zero");
  ASSERT_NE(endless.error().cause(), nullptr);
  EXPECT_EQ(endless.error().cause()->message(), "invalid device data: bad configuration image");

  // A sparse 1 GB file whose header announces one record is refused by its size, so the reading
  // child stays under 64 MiB.
  std::string pattern = (std::filesystem::temp_directory_path() / "device_run_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const folder = pattern;
  std::filesystem::path const path = folder / "large.txucfg";
  {
    zelvor::UniqueFd const file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::ftruncate(file.get(), 1'000'000'000), 0);
    ASSERT_EQ(::pwrite(file.get(), "TXUCFG1\0\1\0\0\0", 12, 0), 12);
  }
  // The read runs in a forked child so that wait4 reports the peak memory of that read alone.
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto read = read_configuration(path);
    ::_exit(!read.has_value() && read.error().cause() != nullptr &&
                    read.error().cause()->message() == "invalid device data: bad configuration image size"
                ? 0
                : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // ru_maxrss is in KiB on Linux, so this bound is 64 MiB, far below the gigabyte that reading the
  // whole file would need.
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak KiB";
  std::filesystem::remove_all(folder);
}

// A bootloader runs from a tile's memory: a larger file is refused from its size, an endless stream
// once it has given one byte more, so neither is read without end.
TEST(Bootloader, NoLargerThanATilesMemory) {
  // 638976 bytes is 0x9C000, the tile memory size used for the large package above.
  std::string const too_large = "invalid device data: bootloader image larger than the 638976 bytes of a tile's memory";
  auto endless = read_bootloader("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), "read /dev/zero");
  ASSERT_NE(endless.error().cause(), nullptr);
  EXPECT_EQ(endless.error().cause()->message(), too_large);

  std::string pattern = (std::filesystem::temp_directory_path() / "device_run_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const folder = pattern;
  std::filesystem::path const path = folder / "bootloader.elf";
  {
    zelvor::UniqueFd const file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    // The sparse gigabyte file must be refused from its size before reading; after shrinking it to
    // 4096 bytes it is read whole.
    ASSERT_EQ(::ftruncate(file.get(), 1'000'000'000), 0);  // sparse
  }
  auto large = read_bootloader(path);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(), "read " + path.string());
  ASSERT_NE(large.error().cause(), nullptr);
  EXPECT_EQ(large.error().cause()->message(), too_large);

  std::filesystem::resize_file(path, 4096);
  auto small = read_bootloader(path);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->size(), 4096u);
  std::filesystem::remove_all(folder);

  auto missing = read_bootloader("/nonexistent-folder/bootloader.elf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read /nonexistent-folder/bootloader.elf");
  ASSERT_NE(missing.error().cause(), nullptr);
}

// The error names the destination path, with the failing system call kept as its cause.
TEST(PackageFile, WriteNamesThePathItCannotCreate) {
  auto result = write_package(application(1), "/nonexistent-folder/p.txupkg");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "create /nonexistent-folder/p.txupkg");
  ASSERT_NE(result.error().cause(), nullptr);
}

}  // namespace
}  // namespace brakkel
