// The exchange-aware placement search: execution counts through repeats, and the baseline kept
// when there is nothing to improve.
#include "txu_codegen/package/placement/improve_exchange_placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/testing/placed_graph.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::package::placement {
namespace {

using ::testing::ElementsAre;
using low::TileWork;

TEST(ExchangePlacement, CountsExchangesThroughRepeats) {
  testing::PlacedGraph placed;
  placed.graph.exchange_phases.resize(2);
  low::LowProgram program = placed.program();
  low::RepeatRun ten;
  ten.count = 10;
  ten.body.work = {TileWork::exchange({1})};
  low::RepeatRun four = ten;
  four.count = 4;
  program.repeat_runs = {ten, four};
  program.tiles = {{{TileWork::repeat(0)}, 0}, {{TileWork::exchange({0}), TileWork::repeat(1)}, 1}};

  std::vector<std::uint64_t> first(2, 0);
  count_exchanges(program, program.tiles[0], 1, first);
  EXPECT_THAT(first, ElementsAre(0u, 10u));
  std::vector<std::uint64_t> second(2, 0);
  count_exchanges(program, program.tiles[1], 1, second);
  EXPECT_THAT(second, ElementsAre(1u, 4u));

  std::vector<std::uint64_t> saturated(2, 0);
  count_exchanges(program, program.tiles[0], UINT64_MAX / 5, saturated);
  EXPECT_EQ(saturated[1], UINT64_MAX);
}

TEST(ExchangePlacement, NoExchangePhasesKeepTheBaseline) {
  testing::PlacedGraph placed;
  auto const value = placed.add_value(1, {4});
  placed.add_block(value, 0, {{0, 0, 4, 4}}, 0x60000);
  placed.graph.tile_count = 1;
  low::LowProgram const program = placed.program();
  PlacedExchanges baseline;
  baseline.placement.addresses = placed.addresses;
  bool laid_out = false;
  RowTableBytes const rows = [&](std::span<const exchange::PhysicalExchangePhase>, std::uint16_t, std::uint16_t)
      -> std::expected<std::uint32_t, tile::TileLoweringError> {
    laid_out = true;
    return 0;
  };
  std::vector<place::AddressRange> const ranges = {{0x586E0, 0x80000}};
  auto const chosen = improve_exchange_placement(program, ranges, txu_exchange::Topology::t1472(), baseline, 0,
                                                 exchange::reuse::ExchangeScheduleCache{}, rows);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->placement, baseline.placement);
  EXPECT_FALSE(laid_out);

  // Phases without traffic score 0: no offset is tried.
  placed.graph.exchange_phases.resize(1);
  low::LowProgram const quiet = placed.program();
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  auto const kept = improve_exchange_placement(quiet, ranges, txu_exchange::Topology::t1472(), baseline, 0,
                                               exchange::reuse::ExchangeScheduleCache{}, rows);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->placement, baseline.placement);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(laid_out);
}

}  // namespace
}  // namespace txu_codegen::package::placement
