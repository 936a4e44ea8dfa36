// Tests of the tile memory map: reservations, first-fit allocation and free-address queries.
#include "txu_codegen/memory/tile_memory_map.hpp"

#include <gtest/gtest.h>

namespace txu_codegen::memory {
namespace {

using Range = TileMemoryMap::Range;
// The tests use the window bounds as they are, so their expected addresses follow any change to
// them.
constexpr std::uint32_t kBase = TileMemoryMap::kWindowStart;
constexpr std::uint32_t kEnd = TileMemoryMap::kWindowEnd;

TEST(TileMemoryMap, ReservationsSplitTheFreeList) {
  TileMemoryMap map;
  EXPECT_EQ(map.free_list(), (std::vector<Range>{{kBase, kEnd}}));
  // A reservation at the very start of the window leaves only the part above it free.
  auto boot = map.reserve("boot", kBase, 0x4C010);
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(*boot, (MemoryAllocation{"boot", kBase, 0x4C010, kBase, 0x4C010}));
  EXPECT_EQ(map.free_list(), (std::vector<Range>{{0x4C010, kEnd}}));

  ASSERT_TRUE(map.reserve("aperture", 0x50000, 0x58000).has_value());
  // A reservation in the middle splits the single free range into two.
  EXPECT_EQ(map.free_list(), (std::vector<Range>{{0x4C010, 0x50000}, {0x58000, kEnd}}));
  EXPECT_EQ(map.allocations().size(), 2u);
}

TEST(TileMemoryMap, FailedReservationsChangeNothing) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("aperture", 0x50000, 0x58000).has_value());
  // Saved so the test can show that no failing case below changes the free list.
  const std::vector<Range> before = map.free_list();
  struct Case {
    std::uint32_t start, end;
    MemoryLayoutError error;
  };
  const Case cases[] = {
      // spans two free ranges
      {0x4F000, 0x59000, MemoryLayoutError::Overlap{.name = "r", .start = 0x4F000, .end = 0x59000}},
      // inside a reservation
      {0x51000, 0x52000, MemoryLayoutError::Overlap{.name = "r", .start = 0x51000, .end = 0x52000}},
      // past the window
      {0xE7000, 0xE9000, MemoryLayoutError::Overlap{.name = "r", .start = 0xE7000, .end = 0xE9000}},
      // below the window
      {0x4B000, 0x4C100, MemoryLayoutError::Overlap{.name = "r", .start = 0x4B000, .end = 0x4C100}},
      {0x60000, 0x60000, MemoryLayoutError::InvalidRequest{"r"}},
      {0x60010, 0x60000, MemoryLayoutError::InvalidRequest{"r"}},
  };
  for (const Case& c : cases) {
    // Each error carries the name "r" and the bounds as asked, not clipped to any free range.
    EXPECT_EQ(map.reserve("r", c.start, c.end), std::unexpected(c.error)) << c.start;
  }
  EXPECT_EQ(map.free_list(), before);
  // Only the aperture reservation is recorded; no failing case added one.
  EXPECT_EQ(map.allocations().size(), 1u);
}

TEST(TileMemoryMap, ErrorMessages) {
  EXPECT_EQ(MemoryLayoutError(MemoryLayoutError::InvalidRequest{"code"}).message(),
            "invalid tile-memory request for code");
  // The bounds in the message appear in lowercase hex.
  EXPECT_EQ(MemoryLayoutError(MemoryLayoutError::Overlap{.name = "rows", .start = 0x4f000, .end = 0x59000}).message(),
            "tile-memory region rows at 0x4f000..0x59000 overlaps another allocation");
  EXPECT_EQ(MemoryLayoutError(MemoryLayoutError::NoRange{.name = "rows", .bytes = 64}).message(),
            "no tile-memory range can satisfy rows (64 bytes)");
}

TEST(TileMemoryMap, AllocationAlignsPadsAndRoundsTheReservedEnd) {
  TileMemoryMap map;
  // The start rounds from kBase + 1 to kBase + 16. The size of 10 ends at kBase + 26, the extra 6
  // reach kBase + 32, and that is already a multiple of the granule 8.
  auto a = map.allocate(
      {.name = "a", .lower = kBase + 1, .upper = kEnd, .size = 10, .alignment = 16, .granule = 8, .extra = 6});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (MemoryAllocation{"a", kBase + 16, kBase + 26, kBase + 16, kBase + 32}));
  // The 16 bytes skipped by alignment stay free below the allocation.
  EXPECT_EQ(map.free_list(), (std::vector<Range>{{kBase, kBase + 16}, {kBase + 32, kEnd}}));
  EXPECT_EQ(map.allocations().back(), *a);
}

TEST(TileMemoryMap, AllocationMovesOnWhenTheRoundedEndPassesARange) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("hole", 0x4C040, 0x50000).has_value());
  // 60 bytes fit [0x4C000, 0x4C040), but the granule rounds the end past it.
  auto a = map.allocate({.name = "a", .lower = kBase, .upper = kEnd, .size = 60, .alignment = 1, .granule = 128});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->start, 0x50000u);
  EXPECT_EQ(a->reserved_end, 0x50080u);
  // The same with the window's upper bound cutting the first range short.
  TileMemoryMap capped;
  // The upper bound kBase + 32 is below the end kBase + 40, so the only range fails.
  auto b = capped.allocate({.name = "b", .lower = kBase, .upper = kBase + 32, .size = 40});
  EXPECT_EQ(b, std::unexpected(MemoryLayoutError::NoRange{.name = "b", .bytes = 40}));
  EXPECT_EQ(capped.free_list(), (std::vector<Range>{{kBase, kEnd}}));
  EXPECT_TRUE(capped.allocations().empty());
}

TEST(TileMemoryMap, InvalidAndUnsatisfiableAllocations) {
  struct Case {
    AllocationRequest request;
    MemoryLayoutError error;
  };
  // In order: size 0; alignment 0; alignment 12, which is not a power of two; granule 0; and an
  // empty window with lower equal to upper.
  const Case cases[] = {
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = 0}, MemoryLayoutError::InvalidRequest{"x"}},
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = 4, .alignment = 0}, MemoryLayoutError::InvalidRequest{"x"}},
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = 4, .alignment = 12},
       MemoryLayoutError::InvalidRequest{"x"}},
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = 4, .granule = 0}, MemoryLayoutError::InvalidRequest{"x"}},
      {{.name = "x", .lower = kEnd, .upper = kEnd, .size = 4}, MemoryLayoutError::InvalidRequest{"x"}},
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = kEnd - kBase + 1},
       MemoryLayoutError::NoRange{.name = "x", .bytes = kEnd - kBase + 1}},
      // A size that overflows 32 bits skips the range rather than wrapping.
      {{.name = "x", .lower = kBase, .upper = kEnd, .size = 0xFFFFFFF0u},
       MemoryLayoutError::NoRange{.name = "x", .bytes = 0xFFFFFFF0u}},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh map and must leave its single free range whole.
    TileMemoryMap map;
    EXPECT_EQ(map.allocate(c.request), std::unexpected(c.error)) << c.request.size;
    EXPECT_EQ(map.free_list(), (std::vector<Range>{{kBase, kEnd}}));
  }
}

TEST(TileMemoryMap, RowTableRegion) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("runtime", 0x4C000, 0x5C000).has_value());
  // 0x5C000 is already a multiple of 0x4000. The size ends at 0x5D000, the extra 64 reach 0x5D040,
  // and the granule rounds that to 0x60000.
  auto rows = map.allocate({.name = "exchange rows",
                            .lower = 0x5C000,
                            .upper = 0x80000,
                            .size = 0x1000,
                            .alignment = 0x4000,
                            .granule = 0x4000,
                            .extra = 64});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (MemoryAllocation{"exchange rows", 0x5C000, 0x5D000, 0x5C000, 0x60000}));
  // The first allocation's padding is taken, so this one starts at 0x60000. Its size ends at
  // 0x64000, and the extra 64 rounded to the granule reach 0x68000.
  auto second = map.allocate({.name = "more rows",
                              .lower = 0x5C000,
                              .upper = 0x80000,
                              .size = 0x4000,
                              .alignment = 0x4000,
                              .granule = 0x4000,
                              .extra = 64});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->start, 0x60000u);
  EXPECT_EQ(second->end, 0x64000u);
  EXPECT_EQ(second->reserved_end, 0x68000u);
}

TEST(TileMemoryMap, NextFreeAndFreeRanges) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("low", kBase, 0x4C013).has_value());
  ASSERT_TRUE(map.reserve("mid", 0x50000, 0x58000).has_value());
  EXPECT_EQ(map.free_ranges(0x4C000, 0x60000), (std::vector<Range>{{0x4C013, 0x50000}, {0x58000, 0x60000}}));
  // The window lies entirely inside the "mid" reservation, so nothing is left after clipping.
  EXPECT_EQ(map.free_ranges(0x50000, 0x58000), std::vector<Range>{});

  // The free memory starts at 0x4C013, which rounds up to 0x4C020.
  EXPECT_EQ(map.next_free(0, kBase, kEnd, 16, "n"), 0x4C020u);
  EXPECT_EQ(map.next_free(0x4FFF8, kBase, kEnd, 16, "n"), 0x58000u);  // rounds past the first range
  // Every free range clips to nothing in this window, so no address is found.
  EXPECT_EQ(map.next_free(0, 0x50000, 0x58000, 1, "n"),
            std::unexpected(MemoryLayoutError::NoRange{.name = "n", .bytes = 1}));
  // Neither 3 nor 0 is a power of two.
  EXPECT_EQ(map.next_free(0, kBase, kEnd, 3, "n"), std::unexpected(MemoryLayoutError::InvalidRequest{"n"}));
  EXPECT_EQ(map.next_free(0, kBase, kEnd, 0, "n"), std::unexpected(MemoryLayoutError::InvalidRequest{"n"}));
  // A lower bound near the top of the address space skips the range instead of wrapping.
  EXPECT_EQ(map.next_free(0xFFFFFFF0u, 0, 0xFFFFFFFFu, 64, "n"),
            std::unexpected(MemoryLayoutError::NoRange{.name = "n", .bytes = 1}));

  TileMemoryMap full;
  // Reserving the whole window leaves the free list empty, so no query can succeed.
  ASSERT_TRUE(full.reserve("all", kBase, kEnd).has_value());
  EXPECT_EQ(full.next_free(0, kBase, kEnd, 1, "n"),
            std::unexpected(MemoryLayoutError::NoRange{.name = "n", .bytes = 1}));
}

}  // namespace
}  // namespace txu_codegen::memory
