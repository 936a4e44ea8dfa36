#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/exchange/greedy_schedule.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_codegen/exchange/testing/same_schedule.hpp"
#include "txu_codegen/exchange/transfer_widths.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::exchange::reuse {
namespace {

using txu_codegen::exchange::testing::first_tiles;
using txu_codegen::exchange::testing::transfer;

// A phase of point-to-point, multicast and paired-eligible transfers in standard memory.
std::vector<PendingTransfer> phase(const txu_exchange::Topology& topology, std::uint32_t shift = 0) {
  std::uint16_t const a = 20;
  std::uint16_t const pa = topology.paired_logical(a).value();
  return {
      transfer(0, {{5, 0x60000 + shift}}, 40, 0x68000 + shift),
      transfer(1, {{5, 0x61000 + shift}, {6, 0x61000 + shift}}, 24, 0x68000 + shift),
      transfer(8, {{a, 0x62000 + shift}, {pa, 0x62000 + shift}}, 256, 0x68000 + shift),
      transfer(5, {{9, 0x63000 + shift}}, 16, 0x60000 + shift),  // sends what transfer 0 wrote
  };
}

std::vector<std::string> messages(const zelvor::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.message);
  return out;
}

TEST(ExchangeScheduleCache, RecordsThenReuses) {
  txu_exchange::Topology const topology = first_tiles(64);
  ExchangeScheduleCache cache;
  low::graph::ExchangePhaseId const id{3};
  auto const first = cache.select(id, topology, phase(topology), 64);
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  EXPECT_NE(first->kind, "reused");
  ASSERT_TRUE(cache.recipes().contains(id));
  EXPECT_EQ(cache.recipes().at(id).order, first->schedule.order);

  for (std::uint32_t const shift : {0u, 0x4000u}) {  // unchanged, then every address a whole element higher
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    auto const again = cache.select(id, topology, phase(topology, shift), 64);
    ASSERT_TRUE(again) << zelvor::debug_string(again.error());
    EXPECT_EQ(again->kind, "reused") << shift;
    EXPECT_EQ(again->improvements, 0u);
    EXPECT_EQ(again->initial_horizon, again->schedule.horizon);
    EXPECT_EQ(again->schedule.horizon, first->schedule.horizon);
    auto const events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "reused exchange optimization after validating relocated rows");
    EXPECT_EQ(events[0].field("phase"), "3");
  }
}

// A phase whose greedy schedule needed validated offset searches is replayed the same way, so
// that lowering it again reuses it instead of failing the replay on SENDPICP alignment.
TEST(ExchangeScheduleCache, ReusesAValidatedSchedule) {
  txu_exchange::Topology const topology = first_tiles(16);
  ExchangeScheduleCache cache;
  auto const first = cache.select({0}, topology, testing::alignment_retry_phase(), 16);
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  ASSERT_EQ(first->kind, "full-duplex");
  ASSERT_TRUE(first->schedule.validated);
  EXPECT_TRUE(cache.recipes().at({0}).validated);

  zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
  auto const again = cache.select({0}, topology, testing::alignment_retry_phase(), 16);
  ASSERT_TRUE(again) << zelvor::debug_string(again.error());
  EXPECT_EQ(again->kind, "reused");
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"reused exchange optimization after validating relocated rows"});
  EXPECT_EQ(again->schedule.order, first->schedule.order);
  EXPECT_EQ(again->schedule.timings, first->schedule.timings);
  EXPECT_EQ(again->schedule.horizon, first->schedule.horizon);
}

TEST(ExchangeScheduleCache, RescheduleWhenTheRowsChange) {
  txu_exchange::Topology const topology = first_tiles(64);
  low::graph::ExchangePhaseId const id{0};
  struct Case {
    const char* name;
    std::vector<PendingTransfer> second;
  };
  std::vector<PendingTransfer> longer = phase(topology);
  longer[0].words = 41;
  longer[0].refresh_source_elements();
  std::vector<PendingTransfer> fewer = phase(topology);
  fewer.pop_back();
  std::vector<PendingTransfer> unaligned = phase(topology);
  unaligned[2].source_addresses = {0x68004};  // loses its paired alternative
  unaligned[2].refresh_source_elements();
  std::vector<PendingTransfer> newly_active = phase(topology);
  newly_active[3].destinations = {{30, 0x63000}};  // tile 30 had no program
  std::vector<Case> const cases = {{"another word count", longer},
                                   {"fewer transfers", fewer},
                                   {"paired alternative lost", unaligned},
                                   {"a tile turning active", newly_active}};
  for (const Case& c : cases) {
    ExchangeScheduleCache cache;
    auto const first = cache.select(id, topology, phase(topology), 64);
    ASSERT_TRUE(first);
    bool const first_paired = first->transfers[2].width == ExchangeItemWidth::Paired64;
    if (std::string_view(c.name) == "paired alternative lost" && !first_paired) continue;
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    auto const second = cache.select(id, topology, c.second, 64);
    ASSERT_TRUE(second) << c.name;
    EXPECT_NE(second->kind, "reused") << c.name;
    for (const std::string& m : messages(capture)) {
      EXPECT_NE(m, "exchange choices require reoptimization after placement") << c.name;
    }
    EXPECT_EQ(cache.recipes().at(id).widths.size(), c.second.size()) << c.name;
    EXPECT_EQ(cache.recipes().at(id).order, second->schedule.order) << c.name;
  }
}

TEST(ExchangeScheduleCache, OrdinaryAgainstPaired) {
  txu_exchange::Topology const topology = first_tiles(64);
  // Without a paired candidate: no width event.
  {
    ExchangeScheduleCache cache;
    zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
    std::vector<PendingTransfer> plain = phase(topology);
    plain.erase(plain.begin() + 2);
    ASSERT_TRUE(cache.select({0}, topology, plain, 64));
    EXPECT_TRUE(capture.events().empty());
  }
  // With one: the comparison event, and the paired schedule only when strictly shorter.
  ExchangeScheduleCache cache;
  zelvor::log::Capture capture("txu_codegen::exchange::reuse=debug");
  auto const selected = cache.select({0}, topology, phase(topology), 64);
  ASSERT_TRUE(selected);
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "compared ordinary and paired exchange schedules");
  EXPECT_EQ(events[0].field("candidates"), "1");
  bool const use_paired = events[0].field("use_paired") == "true";
  EXPECT_EQ(use_paired,
            std::stoul(events[0].field("paired_horizon")) < std::stoul(events[0].field("ordinary_horizon")));
  EXPECT_EQ(selected->transfers[2].width == ExchangeItemWidth::Paired64, use_paired);
  EXPECT_EQ(selected->schedule.horizon,
            std::stoul(events[0].field(use_paired ? "paired_horizon" : "ordinary_horizon")));
}

// The ordinary and the paired schedule, computed side by side, give the choice made with the
// two scheduled one after the other.
TEST(ExchangeScheduleCache, WidthChoiceAsInTurn) {
  for (std::uint16_t const tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    txu_exchange::Topology const topology = tiles == 64 ? first_tiles(64) : txu_exchange::Topology::t1472();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      // The generator's paired transfers as ordinary ones, which then have paired alternatives.
      auto pending = testing::random_pending_phase(topology, tiles == 64 ? 120 : 300, seed, 40, 0x8000);
      for (PendingTransfer& t : pending) {
        t.width = ExchangeItemWidth::Word32;
        t.partner.reset();
      }
      auto const alternatives = paired_transfer_alternatives(pending, topology, tiles).value();
      ASSERT_TRUE(std::ranges::any_of(alternatives, [](const auto& a) { return a.has_value(); }));
      auto ordinary = optimize_owned_pending(topology, pending, tiles);
      auto paired = optimize_owned_pending(topology, select_transfer_widths(pending, alternatives), tiles);
      ASSERT_TRUE(ordinary);
      bool const use_paired = paired && paired->schedule.horizon < ordinary->schedule.horizon;
      const ScheduledPending& expected = use_paired ? *paired : *ordinary;

      ExchangeScheduleCache cache;
      auto const selected = cache.select({0}, topology, pending, tiles);
      ASSERT_TRUE(selected) << zelvor::debug_string(selected.error());
      EXPECT_EQ(selected->transfers, expected.transfers) << tiles << " " << seed;
      EXPECT_EQ(selected->kind, expected.kind);
      EXPECT_EQ(selected->improvements, expected.improvements);
      EXPECT_EQ(selected->initial_horizon, expected.initial_horizon);
      EXPECT_TRUE(testing::same_schedule(selected->schedule, expected.schedule)) << tiles << " " << seed;
    }
  }
}

TEST(NormalizedRows, IdleTilesGiveTheReturnWord) {
  MaterializedSchedule const empty(4, 0);
  auto const rows = normalized_rows(empty);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::uint32_t>>(4, {0x43A00000})));
}

}  // namespace
}  // namespace txu_codegen::exchange::reuse
