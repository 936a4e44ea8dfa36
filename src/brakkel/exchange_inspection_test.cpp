/*
 * Tests the inspection and export functions on packages built by hand. Each call to add_row puts
 * one segment of little-endian words on a tile image and adds a matching "exchange row" region.
 * The tests check the summary counts, the order of the longest rows, the per-tile listing, the two
 * errors for regions without a tile or without an exact segment, and a JSON export that is read
 * back, including its failure to create a file.
 */
#include "brakkel/exchange_inspection.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brakkel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creates the tile image on first use. It then adds a segment and a region of the same size, 4
// bytes per word, so that inspection finds an exact match.
void add_row(txu_package::Application& app, std::uint32_t tile, std::uint32_t address,
             const std::vector<std::uint32_t>& words) {
  auto image = std::ranges::find(app.tiles, tile, &txu_package::TileImage::physical_tile);
  if (image == app.tiles.end()) {
    app.tiles.push_back(
        {.physical_tile = tile, .entry_address = 0, .reserved = 0, .runtime_state_base = 0, .segments = {}});
    // After push_back, the new image is the last element.
    image = app.tiles.end() - 1;
  }
  txu_package::Segment segment{
      .address = address, .memory_size = static_cast<std::uint32_t>(4 * words.size()), .flags = 0, .data = {}};
  for (std::uint32_t word : words) {
    // Writes the low byte first, the inverse of the little-endian load that inspection performs.
    for (int b = 0; b < 4; ++b) segment.data.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  }
  image->segments.push_back(segment);
  app.debug_regions.push_back({.name = "exchange row", .tile = tile, .start = address, .size = segment.memory_size});
}

TEST(InspectExchangeRows, CountsKindsAndOrdersTheLongestRows) {
  txu_package::Application app;
  add_row(app, 5, 0x50000, {0x70003FFB, 0x40A00000});  // offset send, delay: 2 words, 2 cycles
  add_row(app, 3, 0x50000, {0x78000000, 0x60000000, 0x80000000, 0x43A00000});
  add_row(app, 5, 0x50100, {0x40A00002, 0x43A00000});  // a longer delay: 2 words, more cycles
  app.debug_regions.push_back({.name = "other", .tile = 9, .start = 0, .size = 4});
  auto text = inspect_exchange_rows(app, 3);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Addresses are printed in decimal in the list: 327680 is 0x50000 and 327936 is 0x50100. The
  // 4-word row on tile 3 comes first, then the two 2-word rows ordered by events, 3 before 2. The
  // "other" region on tile 9 is not counted.
  EXPECT_THAT(*text, StartsWith("exchangeRows=3 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, "
                                "unknown]=[1, 1, 0, 0, 1, 1] longest=[(4, 2, 3, 327680, [1, 0, 0, 0, 1, 1]), "
                                "(2, 3, 5, 327936, [0, 0, 0, 0, 0, 0]), (2, 2, 5, 327680, [0, 1, 0, 0, 0, 0])]\n"
                                "tile=3 row=0x50000 words=4 events=2 counts=[1, 0, 0, 0, 1, 1]\n"));

  // No row lies on tile 7, so everything from the first newline onward is just that newline.
  auto without_tile = inspect_exchange_rows(app, 7);
  ASSERT_TRUE(without_tile.has_value());
  EXPECT_EQ(without_tile->substr(without_tile->find('\n')), "\n");
}

TEST(InspectExchangeRows, NoRowsAndBadRegions) {
  txu_package::Application app;
  // An empty package gives zero rows, zero counts, an empty list and no listing.
  auto empty = inspect_exchange_rows(app, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n");

  add_row(app, 1, 0x50000, {0x43A00000, 0x43A00000});
  // Each copy breaks one thing in the valid package. The first has a region on a tile without an
  // image, the second a region size of 4 against an 8-byte segment, and the third data shortened
  // to 4 bytes while the memory size stays 8.
  txu_package::Application missing = app;
  missing.debug_regions[0].tile = 2;
  EXPECT_EQ(inspect_exchange_rows(missing, {}).error().message(), "exchange debug region refers to a missing tile");
  txu_package::Application longer = app;
  longer.debug_regions[0].size = 4;
  EXPECT_EQ(inspect_exchange_rows(longer, {}).error().message(), "exchange debug region has no exact package segment");
  txu_package::Application uninitialised = app;
  uninitialised.tiles[0].segments[0].data.resize(4);
  EXPECT_EQ(inspect_exchange_rows(uninitialised, {}).error().message(),
            "exchange debug region has no exact package segment");
}

// Sums 0 + 3 transfers over two phases. The test reads the file back to check that the round trip
// is equal, then checks that a path in a missing directory fails at fopen with the "create"
// context as the message.
TEST(ExportExchangeSchedule, WritesJsonAndCountsTransfers) {
  txu_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(2);
  snapshot.phases[1].transfers.resize(3);
  auto const path = std::filesystem::temp_directory_path() / "brakkel-export-test.json";
  auto line = export_exchange_schedule(snapshot, path);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(*line, "exchangeSchedule=" + path.string() + " tiles=64 phases=2 transfers=3");
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(txu_codegen::exchange::read_snapshot_json(text.str()), snapshot);
  std::filesystem::remove(path);
  auto failed = export_exchange_schedule(snapshot, "/nonexistent-folder/s.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "create /nonexistent-folder/s.json");
}

}  // namespace
}  // namespace brakkel
