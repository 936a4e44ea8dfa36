/*
 * Checks the binding helpers on hand-built bindings. A binding's size is its largest slice end,
 * and an output binding's offset is the sum of the sizes before it. The helpers also count
 * distinct tiles, read little-endian words from slices and fill an input image with one half
 * value. Each test also drives the error paths for overflow, missing bindings and malformed
 * slices.
 */
#include "brakkel/bindings.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brakkel {
namespace {

using txu_package::Binding;
using txu_package::RegionSlice;

// Builds a binding with only a name and slices; every other field keeps its default.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  Binding b;
  b.name = std::move(name);
  b.slices = std::move(slices);
  return b;
}

// The address is fixed at 0; only tile, offset and size matter to the helpers tested here.
RegionSlice slice(std::uint32_t tile, std::uint64_t offset, std::uint64_t size) {
  return RegionSlice{.tile = tile, .address = 0, .offset = offset, .size = size};
}

TEST(Bindings, SizesAndOffsets) {
  std::vector<Binding> const outputs = {
      binding("output.0", {slice(3, 8, 8), slice(1, 0, 8)}),  // out of order: size 16
      binding("empty", {}),
      binding("profile.start-cycle", {slice(0, 4, 4), slice(1, 0, 4)}),
  };
  // The slice ends are 16 and 8, so the size is the larger, 16, whatever the slice order.
  EXPECT_EQ(binding_size(outputs[0]), 16U);
  EXPECT_EQ(binding_size(outputs[1]), 0U);
  // 16 + 0 + 8: the empty binding adds nothing to the total.
  EXPECT_EQ(binding_sizes_total(outputs), 24U);

  auto first = output_binding(outputs, "output.0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->binding, &outputs[0]);
  EXPECT_EQ(first->offset, 0U);
  auto third = output_binding(outputs, "profile.start-cycle");
  ASSERT_TRUE(third);
  // The third binding starts after output.0 (16 bytes) and the empty one (0 bytes).
  EXPECT_EQ(third->offset, 16U);
  auto missing = output_binding(outputs, "output.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "package has no output.1 output binding");

  // "huge" ends at max - 1 + 1 = max, so "next" starts at max and "last" would start at max + 4,
  // which no longer fits in 64 bits.
  std::vector<Binding> const overflowing = {
      binding("huge", {slice(0, std::numeric_limits<std::uint64_t>::max() - 1, 1)}), binding("next", {slice(0, 0, 4)}),
      binding("last", {slice(0, 0, 4)})};
  auto overflow = output_binding(overflowing, "last");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "host output binding offset overflow");
}

TEST(Bindings, TileCountOfTheFirstOutput) {
  // "other" has tile 9 but is not counted; only output.0's tiles {4, 2, 4} are, giving 2 distinct
  // tiles.
  std::vector<Binding> outputs = {binding("other", {slice(9, 0, 2)}),
                                  binding("output.0", {slice(4, 0, 2), slice(2, 2, 2), slice(4, 4, 2)})};
  auto count = binding_tile_count(outputs);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2U);

  outputs[1].slices.clear();
  // 65536 distinct tiles is one more than a u16 can hold.
  for (std::uint32_t tile = 0; tile < 65536; ++tile) outputs[1].slices.push_back(slice(tile, tile, 1));
  auto too_many = binding_tile_count(outputs);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "binding tile count exceeds u16");

  EXPECT_EQ(binding_tile_count(std::vector<Binding>{}).error().message(), "package has no output.0 output binding");
}

TEST(Bindings, U32ValuesInSliceOrder) {
  std::vector<Binding> const outputs = {
      binding("output.0", {slice(0, 0, 4)}),
      binding("profile.end-cycle", {slice(0, 4, 4), slice(1, 0, 4)}),
      binding("bad", {slice(0, 0, 4), slice(1, 4, 2)}),
  };
  // output.0 takes host bytes 0..3, so profile.end-cycle starts at host byte 4.
  std::vector<std::uint8_t> const host = {0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02, 0x03, 0x04,
                                          0x10, 0x20, 0x30, 0x40, 0,    0,    0,    0};
  auto words = binding_u32_values(outputs, host, "profile.end-cycle");
  ASSERT_TRUE(words) << words.error().message();
  // The first slice sits at binding offset 4, which is host bytes 8..11 (10 20 30 40), read low
  // byte first; the second slice is host bytes 4..7.
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0x40302010, 0x04030201}));

  // The two-byte slice fails before any word is read, even though the first slice is fine.
  auto mixed = binding_u32_values(outputs, host, "bad");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "profile binding bad contains a non-u32 slice");

  // The binding ends at 4 + 8 = 12, one byte past the 11 bytes kept.
  auto short_host = binding_u32_values(outputs, std::span(host).first(11), "profile.end-cycle");
  ASSERT_FALSE(short_host);
  EXPECT_EQ(short_host.error().message(), "profile binding profile.end-cycle exceeds host output");

  // p starts at 8, behind output.0. Its slice then begins at 8 + max - 9 = max - 1, and its 4-byte
  // end passes 2^64.
  std::vector<Binding> const far = {binding("output.0", {slice(0, 0, 8)}),
                                    binding("p", {slice(0, std::numeric_limits<std::uint64_t>::max() - 9, 4)})};
  EXPECT_EQ(binding_u32_values(far, host, "p").error().message(), "profile offset overflow");
}

TEST(Bindings, FilledF16Image) {
  // The slice ends are 6 and 2, so the image is 6 bytes: three copies of the value, each with its
  // low byte 0x00 first.
  auto bytes = filled_f16_binding(binding("left", {slice(0, 2, 4), slice(1, 0, 2)}), 0x3C00);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0x3C, 0x00, 0x3C, 0x00, 0x3C}));
  EXPECT_EQ(filled_f16_binding(binding("left", {}), 0x3C00).error().message(), "binding has no slices");
  EXPECT_EQ(filled_f16_binding(binding("odd", {slice(0, 0, 3)}), 0x3C00).error().message(),
            "binding odd has an odd byte count");
}

}  // namespace
}  // namespace brakkel
