// Best-fit allocation of host data.
#include "txu_codegen/host/data_arena.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace txu_codegen::host {
namespace {

using ::testing::ElementsAre;

constexpr std::uint32_t a = 0x60000;
constexpr std::uint32_t c = 0x70000;

TEST(DataArena, BestFitPrefersTheSmallestLeftover) {
  // Aligning a+2 up to a+4 leaves 0 spare bytes, against 4 in the second range, so the first range
  // wins and keeps its 2-byte head.
  DataArena aligned_fit({{a + 2, a + 16}, {c, c + 16}});
  EXPECT_EQ(aligned_fit.allocate(12), a + 4);
  EXPECT_THAT(aligned_fit.ranges(), ElementsAre(AddressRange{a + 2, a + 4}, AddressRange{c, c + 16}));

  DataArena exact({{a, a + 32}, {c, c + 12}});
  // An exact fit with 0 spare bytes beats 20 spare bytes, and the used range leaves no remainder.
  EXPECT_EQ(exact.allocate(12), c);
  EXPECT_THAT(exact.ranges(), ElementsAre(AddressRange{a, a + 32}));
}

TEST(DataArena, EqualLeftoversTakeTheLowerAddress) {
  DataArena arena({{c, c + 16}, {a, a + 16}});
  EXPECT_EQ(arena.allocate(12), a);
  EXPECT_EQ(arena.allocate(12), c);
  EXPECT_THAT(arena.ranges(), ElementsAre(AddressRange{a + 12, a + 16}, AddressRange{c + 12, c + 16}));
}

TEST(DataArena, FailsWhenNothingFits) {
  // a+1 aligns to a+4 with only 8 bytes left, the second start is past 0xFFFFFFFC, and the third
  // range is 8 bytes long; the failure keeps all three ranges.
  DataArena arena({{a + 1, a + 12}, {0xFFFFFFFD, 0xFFFFFFFF}, {c, c + 8}});
  auto const result = arena.allocate(12);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid package build: insufficient tile SRAM for 12 host-data bytes");
  EXPECT_EQ(arena.ranges().size(), 3u);
}

}  // namespace
}  // namespace txu_codegen::host
