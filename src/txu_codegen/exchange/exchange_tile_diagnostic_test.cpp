// Exchange tile diagnostics: row and activity memory elements, their overlap, decoding of the row
// and the missing-tile and decoder errors.
#include "txu_codegen/exchange/exchange_tile_diagnostic.hpp"

#include <gtest/gtest.h>

namespace txu_codegen::exchange {
namespace {

// A two-tile phase: tile 0's row is Return alone; it receives 100 words at 0x64000 (element 25)
// and sends 16 words from 0x68000 (element 26).
PhysicalExchangePhase phase() {
  PhysicalExchangePhase p;
  p.phase = low::graph::ExchangePhaseId{4};
  p.active = {true, false};
  p.rows = {inactive_exchange_program(), inactive_exchange_program()};
  p.activities = {{ExchangeActivity{0, 0, 16, 20, 0x68000, 16, 1, ExchangeActivityKind::Send, 0},
                   ExchangeActivity{1, 4, 104, 110, 0x64000, 100, 1, ExchangeActivityKind::Receive, 0}},
                  {}};
  p.row_patches.resize(2);
  return p;
}

TEST(DiagnoseExchangeTile, ActivitiesOverlappingTheRow) {
  // The row at 0x65FFC lies in element 25 with the received data; the 400 received bytes end in
  // element 25 too.
  auto const diagnostic = diagnose_exchange_tile(phase(), 0, 0x65FFC);
  ASSERT_TRUE(diagnostic) << diagnostic.error().message();
  EXPECT_EQ(diagnostic->phase, 4u);
  EXPECT_EQ(diagnostic->tile, 0u);
  EXPECT_EQ(diagnostic->row_address, 0x65FFCu);
  EXPECT_EQ(diagnostic->row_elements, (std::vector<ExchangeMemoryElement>{{false, 25}}));
  ASSERT_EQ(diagnostic->activities.size(), 2u);
  EXPECT_EQ(diagnostic->activities[0].elements, (std::vector<ExchangeMemoryElement>{{false, 26}}));
  EXPECT_FALSE(diagnostic->activities[0].overlaps_row);
  EXPECT_EQ(diagnostic->activities[1].activity.kind, ExchangeActivityKind::Receive);
  EXPECT_TRUE(diagnostic->activities[1].overlaps_row);
  EXPECT_EQ(diagnostic->plan.word_count, 1u);

  // Placed at the end of element 25, the one-word row still only touches element 25.
  auto const moved = diagnose_exchange_tile(phase(), 0, 0x67FFC);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->activities[1].overlaps_row);
  EXPECT_FALSE(moved->activities[0].overlaps_row);
}

TEST(DiagnoseExchangeTile, Failures) {
  EXPECT_EQ(diagnose_exchange_tile(phase(), 2, 0x60000).error(), ExchangeLoweringError::DiagnosticTile{2});
  EXPECT_EQ(diagnose_exchange_tile(phase(), 2, 0x60000).error().message(),
            "exchange diagnostic refers to missing tile 2");
  PhysicalExchangePhase without_activities = phase();
  without_activities.activities.resize(1);
  EXPECT_EQ(diagnose_exchange_tile(without_activities, 1, 0x60000).error(), ExchangeLoweringError::DiagnosticTile{1});
  // A SENDPICP first word without its payload word.
  PhysicalExchangePhase truncated = phase();
  truncated.rows[0] = {0xF0000001};
  auto const failed = diagnose_exchange_tile(truncated, 0, 0x60000);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<ExchangeLoweringError::Exchange>(failed.error().variant));
}

}  // namespace
}  // namespace txu_codegen::exchange
