// Exchange phase diagnostics: recorded counters and predecessors, and the summary event (lower
// bound, excess, waits, final padding, the critical chain and the busiest tiles).
#include "txu_codegen/exchange/phase_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// The one diagnostics event of `diagnostics.emit`, with every port free at 0 unless given.
zelvor::log::CapturedEvent emitted(const PhaseDiagnostics& diagnostics, std::uint32_t horizon,
                                   std::vector<EndpointFree> port_free = {}) {
  // Grows the list to at least one entry per tile; the appended entries are value-initialized, and
  // any extra entries given by the caller are kept.
  port_free.resize(std::max(port_free.size(), diagnostics.tiles.size()));
  // The builder gets the same tile count as the diagnostics and receives no rows, so `emit` reads
  // a builder that holds nothing.
  txu_exchange::PhaseProgramBuilder const builder(static_cast<std::uint16_t>(diagnostics.tiles.size()),
                                                  zelvor::WorkerPool::shared_default());
  // The capture must be open before `emit` runs, and it must admit info level for this target, or
  // the event is not seen.
  zelvor::log::Capture const capture("txu_codegen::exchange=info");
  // Phase 7 is the number checked later through the "phase" field, and the provenance is
  // default-constructed.
  diagnostics.emit(7, {}, horizon, port_free, builder);
  auto events = capture.events();
  EXPECT_EQ(events.size(), 1u);
  // When no event arrives, a default event is returned so that later `field` reads do not touch an
  // empty vector; the failed size expectation still reports the problem.
  return events.empty() ? zelvor::log::CapturedEvent{} : events.front();
}

TEST(PhaseDiagnostics, RecordCountsAndPredecessors) {
  // Four tiles, and the endpoint-role maximum of 3 is passed through unchanged: `record` never
  // computes it.
  PhaseDiagnostics d(4, 3);
  // Multicast to tiles 1 and 2: it counts once in source words (10) and twice in destination words
  // (20), and it is the only chunk with two destinations.
  d.record(0, 0x60000, Destinations{{1, 0x61000}, {2, 0x62000}}, 10, 0, 30, 0);
  // Critical tile 2 last took part in record 0 as a receiver, so this record's predecessor is 0.
  d.record(1, 0x60100, Destinations{{2, 0x63000}}, 5, 30, 50, 2);
  // Critical tile 3 has no earlier record, so there is no predecessor; tile 0 receives here, which
  // makes record 2 its last transfer.
  d.record(3, 0x60200, Destinations{{0, 0x64000}}, 4, 0, 20, 3);
  EXPECT_EQ(d.source_words, 19u);
  EXPECT_EQ(d.destination_words, 20u + 5 + 4);
  EXPECT_EQ(d.multicast_chunks, 1u);
  EXPECT_EQ(d.maximum_fanout, 2u);
  // Tile 2 receives in records 0 and 1, so it has receive words 10 + 5 = 15, two receives, no
  // sends, and last transfer 1.
  EXPECT_EQ(d.tiles[2], (TilePressure{1, 0, 15, 0, 2}));
  // Tile 0 sends 10 words in record 0 and receives 4 in record 2, so its last transfer is 2.
  EXPECT_EQ(d.tiles[0], (TilePressure{2, 10, 4, 1, 1}));
  ASSERT_EQ(d.transfers.size(), 3u);
  EXPECT_EQ(d.transfers[0].predecessor, std::nullopt);
  EXPECT_EQ(d.transfers[1].predecessor, 0u);  // tile 2 last received in record 0
  EXPECT_EQ(d.transfers[2].predecessor, std::nullopt);
  // The aggregate order is predecessor, destinations, source address, words, start, end, source,
  // critical tile.
  EXPECT_EQ(d.transfers[1], (ScheduledTransferDiagnostic{0, {{2, 0x63000}}, 0x60100, 5, 30, 50, 1, 2}));
}

TEST(PhaseDiagnostics, EmptyPhaseEvent) {
  // No records: every counter stays zero and only the horizon passed to `emit` is non-zero.
  PhaseDiagnostics const d(3, 0);
  auto const event = emitted(d, 25);
  EXPECT_EQ(event.message, "exchange scheduler diagnostics");
  std::vector<std::string> names;
  for (const auto& [name, value] : event.fields) names.push_back(name);
  // Both the names and their order are pinned, so adding or reordering a field breaks this
  // expectation.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "phase", "provenance", "scheduled_chunks", "multicast_chunks", "maximum_fanout",
                       "maximum_endpoint_roles", "source_words", "destination_words", "role_word_lower_bound_cycles",
                       "scheduled_horizon_cycles", "scheduler_excess_cycles", "maximum_scheduled_wait_cycles",
                       "mean_final_padding_cycles", "maximum_final_padding_cycles", "critical_chain_length",
                       "critical_chain_tail", "busiest_tiles"}));
  EXPECT_EQ(event.field("phase"), "7");
  EXPECT_EQ(event.field("scheduled_chunks"), "0");
  EXPECT_EQ(event.field("role_word_lower_bound_cycles"), "0");
  // With no transfers the lower bound is 0, so the whole horizon of 25 counts as excess.
  EXPECT_EQ(event.field("scheduler_excess_cycles"), "25");
  EXPECT_EQ(event.field("mean_final_padding_cycles"), "0");
  EXPECT_EQ(event.field("critical_chain_length"), "0");
  EXPECT_EQ(event.field("critical_chain_tail"), "[]");
  EXPECT_EQ(event.field("busiest_tiles"), "[]");

  // At warn level the info event is filtered out, which shows that `emit` is gated by the log
  // level and not always printed.
  zelvor::log::Capture const filtered("txu_codegen::exchange=warn");
  d.emit(7, {}, 25, std::vector<EndpointFree>(3),
         txu_exchange::PhaseProgramBuilder(3, zelvor::WorkerPool::shared_default()));
  EXPECT_TRUE(filtered.events().empty());
}

TEST(PhaseDiagnostics, CriticalChain) {
  // A chain through tile 0 of 20 records; the chain tail is the last 12 in forward order.
  PhaseDiagnostics chain(2, 20);
  // All 20 one-word records have critical tile 0, so each record's predecessor is the one before
  // it and the chain has length 20.
  for (std::uint32_t i = 0; i < 20; ++i) chain.record(0, 0x60000, Destinations{{1, 0x70000}}, 1, i, i + 1, 0);
  auto event = emitted(chain, 20);
  EXPECT_EQ(event.field("critical_chain_length"), "20");
  std::string const tail = event.field("critical_chain_tail");
  // Position 1 means the tail starts right after the opening bracket with record 8, so only
  // records 8 to 19 (the last 12) are listed, oldest first; addresses print in decimal.
  EXPECT_EQ(tail.find("(8, 0, 393216, [(1, 458752)], 1, 8, 9, 0)"), 1u) << tail;
  EXPECT_NE(tail.find("(19, 0, 393216, [(1, 458752)], 1, 19, 20, 0)]"), std::string::npos) << tail;
  // Record 7 falls outside the 12-entry tail.
  EXPECT_EQ(tail.find("(7, "), std::string::npos) << tail;

  // Equal largest ends: the chain ends at the later record.
  PhaseDiagnostics ties(4, 1);
  ties.record(0, 0x60000, Destinations{{1, 0x70000}}, 4, 0, 10, 0);
  // Both records end at 10; the chain starts from the later one, record 1, and critical tile 2
  // appears in no earlier record, so the chain length is 1.
  ties.record(2, 0x60000, Destinations{{3, 0x70000}}, 4, 0, 10, 2);
  event = emitted(ties, 10);
  EXPECT_EQ(event.field("critical_chain_length"), "1");
  EXPECT_EQ(event.field("critical_chain_tail"), "[(1, 2, 393216, [(3, 458752)], 4, 0, 10, 2)]");
}

TEST(PhaseDiagnostics, WaitsBoundsAndBusiestTiles) {
  // Tile 1 only received one 100-word transfer whose payload ended at cycle 160: a wait of 60.
  PhaseDiagnostics one(2, 2);
  // One transfer from tile 0 to tile 1, timed from 60 to 160, with tile 1 as the critical tile.
  one.record(0, 0x60000, Destinations{{1, 0x70000}}, 100, 60, 160, 1);
  // The ports are given per tile: tile 0 has send-free 100, and tile 1 has receive-free 160.
  auto event = emitted(one, 170, {{100, 0}, {0, 160}});
  EXPECT_EQ(event.field("maximum_scheduled_wait_cycles"), "60");
  // Tile 0 sends 100 words and tile 1 receives 100, so the busiest endpoint bounds the phase at
  // 100 cycles, and the excess is 170 − 100 = 70.
  EXPECT_EQ(event.field("role_word_lower_bound_cycles"), "100");
  EXPECT_EQ(event.field("scheduler_excess_cycles"), "70");
  // Equal words: tile 1's later port-free cycle puts it first.
  EXPECT_EQ(event.field("busiest_tiles"), "[(1, 0, 1, 0, 100, 0, 160, 0, 170), (0, 1, 0, 100, 0, 100, 0, 0, 170)]");

  // Ten tiles with equal word totals: the eight with the latest port-free cycle, ties by tile.
  PhaseDiagnostics ten(10, 1);
  std::vector<EndpointFree> free(10);
  for (std::uint16_t t = 0; t < 10; ++t) {
    // A transfer with no destinations still counts as a send of 8 words, so every tile has equal
    // word totals and the ordering falls to port-free cycles.
    ten.record(t, 0x60000, Destinations{}, 8, 0, 8, t);
    // Tiles 3 and 6 have send-free 50, tile 8 has receive-free 40, and the rest have 20. The
    // expected order is therefore 3, 6, 8, then 0, 1, 2, 4, 5 by tile, and tiles 7 and 9 drop off
    // after eight entries.
    free[t] = {t == 3 || t == 6 ? 50u : 20u, t == 8 ? 40u : 0u};
  }
  event = emitted(ten, 50, free);
  std::string const busiest = event.field("busiest_tiles");
  std::vector<int> order;
  // Each tuple opens with '(' followed by its tile number, so `stoi` on the text after each '('
  // gives the tile order.
  for (std::size_t at = busiest.find('('); at != std::string::npos; at = busiest.find('(', at + 1)) {
    order.push_back(std::stoi(busiest.substr(at + 1)));
  }
  EXPECT_EQ(order, (std::vector<int>{3, 6, 8, 0, 1, 2, 4, 5}));
}

TEST(PhaseDiagnostics, EmittedPerPhaseByLoweringWithDiagnostics) {
  // Tile 0 sends 64 words to tiles 1 and 2, tile 3 sends 32 words to tile 1; a second, empty phase.
  place::testing::LowProgramBuilder builder(8);
  place::Placement placement;
  auto const block = [&](std::uint16_t tile, std::uint32_t bytes, std::uint32_t address) {
    low::graph::BlockValueId const id = builder.block(tile, bytes);
    placement.addresses[id] = address;
    return id;
  };
  auto const a = block(0, 256, 0x60000);
  auto const b = block(1, 256, 0x60000);
  auto const c = block(2, 256, 0x60000);
  auto const d = block(3, 128, 0x60000);
  auto const e = block(1, 128, 0x61000);
  // Block a multicasts to b and c, and block d sends to e; e sits at a second address on tile 1,
  // so tile 1 receives twice.
  builder.add_everywhere(builder.exchange({{a, {b, c}}, {d, {e}}}));
  builder.add_everywhere(builder.exchange({}));
  // The first eight physical ids of the full topology form an eight-tile topology that matches the
  // builder.
  std::vector<std::uint16_t> ids = txu_exchange::Topology::t1472().physical_ids();
  ids.resize(8);
  auto const topology = txu_exchange::Topology::create(ids).value();
  low::LowProgram const program = builder.build();

  // The diagnostics flag is passed into lowering: off must produce no event, and on must produce
  // one event per phase.
  for (bool const on : {false, true}) {
    SCOPED_TRACE(on);
    // Each pass gets a fresh cache, so the two passes share no scheduling state.
    reuse::ExchangeScheduleCache cache;
    zelvor::log::Capture const capture("txu_codegen::exchange=info");
    auto const lowered =
        lower_exchanges_cached(program, placement, topology, on, cache, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(lowered) << lowered.error().message();
    std::vector<zelvor::log::CapturedEvent> events;
    // Other info events under the same target are captured too, so only the diagnostics events are
    // kept.
    for (auto& event : capture.events()) {
      if (event.message == "exchange scheduler diagnostics") events.push_back(event);
    }
    if (!on) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    // Phases are lowered side by side: their events may come in either order.
    std::ranges::sort(events, {}, [](const zelvor::log::CapturedEvent& event) { return event.field("phase"); });
    const zelvor::log::CapturedEvent& busy = events[0];
    EXPECT_EQ(busy.field("phase"), "0");
    EXPECT_EQ(busy.field("scheduled_chunks"), "2");
    EXPECT_EQ(busy.field("multicast_chunks"), "1");
    EXPECT_EQ(busy.field("maximum_fanout"), "2");
    EXPECT_EQ(busy.field("maximum_endpoint_roles"), "2");  // tile 1 receives twice
    // Source words are 64 + 32 = 96 and destination words are 64 × 2 + 32 = 160. Tile 1 receives
    // 64 + 32 = 96 words, the most of any endpoint, which gives the lower bound of 96.
    EXPECT_EQ(busy.field("source_words"), "96");
    EXPECT_EQ(busy.field("destination_words"), "160");
    EXPECT_EQ(busy.field("role_word_lower_bound_cycles"), "96");
    EXPECT_EQ(busy.field("scheduled_horizon_cycles"), std::to_string(lowered->phases[0].horizon));
    // Every active tile's padding below the phase horizon, as the finished rows report them.
    std::uint64_t padding = 0;
    std::uint32_t largest = 0;
    std::size_t active = 0;
    for (std::uint32_t const h : lowered->phases[0].tile_horizons) {
      // A tile horizon of 0 marks a tile with no row, so it is left out of the padding statistics.
      if (h == 0) continue;
      ++active;
      padding += lowered->phases[0].horizon - h;
      largest = std::max(largest, lowered->phases[0].horizon - h);
    }
    // The mean is an integer quotient, matching the event's truncated value.
    EXPECT_EQ(busy.field("mean_final_padding_cycles"), std::to_string(padding / active));
    EXPECT_EQ(busy.field("maximum_final_padding_cycles"), std::to_string(largest));
    EXPECT_EQ(events[1].field("scheduled_chunks"), "0");
    // The empty second phase has a lower bound of 0, so its excess equals its horizon.
    EXPECT_EQ(events[1].field("scheduler_excess_cycles"), events[1].field("scheduled_horizon_cycles"));
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
