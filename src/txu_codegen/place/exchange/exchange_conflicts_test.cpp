// Exchange conflict score: traffic extraction per phase and tile, element lists of rounded
// accesses, grouping of equal element lists and placements without conflicts.
#include "txu_codegen/place/exchange/exchange_conflicts.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "txu_codegen/place/testing/synthetic_program.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::place::exchange {
namespace {

using low::graph::BlockValueId;
using testing::LowProgramBuilder;

// Multiples k * element start standard element k; for example, 0x60000 is element 24 and 0x70000
// is element 28.
constexpr std::uint32_t element = 0x4000;  // one standard element

// Tile 0 sends `sent` bytes to tile 1 and receives `received` bytes from tile 1 in one phase.
struct TwoTiles {
  LowProgramBuilder builder{2};
  BlockValueId send;
  BlockValueId receive;

  // Block values take indexes in creation order: send 0, sink 1, source 2, receive 3. The tests
  // below name sink and source by these indexes.
  TwoTiles(std::uint32_t sent, std::uint32_t received) {
    send = builder.block(0, sent);
    BlockValueId const sink = builder.block(1, sent);
    BlockValueId const source = builder.block(1, received);
    receive = builder.block(0, received);
    // Both transfers sit in one exchange added to every tile's list. So each tile both sends and
    // receives in that single phase, and each gets its own traffic entry.
    builder.add_everywhere(builder.exchange({{send, {sink}}, {source, {receive}}}));
  }

  // If extraction fails, this records a test failure and returns an empty result, so the caller's
  // checks still run. The message streamed after EXPECT_TRUE is only built on failure, when
  // error() holds a value.
  ExchangeConflicts conflicts() const {
    auto extracted = ExchangeConflicts::create(builder.build());
    EXPECT_TRUE(extracted) << extracted.error().message();
    return extracted ? *extracted : ExchangeConflicts{};
  }
};

// score only reads addresses, so the placement's other member is left empty.
Placement placed(std::initializer_list<std::pair<const BlockValueId, std::uint32_t>> addresses) {
  return Placement{addresses, {}};
}

TEST(ExchangeConflicts, ExtractsTilesThatSendAndReceive) {
  TwoTiles const pair(100, 50);
  ExchangeConflicts const conflicts = pair.conflicts();
  ASSERT_EQ(conflicts.traffic.size(), 2u);  // tile 0, then tile 1
  EXPECT_EQ(conflicts.traffic[0].sends, (std::vector<Access>{{{0, 100}, pair.send.index}}));
  EXPECT_EQ(conflicts.traffic[0].receives, (std::vector<Access>{{{0, 50}, pair.receive.index}}));
  // Tile 1 sends its 50-byte source, which is block value 2 by creation order.
  EXPECT_EQ(conflicts.traffic[1].sends, (std::vector<Access>{{{0, 50}, 2}}));

  // Only sending or only receiving in a phase gives no entry; no phases give no entries.
  LowProgramBuilder one_way(3);
  BlockValueId const a = one_way.block(0, 64);
  BlockValueId const b = one_way.block(1, 64);
  BlockValueId const c = one_way.block(2, 64);
  // Tile 1 receives b in the first phase and sends it in the second. Entries pair sends and
  // receives only within one phase, so no tile qualifies.
  one_way.add_everywhere(one_way.exchange({{a, {b}}}));
  one_way.add_everywhere(one_way.exchange({{b, {c}}}));
  auto const none = ExchangeConflicts::create(one_way.build());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->traffic.empty());
  // With no traffic, every placement scores 0, even one that puts all three values at one address.
  EXPECT_EQ(none->score(placed({{a, 0x60000}, {b, 0x60000}, {c, 0x60000}})), 0u);

  LowProgramBuilder empty(4);
  auto const nothing = ExchangeConflicts::create(empty.build());
  ASSERT_TRUE(nothing);
  // With no phases, score looks up no address, so an empty placement is enough.
  EXPECT_EQ(nothing->score(Placement{}), 0u);
}

TEST(ExchangeConflicts, ViewOfAnotherShardFails) {
  LowProgramBuilder builder(2);
  BlockValueId const a = builder.block(0, 64);
  BlockValueId const b = builder.block(1, 64);
  builder.add_everywhere(builder.exchange({{a, {b}}}));
  low::LowProgram program = builder.build();
  // Edits a copy of the graph and points the program at it; the graph the builder produced is left
  // unchanged.
  auto graph = std::make_shared<low::graph::TileGraph>(*program.graph);
  graph->values[b.index].id = a;  // the destination view names a block value that says it is another
  program.graph = graph;
  auto const conflicts = ExchangeConflicts::create(program);
  ASSERT_FALSE(conflicts);
  EXPECT_EQ(conflicts.error(), storage::StorageError::WrongShard{});
}

TEST(ExchangeConflicts, ScoresAccessesSharingElements) {
  struct Case {
    const char* name;
    std::uint32_t sent;
    std::uint32_t send_address;
    std::uint32_t received;
    std::uint32_t receive_address;
    zelvor::u128 score;
  };
  // Scores use unrounded lengths. Same element gives 100 × 50 = 5000, and rounded into next gives
  // 2 × 7 = 14. In ends on boundary, 6 bytes round to 8 and end exactly where element 4 starts.
  // The 64-byte send from 0x80000 - 32 touches both the last standard element and interleaved
  // element 0, so an 8-byte receive in either gives 64 × 8 = 512.
  const Case cases[] = {
      {"same element", 100, 3 * element, 50, 3 * element + 0x1000, 5000},
      {"next element", 100, 3 * element, 50, 4 * element, 0},
      // 2 bytes count as 4 and reach one byte into element 4.
      {"rounded into next", 2, 4 * element - 3, 7, 4 * element, 14},
      {"ends on boundary", 6, 4 * element - 8, 7, 4 * element, 0},
      // From the last standard element into interleaved element 0.
      {"crosses into interleaved", 64, 0x80000 - 32, 8, 0x80000 + 0x7FF0, 512},
      {"crosses, last standard", 64, 0x80000 - 32, 8, 0x80000 - element, 512},
      {"interleaved element 1", 64, 0x80000 - 32, 8, 0x80000 + 0x8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh pair. Tile 1's sink and source are placed so that they score 0, so
    // every expected value comes from tile 0 alone.
    TwoTiles const pair(c.sent, c.received);
    // Tile 1 sends from element 28 and receives into element 24: no conflict of its own.
    Placement const placement = placed({{pair.send, c.send_address},
                                        {BlockValueId{1}, 0x60000},
                                        {BlockValueId{2}, 0x70000},
                                        {pair.receive, c.receive_address}});
    EXPECT_EQ(pair.conflicts().score(placement), c.score);
  }
}

TEST(ExchangeConflicts, EqualElementListsAreSummed) {
  // Tile 0 sends 10 and 20 bytes from element 5 and receives 7 bytes into it: (10 + 20) × 7.
  LowProgramBuilder builder(2);
  BlockValueId const s1 = builder.block(0, 10);
  BlockValueId const s2 = builder.block(0, 20);
  BlockValueId const r = builder.block(0, 7);
  BlockValueId const d1 = builder.block(1, 10);
  BlockValueId const d2 = builder.block(1, 20);
  BlockValueId const src = builder.block(1, 7);
  builder.add_everywhere(builder.exchange({{s1, {d1}}, {s2, {d2}}, {src, {r}}}));
  auto const conflicts = ExchangeConflicts::create(builder.build());
  ASSERT_TRUE(conflicts);
  // All three of tile 0's accesses lie in element 5, so its two sends have the same element list.
  // Tile 1's receives in elements 24 and 25 miss its send in element 28.
  Placement const placement = placed({{s1, 5 * element},
                                      {s2, 5 * element + 16},
                                      {r, 5 * element + 64},
                                      {d1, 0x60000},
                                      {d2, 0x60000 + element},
                                      {src, 0x70000}});
  EXPECT_EQ(conflicts->score(placement), 210u);
  // The score only reads addresses: moving the receive away removes the conflict.
  Placement moved = placement;
  moved.addresses[r] = 6 * element;
  EXPECT_EQ(conflicts->score(moved), 0u);
}

// The score by its definition: element lists of every rounded access, every send-receive pair.
zelvor::u128 pairwise_score(const ExchangeConflicts& conflicts, const Placement& placement) {
  // Gives the element list of one access at its placed address, with the length rounded up to a
  // multiple of 4 (2 becomes 4, 6 becomes 8). The 64-bit sums and the clamp keep the end from
  // wrapping before the 32-bit casts.
  auto const elements = [&](const Access& access) {
    std::uint64_t const start = std::uint64_t{placement.addresses.at(BlockValueId{access.shard})} + access.span.offset;
    std::uint64_t const end = std::min<std::uint64_t>(start + (access.span.length + 3) / 4 * 4, 0xFFFFFFFF);
    // A zero-length access touches no element, so it never counts as a conflict.
    return access.span.length == 0 ? std::vector<txu_codegen::exchange::ExchangeMemoryElement>{}
                                   : txu_codegen::exchange::memory_elements(static_cast<std::uint32_t>(start),
                                                                            static_cast<std::uint32_t>(end));
  };
  zelvor::u128 total = 0;
  for (const Traffic& traffic : conflicts.traffic) {
    for (const Access& send : traffic.sends) {
      for (const Access& receive : traffic.receives) {
        // Compares every send against every receive of the same entry, weighted by unrounded
        // lengths. The grouped score must equal this sum exactly.
        if (txu_codegen::exchange::share_element(elements(send), elements(receive))) {
          total += zelvor::u128{send.span.length} * receive.span.length;
        }
      }
    }
  }
  return total;
}

TEST(ExchangeConflicts, SyntheticProgramMatchesPairwiseScore) {
  low::LowProgram const program = testing::synthetic_program(8, 96, 5);
  auto const conflicts = ExchangeConflicts::create(program);
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  ASSERT_FALSE(conflicts->traffic.empty());
  std::vector<AddressRange> const ranges = {{standard_floor, standard_ceiling}};
  bool conflicted = false;
  // Produces eight placements of the same program, at offsets 0 through 0x7000 in steps of 4096.
  for (std::uint32_t offset = 0; offset < 0x8000; offset += 4096) {
    SCOPED_TRACE(offset);
    auto const placement = place_with_offset(program, ranges, offset, zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(placement) << placement.error().message();
    zelvor::u128 const score = conflicts->score(*placement);
    EXPECT_EQ(score, pairwise_score(*conflicts, *placement));
    conflicted = conflicted || score != 0;
  }
  // At least one placement must conflict; otherwise every comparison would only be 0 against 0.
  EXPECT_TRUE(conflicted);
}

}  // namespace
}  // namespace txu_codegen::place::exchange
