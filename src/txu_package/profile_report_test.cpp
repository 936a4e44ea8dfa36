// Tests of decoding the cycle-profile output binding into per-tile samples.
#include <gtest/gtest.h>

#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"

namespace txu_package {
namespace {

// Writes value in little-endian order at byte `at`; vector::at throws instead of writing past the
// end.
void put_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets only index, kind and kind_name, so two calls with the same index produce equal steps for
// the report comparison.
ProfileStep step(std::uint32_t index) {
  ProfileStep result;
  result.index = index;
  result.kind = ProfileStepKind::Work;
  result.kind_name = "gemm";
  return result;
}

// Outputs: "data" whose slices end at 256 bytes, then "profile.cycles" with one slice per tile.
Application profiled(std::vector<TileProfilePlan> plans, std::vector<RegionSlice> profile_slices) {
  // minimal_application supplies tile 3, and tile 1 is added here so that both plan tiles exist.
  Application application = testing::minimal_application();
  application.tiles.push_back(
      TileImage{.physical_tile = 1, .entry_address = 0, .reserved = 0, .runtime_state_base = 0, .segments = {}});
  // The tests place the profile readings from byte 256 onward, after the bytes of "data".
  application.outputs = {
      Binding{.name = "data",
              .element_type = "f32",
              .shape = {64},
              .slices = {RegionSlice{.tile = 3, .address = 0x60000, .offset = 128, .size = 128},
                         RegionSlice{.tile = 1, .address = 0x60000, .offset = 0, .size = 128}}},
      Binding{.name = "profile.cycles", .element_type = "u32", .shape = {}, .slices = std::move(profile_slices)},
  };
  application.profile_tiles = std::move(plans);
  return application;
}

// Plans list tile 3 before tile 1 and slices list tile 1 first, yet the report follows plan order.
// Tile 3 has two steps, so its slice is 12 bytes at bytes 256..267; tile 1 has one step, so its
// slice is 8 bytes at bytes 268..275.
TEST(ProfileReport, DecodesRawReadingsAfterEarlierOutputs) {
  Application const application = profiled(
      {TileProfilePlan{.tile = 3, .steps = {step(0), step(1)}}, TileProfilePlan{.tile = 1, .steps = {step(0)}}},
      {RegionSlice{.tile = 1, .address = 0x586E0, .offset = 12, .size = 8},
       RegionSlice{.tile = 3, .address = 0x586E0, .offset = 0, .size = 12}});
  // Every unwritten byte is 0xEE, so a read from the wrong offset would show up in the comparison.
  std::vector<std::uint8_t> output(256 + 20, 0xEE);
  // Tile 3 from byte 256: c0, c1, c2; a reading that wraps is kept as read.
  put_le32(output, 256, 0xFFFFFFF0);
  put_le32(output, 260, 0x10);
  // Reading c1 = 0x10 ends step 0 and also starts step 1.
  put_le32(output, 264, 0x50);
  // Tile 1 from byte 268.
  put_le32(output, 268, 1000);
  // The output is 276 bytes, and this last reading fills it exactly.
  put_le32(output, 272, 1234);

  auto report = application.profile_report(output, 1'330'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->clock_hz, 1'330'000'000u);
  ProfileReport const expected{
      .tiles = {TileProfile{.tile = 3,
                            .samples = {CycleSample{.step = step(0), .start = 0xFFFFFFF0, .end = 0x10},
                                        CycleSample{.step = step(1), .start = 0x10, .end = 0x50}}},
                TileProfile{.tile = 1, .samples = {CycleSample{.step = step(0), .start = 1000, .end = 1234}}}},
      .clock_hz = 1'330'000'000};
  EXPECT_EQ(*report, expected);
}

// Tile 3 has two 8-byte slices, and the second one at offset 8 is kept, so the readings come from
// bytes 264 and 268.
TEST(ProfileReport, LaterSliceOfATileWins) {
  Application const application = profiled({TileProfilePlan{.tile = 3, .steps = {step(0)}}},
                                           {RegionSlice{.tile = 3, .address = 0x586E0, .offset = 0, .size = 8},
                                            RegionSlice{.tile = 3, .address = 0x586E0, .offset = 8, .size = 8}});
  std::vector<std::uint8_t> output(256 + 16, 0);
  put_le32(output, 264, 5);
  put_le32(output, 268, 9);
  auto report = application.profile_report(output, 1);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->tiles.at(0).samples.at(0).start, 5u);
  EXPECT_EQ(report->tiles.at(0).samples.at(0).end, 9u);
}

TEST(ProfileReport, NoPlansGiveAnEmptyReport) {
  // With no plans, no tile is looked up in output, so an empty span succeeds as long as the
  // profile binding exists.
  auto report = profiled({}, {}).profile_report({}, 7);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (ProfileReport{.tiles = {}, .clock_hz = 7}));
}

TEST(ProfileReport, Failures) {
  // Three steps need four readings, which is 16 bytes, the size of `sixteen`.
  std::vector<TileProfilePlan> const three_steps = {TileProfilePlan{.tile = 3, .steps = {step(0), step(1), step(2)}}};
  RegionSlice const sixteen{.tile = 3, .address = 0x586E0, .offset = 0, .size = 16};
  std::vector<std::uint8_t> const output(256 + 16, 0);

  struct Case {
    Application application;
    std::size_t output_size;
    std::string expected;
  };
  Application no_binding = profiled(three_steps, {sixteen});
  // Dropping the last output removes "profile.cycles".
  no_binding.outputs.pop_back();
  Application overflowing = profiled(three_steps, {sixteen});
  // Two outputs whose slices reach past UINT64_MAX - 4 come before the profile binding, and adding
  // their host sizes trips the overflow check.
  overflowing.outputs[0].slices = {RegionSlice{.tile = 3, .address = 0x60000, .offset = UINT64_MAX - 4, .size = 4},
                                   RegionSlice{.tile = 3, .address = 0x60000, .offset = 0, .size = 4}};
  overflowing.outputs.insert(overflowing.outputs.begin(), overflowing.outputs[0]);
  overflowing.outputs[0].name = "first";
  // With the profile at base 256, an offset of UINT64_MAX - 8 wraps and is caught by the first
  // range test.
  Application far_offset =
      profiled(three_steps, {RegionSlice{.tile = 3, .address = 0x586E0, .offset = UINT64_MAX - 8, .size = 16}});

  // Each case fails a different check of profile_report, and the cases are listed in the order
  // those checks run.
  std::vector<Case> const cases = {
      {no_binding, output.size(), "application has no cycle profile binding"},
      {overflowing, output.size(), "output binding size overflow"},
      {profiled(three_steps, {}), output.size(), "cycle profile has no slice for tile 3"},
      {profiled(three_steps, {RegionSlice{.tile = 3, .address = 0x586E0, .offset = 0, .size = 12}}), output.size(),
       "cycle profile slice for tile 3 has size 12, expected 16"},
      {far_offset, output.size(), "profile output range overflow"},
      {profiled(three_steps, {sixteen}), output.size() - 1, "profile binding exceeds runtime output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // first() trims the shared buffer to each case's size; the last case is one byte short,
    // because 256 + 16 = 272 exceeds 271.
    auto report = c.application.profile_report(std::span(output).first(c.output_size), 1);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "invalid package: " + c.expected);
  }
  // With the full output the same plan decodes.
  EXPECT_TRUE(profiled(three_steps, {sixteen}).profile_report(output, 1).has_value());
}

}  // namespace
}  // namespace txu_package
