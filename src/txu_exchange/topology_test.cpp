/*
 * Checks the topology against fixed expectations: the T1472 logical-to-physical map and its
 * pairing, the timing model over every ordered tile pair and at hand-computed points, identifier
 * validation in create, the receiver-first error order of paired_receiver_is_early, and the text
 * of each ExchangeError kind. The expected numbers follow from the bit fields and formulas in
 * topology.cpp, so a change to either means recomputing them.
 */
#include "txu_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace txu_exchange {
namespace {

TEST(Topology, T1472MapsLogicalTilesToPhysicalIdentifiers) {
  Topology const topology = Topology::t1472();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> const cases = {
      {0, 0}, {1, 2}, {2, 64}, {45, 1410}, {46, 1409}, {735, 31}, {736, 32}, {1470, 61}, {1471, 63}};
  for (auto [logical, physical] : cases) {
    EXPECT_EQ(topology.physical(logical).value(), physical) << "logical " << logical;
  }
  EXPECT_EQ(topology.physical(1472).error(), ExchangeError::Tile{1472});

  std::vector<std::uint16_t> sorted = topology.physical_ids();
  std::ranges::sort(sorted);
  // The sorted identifiers equal 0..1471, so the map is a permutation with no gaps.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  for (std::uint16_t j = 0; j < 736; ++j) {
    // Logical tiles 2j and 2j+1 always form one physical pair, so paired_logical swaps them.
    EXPECT_EQ(topology.physical_ids()[2 * j + 1], pair_partner_id(topology.physical_ids()[2 * j]));
    EXPECT_EQ(topology.paired_logical(2 * j).value(), 2 * j + 1);
    EXPECT_EQ(topology.paired_logical(2 * j + 1).value(), 2 * j);
  }
}

TEST(Topology, TimingOverAllOrderedPairsStaysInRangeAndSeparatesPartners) {
  Topology const topology = Topology::t1472();
  // Sentinels outside any reachable timing value, so the first pair sets both bounds.
  std::int32_t low = 1000;
  std::int32_t high = -1000;
  for (std::uint16_t s : topology.physical_ids()) {
    for (std::uint16_t r : topology.physical_ids()) {
      if (s == r) continue;
      std::int32_t const m = time_to_mux(s, r);
      low = std::min(low, m);
      high = std::max(high, m);
      // Partners of a pair are never reached at the same cycle, so one of them is always early.
      ASSERT_EQ(std::abs(m - time_to_mux(s, pair_partner_id(r))), 1) << s << " -> " << r;
    }
  }
  // The maximum 112 equals point_arrival_cycle, so on this map point_to_point never fails its
  // sender_delay check.
  EXPECT_EQ(low, -78);
  EXPECT_EQ(high, 112);
}

TEST(Topology, TimingExamples) {
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(0, 1409), -69);
  // The reversed pair shows that timing is not symmetric and that direction flips with the sign of
  // the crossing term.
  EXPECT_EQ(time_to_mux(1409, 0), 19);
  EXPECT_EQ(time_to_mux(32, 0), 68);
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(direction(0, 1409), 1);
  EXPECT_EQ(direction(1409, 0), 2);
}

TEST(Topology, CreateChecksIdentifiers) {
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::ReceiverSet{});
  // A repeat is rejected wherever it appears in the list, not only when adjacent.
  EXPECT_EQ(Topology::create({4, 9, 4}).error(), ExchangeError::ReceiverSet{});
  auto const single = Topology::create({7});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->tile_count(), 1u);
  // Identifier 7's partner 5 is missing.
  EXPECT_EQ(single->paired_logical(0).error(), ExchangeError::Tile{0});
  // Logical 3 is past the single tile, so it fails before any partner lookup.
  EXPECT_EQ(single->paired_logical(3).error(), ExchangeError::Tile{3});

  auto const sparse = Topology::create({9, 100, 11});
  ASSERT_TRUE(sparse);
  // Identifiers 9 and 11 are partners; 100 sits between them in logical order and does not affect
  // the lookup.
  EXPECT_EQ(sparse->paired_logical(0).value(), 2);
  EXPECT_EQ(sparse->paired_logical(2).value(), 0);
}

TEST(Topology, PairedReceiverIsEarlyChecksReceiverFirst) {
  Topology const topology = Topology::t1472();
  // From physical 0: logical 2 is physical 64, its partner 66.
  EXPECT_EQ(topology.paired_receiver_is_early(2, 0).value(), time_to_mux(0, 64) < time_to_mux(0, 66));
  // Logical 2 and 3 are partners, and partners never arrive in the same cycle, so exactly one of
  // them is early.
  EXPECT_NE(topology.paired_receiver_is_early(2, 0).value(), topology.paired_receiver_is_early(3, 0).value());
  // Both tiles are out of range; the receiver's error is the one reported.
  EXPECT_EQ(topology.paired_receiver_is_early(2000, 3000).error(), ExchangeError::Tile{2000});
  EXPECT_EQ(topology.paired_receiver_is_early(1, 3000).error(), ExchangeError::Tile{3000});
  // The partner identifier need not belong to the topology.
  auto const lonely = Topology::create({0, 64});
  ASSERT_TRUE(lonely);
  // Logical 1 is identifier 64, whose partner 66 is absent, yet its timing still resolves.
  EXPECT_TRUE(lonely->paired_receiver_is_early(1, 0).has_value());
}

TEST(ExchangeError, Messages) {
  EXPECT_EQ(ExchangeError(ExchangeError::Tile{1472}).message(), "logical tile 1472 is out of range");
  EXPECT_EQ(ExchangeError(ExchangeError::DuplicateTile{}).message(), "exchange endpoints must be distinct");
  EXPECT_EQ(ExchangeError(ExchangeError::Count{0}).message(), "exchange count 0 is outside 1..=4148");
  EXPECT_EQ(ExchangeError(ExchangeError::ReceiverSet{}).message(), "invalid multicast receiver set");
  EXPECT_EQ(ExchangeError(ExchangeError::Schedule{rule::sender_delay}).message(),
            "exchange schedule is not encodable: sender delay");
  EXPECT_EQ(ExchangeError(ExchangeError::PlanOffsetRange{.cycles = 70000, .maximum = 65535}).message(),
            "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum of 65535 "
            "cycles");
  EXPECT_EQ(ExchangeError(ExchangeError::Address{0x4C000 + 3}).message(), "tile address 0x4c003 is not encodable");
  EXPECT_EQ(ExchangeError(ExchangeError::HostPacket{}).message(), "host exchange address or length is not encodable");
  EXPECT_TRUE(ExchangeError(ExchangeError::Schedule{rule::sendpicp_instruction_alignment})
                  .is_rule("SENDPICP instruction alignment"));
  EXPECT_FALSE(ExchangeError(ExchangeError::HostPacket{}).is_rule("SENDPICP instruction alignment"));
}

}  // namespace
}  // namespace txu_exchange
