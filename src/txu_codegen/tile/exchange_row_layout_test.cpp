// Exchange row layout: sharing by normalised words with setup patches, patched rows, idle tiles,
// alignment and missing rows; and tile-program lowering over the laid-out rows.
#include "txu_codegen/tile/exchange_row_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"
#include "txu_codegen/tile/tile_program_lowering.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::tile {
namespace {

using exchange::PhysicalExchangePhase;
using low::graph::ExchangePhaseId;
using ::testing::ElementsAre;

// The same word the layout places as an idle tile's row.
constexpr std::uint32_t ret = 0x43A00000;
// A receive pointer word: its low bits are an address field.
constexpr std::uint32_t pointer(std::uint32_t address) { return 0x60000000u | address / 4; }

// One phase where tile t runs rows[t] (active when it has more than the return word).
PhysicalExchangePhase phase(std::uint32_t id, std::vector<std::vector<std::uint32_t>> rows) {
  // Every tile gets receive address 0x60000 + id, horizon 0, no activities and no row patches.
  PhysicalExchangePhase result;
  result.phase = ExchangePhaseId{id};
  for (const auto& row : rows) {
    result.active.push_back(row.size() > 1);
    result.receive_addresses.push_back(0x60000 + id);
    result.tile_horizons.push_back(0);
  }
  result.rows = std::move(rows);
  result.activities.resize(result.rows.size());
  result.row_patches.resize(result.rows.size());
  return result;
}

// A failure is reported and an empty layout is returned, so the test goes on.
ExchangeRowLayout layout_ok(const std::vector<PhysicalExchangePhase>& phases, std::uint16_t tile,
                            std::uint16_t scheduled, std::uint32_t base) {
  auto result = layout_exchange_rows(phases, tile, scheduled, base);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : ExchangeRowLayout{};
}

TEST(ExchangeRowLayout, RowsDifferingInAddressesShareOneRow) {
  std::vector<PhysicalExchangePhase> const phases = {phase(0, {{pointer(0x61000), ret}}),
                                                     phase(1, {{pointer(0x62000), ret}})};
  // Base 0x5A000 is already 8-aligned. The shared two-word row takes 0x5A000..0x5A008 and its
  // one-entry positions table 0x5A008. The values tables of phases 0 and 1 take 0x5A00C and
  // 0x5A010, ending at 0x5A014.
  auto const layout = layout_ok(phases, 0, 1, 0x5A000);
  const PlacedExchange& first = layout.placed.at({0});
  const PlacedExchange& second = layout.placed.at({1});
  EXPECT_EQ(first.address, 0x5A000u);
  EXPECT_EQ(second.address, 0x5A000u);
  // The shared row keeps the words of the first phase that placed it.
  EXPECT_EQ(second.words, first.words);
  EXPECT_EQ(first.words[0], pointer(0x61000));
  ASSERT_TRUE(first.setup && second.setup);
  EXPECT_EQ(*first.setup, (ExchangeSetupPatch{{0}, 0x5A008, {pointer(0x61000)}, 0x5A00C}));
  EXPECT_EQ(*second.setup, (ExchangeSetupPatch{{0}, 0x5A008, {pointer(0x62000)}, 0x5A010}));
  // control_a4 is each phase's receive address, 0x60000 + id.
  EXPECT_EQ(first.control_a4, 0x60000u);
  EXPECT_EQ(second.control_a4, 0x60001u);
  EXPECT_EQ(layout.end, 0x5A014u);

  // Identical programs with address fields still each get their setup.
  std::vector<PhysicalExchangePhase> const same = {phase(0, {{pointer(0x61000), ret}}),
                                                   phase(1, {{pointer(0x61000), ret}})};
  // The key still occurs twice, so both phases carry setups, with equal values in separate tables.
  auto const repeated = layout_ok(same, 0, 1, 0x5A000);
  EXPECT_EQ(repeated.placed.at({0}).setup->values, repeated.placed.at({1}).setup->values);
  EXPECT_NE(repeated.placed.at({0}).setup->values_address, repeated.placed.at({1}).setup->values_address);

  // A lone row with address fields needs no re-addressing.
  auto const lone = layout_ok({phases[0]}, 0, 1, 0x5A000);
  EXPECT_FALSE(lone.placed.at({0}).setup);
  EXPECT_EQ(lone.end, 0x5A008u);
}

TEST(ExchangeRowLayout, SharedRowWithAZeroAddressFieldKeepsOneShapeOfSetup) {
  // The second phase's pointer field is 0 (it relies on the preset receive address): its word
  // equals its normalised form, yet it shares the row and must rewrite that word too.
  std::vector<PhysicalExchangePhase> const phases = {phase(0, {{pointer(0x61000), ret}}),
                                                     phase(1, {{pointer(0), ret}})};
  // Phase 0 records position 0, so phase 1, which shares the key, rewrites it with its own word,
  // pointer(0) = 0x60000000.
  auto const layout = layout_ok(phases, 0, 1, 0x5A000);
  const PlacedExchange& second = layout.placed.at({1});
  ASSERT_TRUE(second.setup);
  EXPECT_THAT(second.setup->indices, ElementsAre(0u));
  EXPECT_THAT(second.setup->values, ElementsAre(pointer(0)));

  std::vector<TileStep> steps;
  for (const auto& [id, placed] : layout.placed) {
    ExchangeStep step;
    step.words = placed.words;
    step.address = placed.address;
    step.setup = placed.setup;
    step.active = placed.active;
    steps.push_back(step);
  }
  // The placed rows, turned into exchange steps, must pass validate_steps.
  EXPECT_TRUE(validate_steps(steps, false, 0, false, 0));
}

TEST(ExchangeRowLayout, PlainAndPatchedRows) {
  std::vector<PhysicalExchangePhase> phases = {phase(0, {{exchange_sync_word, ret}}),
                                               phase(1, {{exchange_sync_word, ret}}),
                                               phase(2, {{exchange_sync_word, ret}})};
  phases[2].row_patches[0] = {{{7, 8, 9}, 0}};
  // Base 0x586E1 rounds up to 0x586E8. The sync row has no address fields, so phases 0 and 1 share
  // it without a setup.
  auto const layout = layout_ok(phases, 0, 1, 0x586E1);
  EXPECT_EQ(layout.placed.at({0}).address, 0x586E8u);
  EXPECT_EQ(layout.placed.at({1}).address, 0x586E8u);
  EXPECT_FALSE(layout.placed.at({1}).setup);
  const PlacedExchange& patched = layout.placed.at({2});
  EXPECT_EQ(patched.address, 0x586F0u);  // never shared
  // The patched row takes 0x586F0..0x586F8 and its three-word patch table takes 0x586F8..0x58704,
  // which is the end.
  EXPECT_THAT(patched.patches, ElementsAre(ExchangePatch{{7, 8, 9}, 0x586F8, 0}));
  EXPECT_EQ(layout.end, 0x58704u);
}

TEST(ExchangeRowLayout, IdleTilesAndMissingRows) {
  std::vector<PhysicalExchangePhase> const phases = {phase(0, {{pointer(0x61000), ret}, {ret}}),
                                                     phase(1, {{pointer(0x62000), ret}, {ret}})};
  // Tile 5 lies beyond the 2 scheduled tiles. Both phases share one return word at 0x5A008,
  // rounded up from 0x5A004, so the table ends at 0x5A00C.
  auto const idle = layout_ok(phases, 5, 2, 0x5A004);
  EXPECT_EQ(idle.end, 0x5A00Cu);
  for (const auto& [id, placed] : idle.placed) {
    EXPECT_EQ(placed, (PlacedExchange{{ret}, 0x5A008, {}, std::nullopt, 0, false}));
  }
  // Tile 2 is below the 3 scheduled tiles, but the phases hold rows for only two tiles.
  auto const missing = layout_exchange_rows(phases, 2, 3, 0x5A000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange phase has no row for tile 2");
  EXPECT_EQ(layout_exchange_rows(phases, 0, 2, 0xFFFFFFF9).error().message(),
            "tile-program address arithmetic overflowed");
  // Tile 0 needs 0x14 bytes, as in the first test, while tile 1 and the idle tile 2 need one word
  // each, so the maximum is 0x14. No tiles give 0.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 1472, 2, zelvor::WorkerPool::shared_default()), 0x14u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, 0, 2, zelvor::WorkerPool::shared_default()), 0u);
}

TEST(ExchangeRowLayout, RowConflictingWithTheTilesOwnData) {
  // Tile 0 receives 100 words at 0x64000: a row placed in that SRAM element conflicts.
  PhysicalExchangePhase conflicting = phase(4, {{ret}, {ret}});
  conflicting.active = {true, false};
  conflicting.activities[0] = {
      exchange::ExchangeActivity{1, 4, 104, 110, 0x64000, 100, 1, exchange::ExchangeActivityKind::Receive, 0}};
  std::vector<PhysicalExchangePhase> const phases = {conflicting};
  // The lone return word placed at 0x65FF8 falls in an SRAM element with tile 0's received data.
  auto const failed = layout_exchange_rows(phases, 0, 2, 0x65FF8, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "tile 0 phase ExchangePhaseId(4) exchange row at 0x65ff8 shares an SRAM element with transfer 1 Receive "
            "data at 0x64000");
  // The same phases succeed without the check, at base 0x5A000, or for the inactive tile 1.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, 0x65FF8, false));
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, 0x5A000, true));
  EXPECT_TRUE(layout_exchange_rows(phases, 1, 2, 0x65FF8, true));  // inactive: not checked
}

struct LoweringFixture {
  low::testing::PlacedGraph placed;
  low::LowProgram program;
  place::Placement placement;
  kernel::build::KernelBuildPlan kernels;
  std::vector<PhysicalExchangePhase> phases;

  // Each scheduled tile runs one exchange phase and then a checkpoint. Only tile 0's row has an
  // address field and is active; the others run the lone return word.
  explicit LoweringFixture(std::uint16_t scheduled) {
    placed.graph.tile_count = scheduled;
    program = placed.program();
    std::vector<std::vector<std::uint32_t>> rows(scheduled, std::vector<std::uint32_t>{ret});
    rows[0] = {pointer(0x61000), ret};
    phases = {phase(0, rows)};
    for (std::uint16_t t = 0; t < scheduled; ++t) {
      program.tiles.push_back({{low::TileWork::exchange({0}), low::TileWork::checkpoint(graph::OperationId{3}, 0)}, t});
    }
  }
};

TEST(TileLowering, InactiveTilesBeyondTheScheduledOnes) {
  LoweringFixture const fixture(64);
  auto const lowering = TileProgramLowering::create(fixture.program, fixture.placement, fixture.phases, fixture.kernels,
                                                    0x5A000, 1472, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(lowering) << lowering.error().message();
  // Row end 0x5A008: tile 0's two-word row from 0x5A000 is the largest table, and a single phase
  // needs no setup tables.
  EXPECT_EQ(lowering->row_end(), 0x5A008u);
  // Scheduled tiles 0 and 63 and idle tiles 64 and 1471 all lower to the same two steps; only tile
  // 0's exchange is active.
  for (std::uint16_t tile : {0, 63, 64, 1471}) {
    auto const program = lowering->lower_tile(tile);
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_EQ(program->tile, tile);
    ASSERT_EQ(program->steps.size(), 2u);
    EXPECT_EQ(program->steps[0].get_if<ExchangeStep>()->active, tile == 0);
    EXPECT_TRUE(program->steps[1].is<CheckpointStep>());
    EXPECT_TRUE(validate_steps(program->steps, false, 0, false, 0));
  }
  // A tile index at the execution's tile count fails.
  EXPECT_EQ(lowering->lower_tile(1472).error().message(),
            "execution has 1472 tiles, fewer than the 1473 scheduled tiles");
}

TEST(TileLowering, ContextChecks) {
  LoweringFixture const fixture(2);
  auto const create = [&](std::uint32_t row_base, std::uint16_t execution) {
    auto const lowering =
        TileProgramLowering::create(fixture.program, fixture.placement, fixture.phases, fixture.kernels, row_base,
                                    execution, false, zelvor::WorkerPool::shared_default());
    return lowering ? std::string("ok") : lowering.error().message();
  };
  EXPECT_EQ(create(0x5A000, 2), "ok");
  // An execution with fewer tiles than scheduled is refused.
  EXPECT_EQ(create(0x5A000, 1), "execution has 1 tiles, fewer than the 2 scheduled tiles");
  EXPECT_EQ(create(0x7FFF8, 2), "ok");  // 8 bytes of rows end at 0x80000
  // Rows starting at 0x80000 end past executable SRAM and are refused.
  EXPECT_EQ(create(0x80000, 2), "exchange rows occupy 0x80000..0x80008, beyond executable tile SRAM at 0x80000");
}

}  // namespace
}  // namespace txu_codegen::tile
