// Tests of the application loader over the simulated device: bootloader segments, tile frames,
// the autoloader, batches with their handshakes, the sentinel, the final mark and the clean-up.
#include "txu_driver/loader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "txu_driver/exchange_buffer_guard.hpp"
#include "txu_driver/testing/applications.hpp"
#include "txu_driver/testing/simulated_device.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_driver {
namespace {

using namespace std::chrono_literals;
using testing::bootloader_elf;
using testing::elf_with_segments;
using testing::open_simulated_device;
using testing::SimulatedDevice;
using testing::synthetic_application;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using zelvor::little_endian::load_u32;

// Gives image sizes from 1 to 3000 bytes that differ by tile: tile 100 gets 3700 % 3000 + 1 = 701
// bytes. All of them fall below 16692 and are padded.
std::size_t small_image(std::uint32_t tile) { return (tile * 37) % 3000 + 1; }
std::size_t one_byte(std::uint32_t) { return 1; }

// Builds a loader from the default test bootloader ELF; create itself touches no device register.
Loader make_loader(const SimulatedDevice& s) {
  auto loader = Loader::create(s.device, bootloader_elf());
  EXPECT_TRUE(loader.has_value());
  return std::move(*loader);
}

// The writes that restore the descriptors and the control register, as the guard does them.
Writes restore_writes(std::uint32_t control) {
  Writes writes;
  for (std::uint32_t k = 0; k < 8; ++k) writes.emplace_back(0x5404 + 1024 * k, 2);
  for (std::uint32_t k = 0; k < 8; ++k) writes.emplace_back(0x1B804 + 1024 * k, 0x0020820A);
  writes.emplace_back(0x2000, control);
  return writes;
}

TEST(Loader, KeepsTheOneBootloaderSegmentAt4C000Padded) {
  using Spec = txu_elf::ProgramHeaderSpec;
  const std::vector<std::uint8_t> thousand(1000, 0xAB);
  struct Case {
    std::vector<Spec> segments;
    std::string error;  // "" when accepted
  };
  // Accepted cases must yield the 1000-byte segment padded to 1024. The second case shows that a
  // zero-sized header at 0x4C000 and a segment at another address are both skipped. 4097 bytes
  // exceed the 4096-byte limit, and type 4 is not a loadable segment.
  const std::vector<Case> cases = {
      {{Spec{.virtual_address = 0x4C000, .data = thousand}}, ""},
      {{Spec{.virtual_address = 0x4C000, .data = {}, .memory_size = 0},
        Spec{.virtual_address = 0x50000, .data = thousand}, Spec{.virtual_address = 0x4C000, .data = thousand}},
       ""},
      {{Spec{.virtual_address = 0x4C000, .data = thousand}, Spec{.virtual_address = 0x4C000, .data = thousand}},
       "invalid device data: multiple bootloader load segments"},
      {{Spec{.virtual_address = 0x4C000, .data = std::vector<std::uint8_t>(4097, 1)}},
       "invalid device data: bootloader exceeds descriptor area"},
      {{Spec{.virtual_address = 0x50000, .data = thousand}}, "invalid device data: missing bootloader segment"},
      {{Spec{.type = 4, .virtual_address = 0x4C000, .data = thousand}},
       "invalid device data: missing bootloader segment"},
  };
  auto s = open_simulated_device();
  for (const Case& c : cases) {
    auto loader = Loader::create(s.device, elf_with_segments(c.segments));
    if (c.error.empty()) {
      ASSERT_TRUE(loader.has_value()) << loader.error().message();
      std::vector<std::uint8_t> expected = thousand;
      expected.resize(1024, 0);
      EXPECT_TRUE(std::ranges::equal(loader->bootloader(), expected));
    } else {
      ASSERT_FALSE(loader.has_value());
      EXPECT_EQ(loader.error().message(), c.error);
    }
  }
  const std::vector<std::uint8_t> not_elf = {1, 2, 3};
  auto refused = Loader::create(s.device, not_elf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<DriverError::Elf>(refused.error().variant));
  // Neither parsing nor refusal touches the device.
  EXPECT_TRUE(s.sim->access_log().empty());
}

TEST(FrameTile, FramesCarryIndexTileFlagPayloadAndTrailer) {
  EXPECT_EQ(frame_tile(4, {}).error().message(), "invalid device data: cannot frame empty tile image");
  // 1 byte gives one nearly empty frame, and 992 fills one frame exactly. 993 spills one byte into
  // a second frame, and 16692, the minimum loaded image, needs 17 frames.
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{992}, std::size_t{993}, std::size_t{16692}}) {
    const std::vector<std::uint8_t> image = testing::tile_pattern(9, bytes);
    auto framed = frame_tile(4100, image);
    ASSERT_TRUE(framed.has_value());
    const std::size_t frames = (bytes + 991) / 992;
    ASSERT_EQ(framed->size(), frames * 1024) << bytes;
    for (std::size_t k = 0; k < frames; ++k) {
      const std::span<const std::uint8_t> frame = std::span(*framed).subspan(k * 1024, 1024);
      EXPECT_EQ(load_u32(frame, 0), k);
      EXPECT_EQ(load_u32(frame, 4), 4100U);
      EXPECT_EQ(load_u32(frame, 8), k + 1 == frames ? 0x08000000U : 0U);
      EXPECT_EQ(load_u32(frame, 12), 0U);
      // Payload bytes beyond the image must be zero, and bytes 1008 to 1023 form the 0xFF trailer.
      for (std::size_t i = 0; i < 992; ++i) {
        const std::size_t at = k * 992 + i;
        ASSERT_EQ(frame[16 + i], at < bytes ? image[at] : 0) << bytes << " frame " << k << " byte " << i;
      }
      EXPECT_TRUE(std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
  }
  EXPECT_EQ(frame_tile(0, std::vector<std::uint8_t>(16692)).value().size(), 17U * 1024);
}

TEST(Autoloader, StreamsTheBootloaderAndCopiesItWithTwoCommands) {
  auto s = open_simulated_device();
  // A 2048-byte bootloader is 512 words, so the writes are one store to 0x2068, 512 data words to
  // 0x2070 and four command writes.
  const std::vector<std::uint8_t> bootloader = testing::tile_pattern(1, 2048);
  ASSERT_TRUE(s.device.initialize_tile_memory(1472, bootloader).has_value());
  const Writes writes = s.writes();
  ASSERT_EQ(writes.size(), 1U + 512 + 4);
  EXPECT_EQ(writes.front(), (std::pair<std::uint32_t, std::uint32_t>{0x2068, 0}));
  EXPECT_EQ(writes[1], (std::pair<std::uint32_t, std::uint32_t>{0x2070, load_u32(bootloader, 0)}));
  EXPECT_EQ(std::vector(writes.end() - 4, writes.end()),
            (Writes{{0x206C, 0x02000800}, {0x2068, 0x0010013F}, {0x206C, 0x0209C002}, {0x2068, 0xB7F3F}}));
  // One control read after every 32 data words, then one per busy poll of each command.
  EXPECT_EQ(std::ranges::count(s.reads(), 0x2068U), 512 / 32 + 2);
  s.sim->inspect([&](txu_sim::State& state) {
    EXPECT_EQ(state.autoloader.bootloader, bootloader);
    EXPECT_EQ(state.autoloader.tiles, 1472U);
  });

  for (const auto& [tiles, bytes] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1024}, {2049, 1024}, {64, 1000}, {64, 0}, {64, 5120}}) {
    EXPECT_EQ(s.device.initialize_tile_memory(tiles, std::vector<std::uint8_t>(bytes)).error().message(),
              "invalid device data: invalid autoloader memory initialization");
  }
}

TEST(Autoloader, BusyBitIsPolledForAtMostTwoSeconds) {
  auto s = open_simulated_device();
  // Three busy reads per command cost three sleeps each, so six in all for the two commands.
  s.sim->inspect([](txu_sim::State& state) { state.faults.autoloader_busy_reads = 3; });
  ASSERT_TRUE(s.device.initialize_tile_memory(64, std::vector<std::uint8_t>(1024)).has_value());
  EXPECT_EQ(s.clock->sleeps(), 6U) << "three polls see the busy bit of each command";

  // A busy bit that never clears must fail within 200 µs after the two-second limit, measured on
  // the manual clock.
  s.sim->inspect([](txu_sim::State& state) { state.faults.autoloader_stuck = true; });
  const auto start = s.clock->now();
  EXPECT_EQ(s.device.initialize_tile_memory(64, std::vector<std::uint8_t>(1024)).error().message(),
            "device timeout: hardware autoloader");
  EXPECT_GE(s.clock->now() - start, 2s);
  EXPECT_LT(s.clock->now() - start, 2s + 200us);
}

TEST(Loader, Loads1472TilesIn23BatchesAndRebuildsEveryImage) {
  auto s = open_simulated_device();
  // 1472 tiles are 23 batches of 64; with final mark 0, the loader signals 23.
  const txu_package::Application application = synthetic_application(1472, small_image);
  ASSERT_TRUE(make_loader(s).load(application, 0).has_value());

  s.sim->inspect([&](txu_sim::State& state) {
    EXPECT_EQ(state.loader.batches, 23U);
    EXPECT_EQ(state.loader.final_mark, 23U);
    EXPECT_EQ(state.loader.phase, txu_sim::LoadPhase::Synchronized);
    ASSERT_EQ(state.loader.loaded_tiles.size(), 1472U);
    EXPECT_TRUE(state.kernel.host_buffers.empty());
    // Each tile's SRAM from 0x4C010 must hold its image, padded with zeros to 16692 bytes.
    for (std::uint32_t tile = 0; tile < 1472; ++tile) {
      std::vector<std::uint8_t> expected = application.tile_image(tile).value().bytes;
      expected.resize(16692, 0);
      std::vector<std::uint8_t> loaded(expected.size());
      state.sram.read(tile, 0x4C010, loaded);
      ASSERT_EQ(loaded, expected) << "tile " << tile;
    }
  });
  // Every batch is a store of 1, its read-back and the wait; the sentinel waits first.
  const Writes writes = s.writes();
  // 23 batch handshakes plus the execute sentinel give 24 stores of 1.
  EXPECT_EQ(std::ranges::count(writes, std::pair<std::uint32_t, std::uint32_t>{0x302C, 1}), 24);
  EXPECT_EQ(std::ranges::count(writes, std::pair<std::uint32_t, std::uint32_t>{0x302C, 23}), 1);
  // The last request and the last access are the detach of buffer 0 when TransportAttachment is
  // destroyed.
  EXPECT_EQ(s.requests().back(), 0xC008ED0CU);
  EXPECT_EQ(s.sim->access_log().back().value, 0U) << "buffer id 0 is detached last";
}

TEST(Loader, GivenFinalMarkEndsTheLoadAndParksDescriptorsMeanwhile) {
  auto s = open_simulated_device();
  // A control value of 0xFFFF makes both the masked parking value and its restore easy to
  // recognize.
  s.sim->inspect([](txu_sim::State& state) { state.registers[0x2000 / 4] = 0xFFFF; });
  ASSERT_TRUE(make_loader(s).load(synthetic_application(64, one_byte), 0x1234).has_value());
  EXPECT_EQ(s.sim->inspect([](txu_sim::State& state) { return state.loader.final_mark; }), 0x1234U);

  const Writes writes = s.writes();
  // The test anchors on the write of 2048 to 0x3044 and expects the guard's writes directly after
  // it.
  const auto attach = std::ranges::find(writes, std::pair<std::uint32_t, std::uint32_t>{0x3044, 2048});
  ASSERT_NE(attach, writes.end());
  // Parking sets both descriptor sets to 0x07FFFFFA and writes the masked control, followed by the
  // loader's own eight writes of 2.
  Writes parking;
  for (std::uint32_t k = 0; k < 8; ++k) parking.emplace_back(0x5404 + 1024 * k, 0x07FFFFFA);
  for (std::uint32_t k = 0; k < 8; ++k) parking.emplace_back(0x1B804 + 1024 * k, 0x07FFFFFA);
  parking.emplace_back(0x2000, 0xFFFF & 0xFFFFFBFD);
  for (std::uint32_t k = 0; k < 8; ++k) parking.emplace_back(0x5404 + 1024 * k, 2);
  EXPECT_EQ(Writes(attach + 1, attach + 1 + parking.size()), parking);
  // The explicit restore after the final mark, then the guard's own on the way out.
  Writes tail = restore_writes(0xFFFF);
  // restore_all after the final mark and the guard's destructor each produce the same seventeen
  // writes, back to back at the very end.
  const Writes twice = [&] {
    Writes both = tail;
    both.insert(both.end(), tail.begin(), tail.end());
    return both;
  }();
  EXPECT_EQ(Writes(writes.end() - twice.size(), writes.end()), twice);
  EXPECT_EQ(s.sim->peek(0x2000), 0xFFFFU);
}

TEST(Loader, RefusesTileCountsAndImagesBeforeTheFirstBatch) {
  struct Case {
    std::size_t tiles;
    std::size_t (*bytes)(std::uint32_t);
    std::string error;
    bool touches_device;
  };
  // Only the oversized image reaches the device, because tile counts are checked before the
  // autoloader runs, while images are checked only in place_tile. 637857 bytes need 644 frames.
  const std::vector<Case> cases = {
      {0, one_byte, "package error: invalid package: application has no tiles", false},
      {65, one_byte, "invalid device data: tile count is not complete loader batches", false},
      {2112, one_byte, "invalid device data: tile count is not complete loader batches", false},
      {64, [](std::uint32_t tile) -> std::size_t { return tile == 5 ? 637857 : 1; },
       "invalid device data: tile 5 application image needs 644 frames, but the secondary loader accepts at most 643; "
       "image ends beyond 0xe7bb0",
       true},
  };
  for (const Case& c : cases) {
    auto s = open_simulated_device();
    auto loaded = make_loader(s).load(synthetic_application(c.tiles, c.bytes), 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.error);
    EXPECT_EQ(s.sim->access_log().empty(), !c.touches_device) << c.tiles;
    // Every failure leaves no host buffer attached.
    EXPECT_EQ(s.sim->inspect([](txu_sim::State& state) { return state.kernel.host_buffers.size(); }), 0U);
  }
}

TEST(Loader, AcceptsTheLargestImageAndRefusesOtherStarts) {
  auto s = open_simulated_device();
  // 637856 bytes fill exactly 643 frames, the largest accepted image, here in the last tile of the
  // batch.
  auto application =
      synthetic_application(64, [](std::uint32_t tile) -> std::size_t { return tile == 63 ? 637856 : 1; });
  ASSERT_TRUE(make_loader(s).load(application, 0).has_value());
  s.sim->inspect([&](txu_sim::State& state) {
    std::vector<std::uint8_t> loaded(637856);
    state.sram.read(63, 0x4C010, loaded);
    EXPECT_EQ(loaded, application.tiles[63].segments[0].data);
  });

  // Moving tile 2's segment to 0x4C000 shows its lowest address as 311296 in the decimal error
  // text; an empty segment list gives None.
  application.tiles[2].segments[0].address = 0x4C000;
  auto refused = make_loader(s).load(application, 0);
  EXPECT_EQ(refused.error().message(),
            "invalid device data: tile 2 begins at Some(311296), not secondary-loader address 0x4c010");
  application.tiles[2].segments.clear();
  EXPECT_EQ(make_loader(s).load(application, 0).error().message(),
            "invalid device data: tile 2 begins at None, not secondary-loader address 0x4c010");
}

TEST(Loader, MarkThatNeverClearsTimesOutAndReleasesEverything) {
  auto s = open_simulated_device();
  // The loader mark is never cleared, and the guard must write control 0x403 back on the failure
  // path.
  s.sim->inspect([](txu_sim::State& state) {
    state.mark(0x302C)->acknowledges = false;
    state.registers[0x2000 / 4] = 0x403;
  });
  const auto start = s.clock->now();
  auto loaded = make_loader(s).load(synthetic_application(128, one_byte), 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  // The first batch handshake waits out the full 10-second limit.
  EXPECT_GE(s.clock->now() - start, 10s);

  // After the last poll of the mark: the guard restores, then buffer 0 is detached.
  const std::vector<txu_sim::Access> log = s.sim->access_log();
  const auto last_poll = std::find_if(log.rbegin(), log.rend(), [](const txu_sim::Access& access) {
    return access.kind == txu_sim::Access::Kind::Read && access.address == 0x302C;
  });
  // After the last mark poll come seventeen restore writes, a read of the control register, then
  // the detach request for buffer 0.
  std::vector<txu_sim::Access> expected;
  for (const auto& [offset, value] : restore_writes(0x403)) {
    expected.push_back({.kind = txu_sim::Access::Kind::Write, .address = offset, .value = value});
  }
  expected.push_back({.kind = txu_sim::Access::Kind::Read, .address = 0x2000, .value = 0x403});
  expected.push_back({.kind = txu_sim::Access::Kind::Request, .address = 0xC008ED0C, .value = 0});
  EXPECT_EQ(std::vector(last_poll.base(), log.end()), expected);
  s.sim->inspect([](txu_sim::State& state) {
    EXPECT_TRUE(state.kernel.host_buffers.empty());
    // No batch was accepted, so the simulator counts none.
    EXPECT_EQ(state.loader.batches, 0U);
  });
}

TEST(Loader, FailedTransportAttachIsNotDetached) {
  auto s = open_simulated_device();
  // Attaching buffer id 0 fails with EIO, so the load stops before any handshake.
  s.sim->inspect([](txu_sim::State& state) { state.faults.failing_buffer_ids[0] = EIO; });
  auto loaded = make_loader(s).load(synthetic_application(64, one_byte), 0);
  EXPECT_EQ(loaded.error().message(), "attach host buffer: Input/output error (os error 5)");
  // Only the attach request is issued; no detach follows a failed attach.
  EXPECT_EQ(s.requests(), std::vector<std::uint32_t>{0xC008ED0B});
  EXPECT_TRUE(std::ranges::none_of(s.writes(), [](const auto& write) { return write.first == 0x302C; }));
}

}  // namespace
}  // namespace txu_driver
