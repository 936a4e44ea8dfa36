/*
 * Exercises Arena the way allocate_tile_class drives it: before each request, release_before is
 * called with the request's first position, then allocate. A case table checks where the last
 * request lands under both policies, under alignment, and when lifetimes do or do not share bytes.
 * A second test checks that released neighbours merge, while mark and used keep history.
 */
#include "txu_codegen/place/arena.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace txu_codegen::place {
namespace {

// Each case: an arena, a sequence of (release-before, alignment, bytes, last) requests, and where
// the final request lands; the free list after it where it matters.
TEST(Arena, ServesRequestsByPolicyAlignmentAndLifetime) {
  // `first` is the position passed to release_before before allocating.
  struct Request {
    std::uint32_t first, alignment, bytes, last;
  };
  struct Case {
    const char* name;
    std::vector<AddressRange> ranges;
    bool lowest_address;
    std::vector<Request> requests;
    std::optional<std::uint32_t> start;  // of the last request
    std::vector<AddressRange> free_after = {};
  };
  // Traced: "[1,4] then [4,6]" lands at 0x60040 because an allocation live to 4 is not released
  // before 4. Best fit picks 0x70000, whose 0x40 bytes leave zero slack. 256-byte alignment rounds
  // 0x586E0 up to 0x58700, leaving [0x586E0,0x58700) free.
  std::vector<Case> const cases = {
      {"[1,3] then [4,6] share", {{0x60000, 0x61000}}, false, {{1, 4, 64, 3}, {4, 4, 64, 6}}, 0x60000},
      {"[1,4] then [4,6] do not", {{0x60000, 0x61000}}, false, {{1, 4, 64, 4}, {4, 4, 64, 6}}, 0x60040},
      {"best fit takes the 64-byte hole", {{0x60000, 0x60064}, {0x70000, 0x70040}}, false, {{1, 4, 64, 1}}, 0x70000},
      {"lowest address takes the lower hole", {{0x60000, 0x60064}, {0x70000, 0x70040}}, true, {{1, 4, 64, 1}}, 0x60000},
      {"256-byte alignment leaves its gap free",
       {{0x586E0, 0x60000}},
       false,
       {{1, 256, 64, 1}},
       0x58700,
       {{0x586E0, 0x58700}, {0x58740, 0x60000}}},
      {"alignment 12 never fits", {{0x60000, 0x61000}}, false, {{1, 12, 4, 1}}, std::nullopt},
      {"too large", {{0x60000, 0x61000}}, false, {{1, 4, 0x1001, 1}}, std::nullopt},
  };
  // Each case gets a fresh arena, so no state carries between cases.
  for (const Case& c : cases) {
    Arena arena(c.ranges, c.lowest_address);
    std::optional<AddressRange> placed;
    for (const Request& r : c.requests) {
      arena.release_before(r.first);
      placed = arena.allocate(r.alignment, r.bytes, r.last);
    }
    ASSERT_EQ(placed.has_value(), c.start.has_value()) << c.name;
    if (placed) {
      EXPECT_EQ(placed->first, *c.start) << c.name;
    }
    // An empty free_after means the free list is not checked for that case.
    if (!c.free_after.empty()) {
      EXPECT_EQ(arena.free(), c.free_after) << c.name;
    }
  }
}

// Both 0x40-byte allocations end at position 1, so releasing before 2 frees both, and they merge
// back into the whole range. mark stays at 0x60080, and used keeps both extents.
TEST(Arena, ReleasedNeighboursMerge) {
  Arena arena({{0x60000, 0x60100}}, true);
  ASSERT_TRUE(arena.allocate(4, 0x40, 1));
  ASSERT_TRUE(arena.allocate(4, 0x40, 1));
  EXPECT_EQ(arena.free(), (std::vector<AddressRange>{{0x60080, 0x60100}}));
  arena.release_before(2);
  EXPECT_EQ(arena.free(), (std::vector<AddressRange>{{0x60000, 0x60100}}));
  EXPECT_EQ(arena.mark(), 0x60080u);
  EXPECT_EQ(arena.used(), (std::vector<AddressRange>{{0x60000, 0x60040}, {0x60040, 0x60080}}));
}

}  // namespace
}  // namespace txu_codegen::place
