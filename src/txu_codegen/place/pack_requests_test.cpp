/*
 * Checks pack_requests on one layout traced by hand and on inputs it must reject. The main case
 * compares exact starts, then checks separately that each start is aligned and that no two
 * requests live at the same time overlap. The rejected inputs are a window too small for two
 * overlapping lifetimes, an alignment of 12, and an alignment whose first aligned start lies at
 * the window end.
 */
#include "txu_codegen/place/pack_requests.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace txu_codegen::place {
namespace {

AllocationRequest request(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t first, std::uint32_t last) {
  AllocationRequest r;
  r.bytes = bytes;
  r.alignment = alignment;
  // Every lifetime here is present, so lifetimes_meet compares real spans.
  r.lifetime = {first, last, true};
  return r;
}

TEST(PackRequests, LargestAlignmentsFirstAndSharedBytesOnlyAcrossDisjointLifetimes) {
  // The interleaved values of one tile of a large MLP layer, in lifetime order.
  std::vector<AllocationRequest> const requests = {request(55'296, 32, 0, 2),        request(98'304, 32'768, 2, 27),
                                                   request(18'432, 8, 29, 55),       request(55'296, 32, 31, 56),
                                                   request(131'072, 32'768, 56, 93), request(4'608, 8, 95, 96)};
  // Requests are taken in the order 131 072, 98 304, 55 296, 55 296, 18 432, 4 608 bytes. The two
  // large values and both small ones start at 0x80000. The first 55 296-byte value sits above the
  // 98 304-byte one because both are live at 2. The second sits above the 131 072-byte one because
  // both are live at 56, giving a mark of 131 072 + 55 296.
  auto const starts = pack_requests(requests, {0x80000, 0xE7BB0});
  ASSERT_TRUE(starts);
  EXPECT_EQ(*starts,
            (std::vector<std::uint32_t>{0x80000 + 98'304, 0x80000, 0x80000, 0x80000 + 131'072, 0x80000, 0x80000}));
  std::uint32_t mark = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ((*starts)[i] % std::max(requests[i].alignment, 1u), 0u) << i;
    mark = std::max(mark, (*starts)[i] + requests[i].bytes);
    for (std::size_t j = 0; j < i; ++j) {
      bool const meet = requests[i].lifetime.first <= requests[j].lifetime.last &&
                        requests[j].lifetime.first <= requests[i].lifetime.last;
      bool const overlap =
          (*starts)[i] < (*starts)[j] + requests[j].bytes && (*starts)[j] < (*starts)[i] + requests[i].bytes;
      EXPECT_FALSE(meet && overlap) << i << " " << j;
    }
  }
  EXPECT_EQ(mark - 0x80000, 186'368u);
}

TEST(PackRequests, NothingWhenARequestCannotBePlaced) {
  struct Case {
    const char* name;
    std::vector<AllocationRequest> requests;
  };
  std::vector<Case> const cases = {
      {"beyond the window", {request(0x100, 4, 0, 1), request(0xF01, 4, 1, 2)}},
      {"alignment that is no power of two", {request(64, 12, 0, 0)}},
      {"aligned start beyond the window", {request(16, 0x2000, 0, 0), request(16, 0x2000, 0, 0)}},
  };
  for (const Case& c : cases) EXPECT_FALSE(pack_requests(c.requests, {0x1000, 0x2000})) << c.name;
  // A window exactly full fits; lifetimes that only touch at a position do not share bytes.
  auto const full = pack_requests({{request(0x800, 4, 0, 1), request(0x800, 4, 1, 2)}}, {0x1000, 0x2000});
  ASSERT_TRUE(full);
  // The second request meets the first at position 1, so it goes to 0x1800 and ends exactly at the
  // exclusive end.
  EXPECT_EQ(*full, (std::vector<std::uint32_t>{0x1000, 0x1800}));
}

}  // namespace
}  // namespace txu_codegen::place
