// Tests of the flat tile image rebuilt from a tile's segments.
#include <gtest/gtest.h>

#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"
#include "zelvor/log.hpp"

namespace txu_package {
namespace {

// Expected size: the last end is 0x58000 + 0x6E0 = 0x586E0, and 0x586E0 - 0x4C010 = 0xC6D0 = 50896
// bytes.
TEST(TileImage, FlatImageFromSegments) {
  // Tile 3: 16 data bytes in a 32-byte segment at 0x4C010, and 0x6E0 bytes without data at 0x58000.
  Application const application = testing::full_application();
  // Capturing at trace level records the event that tile_image emits.
  zelvor::log::Capture const capture("trace");
  auto image = application.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->load_address, 0x4C010u);
  ASSERT_EQ(image->bytes.size(), 0xC6D0u);
  for (std::size_t i = 0; i < image->bytes.size(); ++i) {
    // Only the 16 data bytes (0xA0 to 0xAF) are copied. The other 16 bytes of the 32-byte segment,
    // the gap and the data-less segment all stay zero.
    std::uint8_t const expected = i < 16 ? static_cast<std::uint8_t>(0xA0 + i) : 0;
    ASSERT_EQ(image->bytes[i], expected) << "at offset " << i;
  }

  auto events = capture.events();
  auto event = std::find_if(events.begin(), events.end(),
                            [](const auto& e) { return e.message == "reconstructing tile image"; });
  ASSERT_NE(event, events.end());
  EXPECT_EQ(event->level, zelvor::log::Level::Trace);
  EXPECT_EQ(event->target, "txu_package");
  EXPECT_EQ(event->field("physical_tile"), "3");
  EXPECT_EQ(event->field("load_base"), "0x4c010");
  // The field is the decimal form of 0xC6D0.
  EXPECT_EQ(event->field("image_bytes"), "50896");
}

TEST(TileImage, BaseIsTheLowestSegmentWhateverTheOrder) {
  Application application = testing::minimal_application();
  // The segments are listed higher address first. The base is the minimum, 0x4C010, and the end is
  // max(0x4C024, 0x4C012), giving 0x14 bytes. The one-byte data of the two-byte segment leaves
  // byte 1 zero, and the 7s land at offset 0x10.
  application.tiles[0].segments = {
      Segment{.address = 0x4C020, .memory_size = 4, .flags = 0, .data = {7, 7, 7, 7}},
      Segment{.address = 0x4C010, .memory_size = 2, .flags = 0, .data = {1}},
  };
  auto image = application.tile_image(3);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->load_address, 0x4C010u);
  std::vector<std::uint8_t> expected(0x14, 0);
  expected[0] = 1;
  for (std::size_t i = 0x10; i < 0x14; ++i) expected[i] = 7;
  EXPECT_EQ(image->bytes, expected);
}

TEST(TileImage, Failures) {
  Application application = testing::full_application();
  // Tile 9 is not in the full application.
  auto unknown = application.tile_image(9);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid package: unknown tile 9");

  // Relies on tiles[1] being physical tile 1. tile_image does no validation, so the cleared list
  // reaches its empty-segment check.
  application.tiles[1].segments.clear();
  auto empty = application.tile_image(1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid package: tile has no loadable segments");
}

}  // namespace
}  // namespace txu_package
