// Tests of the simulated device's tile SRAM and of the bootloaders' checks of a batch.
#include "txu_sim/loader.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "txu_sim/device.hpp"
#include "txu_sim/kernel_requests.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_sim {
namespace {

using zelvor::little_endian::store;

TEST(TileSram, ReadsOfUntouchedMemorySeeZerosAndAllocateNothing) {
  Sram sram;
  std::vector<std::uint8_t> bytes(8192, 0xAA);
  // Tile 1471 has never been written. The read yields zeros, and find still returns null
  // afterwards, so reading creates no tile.
  sram.read(1471, 0x4C000, bytes);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(8192, 0));
  EXPECT_EQ(sram.find(1471), nullptr);
  TileSram& tile = sram.tile(7);
  // Writing all zeros allocates no page.
  tile.write(0x4D000, std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(tile.allocated_pages(), 0U) << "zeros need no page";
  tile.write_u32(0x4CFFE, 0x11223344);  // straddles two pages
  EXPECT_EQ(tile.allocated_pages(), 2U);
  EXPECT_EQ(sram.read_u32(7, 0x4CFFE), 0x11223344U);
  // Little-endian: the two high bytes, 0x1122, land at 0x4D000, and the bytes after them read as
  // zero.
  EXPECT_EQ(sram.read_u32(7, 0x4D000), 0x1122U);
  // contains checks the whole range: 0xE7FFC + 4 ends exactly at the limit, one more byte passes
  // it, and 0x4BFFC starts below the window.
  EXPECT_TRUE(TileSram::contains(0xE7FFC, 4));
  EXPECT_FALSE(TileSram::contains(0xE7FFC, 5));
  EXPECT_FALSE(TileSram::contains(0x4BFFC, 4));
}

struct Bootloaders : ::testing::Test {
  // A 64 KiB zeroed buffer is attached as host buffer 0. Setting autoloader.tiles to 64 makes
  // marks go through the loader instead of being acknowledged only.
  Bootloaders() : buffer(0x10000, 0) {
    EXPECT_EQ(device.open(""), 0);
    EXPECT_EQ(device.map_window(), 0);
    const HostBufferRecord record{.id = 0,
                                  .length = static_cast<std::uint32_t>(buffer.size()),
                                  .address = reinterpret_cast<std::uintptr_t>(buffer.data())};
    EXPECT_EQ(device.request(request::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&record)), 0);
    device.inspect([](State& state) { state.autoloader.tiles = 64; });
  }

  // One frame of tile 9 in entry 3: the whole image in one frame.
  void put_frame(std::uint32_t index, std::uint32_t flags) {
    // Entry 3 points at offset 4096 with one frame. All other entries stay zero and are skipped.
    store<std::uint32_t>(buffer, 3 * 8, 4096);
    store<std::uint32_t>(buffer, 3 * 8 + 4, 1);
    std::span<std::uint8_t> frame = std::span(buffer).subspan(4096, 1024);
    store<std::uint32_t>(frame, 0, index);
    store<std::uint32_t>(frame, 4, 9);
    store<std::uint32_t>(frame, 8, flags);
    // The first payload byte, 0x5C, lands at secondary_loader_address.
    frame[16] = 0x5C;
    std::memset(frame.data() + 1008, 0xFF, 16);
  }

  Device device;
  std::vector<std::uint8_t> buffer;
};

TEST_F(Bootloaders, TakeAWellFormedBatchThenTheSentinelAndTheFinalMark) {
  put_frame(0, frame_last_flag);
  device.write(loader_mark_register, 1);
  // A taken batch clears the mark register.
  EXPECT_EQ(device.peek(loader_mark_register), 0U);
  // With the whole buffer at 0xFF the table is the sentinel. The next mark starts the loaded
  // tiles, and mark 5 becomes the final mark.
  std::memset(buffer.data(), 0xFF, buffer.size());
  device.write(loader_mark_register, 1);
  device.write(loader_mark_register, 5);
  device.inspect([](State& state) {
    EXPECT_EQ(state.loader.batches, 1U);
    EXPECT_EQ(state.loader.loaded_tiles, std::vector<std::uint32_t>{9});
    EXPECT_EQ(state.sram.read_u32(9, secondary_loader_address), 0x5CU);
    EXPECT_EQ(state.loader.final_mark, 5U);
    EXPECT_EQ(state.loader.phase, LoadPhase::Synchronized);
  });
}

TEST_F(Bootloaders, MalformedFrameLeavesTheMarkSet) {
  put_frame(0, 0);  // the last frame lacks its flag
  device.write(loader_mark_register, 1);
  // The rejected batch leaves the register at its written value.
  EXPECT_EQ(device.peek(loader_mark_register), 1U);
  device.inspect([](State& state) {
    EXPECT_EQ(state.loader.error, "batch 0: frame 0 of tile 9 is malformed");
    EXPECT_TRUE(state.loader.loaded_tiles.empty());
  });
}

}  // namespace
}  // namespace txu_sim
