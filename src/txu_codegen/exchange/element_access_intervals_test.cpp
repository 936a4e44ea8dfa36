/*
 * Checks ElementAccessIntervals against a brute-force reference. Each access is also kept in a
 * plain list, and every delay query must equal a scan of that list for time overlap and a shared
 * element. Seeded runs mostly append in time order but sometimes start earlier, and they include
 * zero-length accesses and empty element lists.
 */
#include "txu_codegen/exchange/element_access_intervals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace txu_codegen::exchange {
namespace {

// One add call, kept so that the scan can replay it.
struct Access {
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The delay as a scan over every access.
std::optional<std::uint32_t> scanned_delay(const std::vector<Access>& accesses,
                                           const std::vector<ExchangeMemoryElement>& elements, std::uint32_t start,
                                           std::uint32_t end) {
  std::optional<std::uint32_t> delay;
  for (const Access& access : accesses) {
    // Half-open overlap: access [5, 10) and query [10, 20) do not meet.
    if (access.end <= start || access.start >= end) continue;
    if (!share_element(elements, access.elements)) continue;
    delay = std::max(delay.value_or(0), access.end - start);
  }
  return delay;
}

// Draws zero to two consecutive element numbers from `first`, each flagged about one time in four,
// then sorts them and drops repeats.
std::vector<ExchangeMemoryElement> random_elements(std::mt19937& rng) {
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t const first = rng() % 6;
  std::uint32_t const count = rng() % 3;  // sometimes none
  for (std::uint32_t k = 0; k < count; ++k) elements.push_back({rng() % 4 == 0, first + k});
  std::ranges::sort(elements);
  elements.erase(std::ranges::unique(elements).begin(), elements.end());
  return elements;
}

// Accesses joining mostly in time order (as appends do) and sometimes anywhere, with empty and
// equal-start intervals among them: every query gives the delay of the scan.
TEST(ElementAccessIntervals, DelayMatchesAScanOfEveryAccess) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    ElementAccessIntervals intervals;
    std::vector<Access> accesses;
    std::uint32_t clock = 0;
    std::size_t delayed = 0;
    for (int step = 0; step < 400; ++step) {
      // One start in five falls in [0, clock] and so can land before earlier starts, which
      // exercises the insertion path of add.
      std::uint32_t const start = rng() % 5 == 0 ? rng() % (clock + 1) : clock + rng() % 20;
      std::uint32_t const end = start + rng() % 60;
      Access access{random_elements(rng), start, end};
      intervals.add(access.elements, access.start, access.end);
      accesses.push_back(access);
      clock = std::max(clock, start);
      for (int q = 0; q < 4; ++q) {
        std::uint32_t const query_start = rng() % (clock + 40);
        std::uint32_t const query_end = query_start + rng() % 50;
        auto const elements = random_elements(rng);
        auto const expected = scanned_delay(accesses, elements, query_start, query_end);
        ASSERT_EQ(intervals.delay(elements, query_start, query_end), expected) << "seed " << seed << " step " << step;
        delayed += expected ? 1 : 0;
      }
    }
    // At least 100 of the 1600 queries per seed must find a delay, so agreement on nullopt alone
    // cannot pass.
    EXPECT_GT(delayed, 100u);
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
