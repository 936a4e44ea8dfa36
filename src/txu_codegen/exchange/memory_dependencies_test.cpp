#include "txu_codegen/exchange/memory_dependencies.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/reference_memory_dependencies.hpp"

namespace txu_codegen::exchange {
namespace {

// Seeded phases at 64 and 1472 tiles, with memory met often (small address spans) and seldom,
// point-to-point, multicast and paired, and the all-gather phase where every access has memory
// of its own: the pairs of the reference.
TEST(MemoryDependencies, MatchTheReference) {
  struct Case {
    std::uint16_t tiles;
    std::vector<PendingTransfer> transfers;
  };
  std::vector<Case> cases;
  txu_exchange::Topology const t64 = testing::first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    cases.push_back({64, testing::random_pending_phase(t64, 300, seed, 15, 0x1000)});
    cases.push_back({64, testing::random_pending_phase(t64, 300, seed + 10, 15, 0)});
    cases.push_back({1472, testing::random_pending_phase(t1472, 2000, seed, 15, 0x4000)});
  }
  cases.push_back({64, testing::all_gather_phase({64, 16, 4, 8, 256, 3})});
  cases.push_back({1472, testing::all_gather_phase({1472, 368, 1, 8, 2048, 5})});
  for (const Case& c : cases) {
    auto const expected = testing::reference_memory_dependencies(c.transfers, c.tiles);
    EXPECT_EQ(memory_dependencies(c.transfers, c.tiles), expected);
  }
  EXPECT_GT(testing::reference_memory_dependencies(cases.front().transfers, 64).size(), 100u);
}

}  // namespace
}  // namespace txu_codegen::exchange
