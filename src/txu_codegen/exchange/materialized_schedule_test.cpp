/*
 * Tests for the exchange phase scheduler: appends to a MaterializedSchedule are checked for
 * routing, refused payloads, critical-endpoint records, memory delays and partner busy time. Small
 * phases use the `Phase` fixture; larger ones come from seeded random phases or all-gather phases
 * on 64 or 1472 tiles. Whole-order materialization is checked for replay, refusal of bad orders
 * and horizon abandonment, and the append is compared with a straightforward fixpoint offset
 * search and with its serial form.
 */
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/testing/pending_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/testing/all_gather_phase.hpp"
#include "txu_codegen/exchange/testing/random_pending.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using txu_codegen::exchange::testing::first_tiles;
using txu_codegen::exchange::testing::transfer;

// A 64-tile phase fixture; the in-class schedule initializer is replaced by the constructor's,
// which sizes it to the transfer list.
struct Phase {
  txu_exchange::Topology topology = first_tiles(64);
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  MaterializedSchedule schedule{64, 0, zelvor::WorkerPool::shared_default()};
  LastUserTable last_users = LastUserTable(64);

  // Members are initialized in declaration order, so `receive` is built from the `transfers`
  // member after the move, never from the moved-from `list`.
  explicit Phase(std::vector<PendingTransfer> list)
      : transfers(std::move(list)),
        receive(testing::receive_configuration_of(transfers, 64)),
        schedule(64, transfers.size(), zelvor::WorkerPool::shared_default()) {}

  // Appends with the fixture's own last-user table; validation is on unless a test turns it off.
  std::expected<std::uint32_t, ExchangeLoweringError> append(std::size_t index, std::uint32_t earliest = 0,
                                                             bool validate = true) {
    return schedule.append(topology, transfers, receive, index, earliest, validate, last_users);
  }
};

// The receive pointer value that the receiving tile's schedule holds (PIC value of its pointer).
std::optional<std::uint32_t> pointer_value(const txu_exchange::TileProgramSchedule& tile) {
  for (const txu_exchange::ReceiveEvent& e : tile.events) {
    if (e.kind == txu_exchange::receive_kind::pointer) return e.word & 0x3FFFF;
  }
  return std::nullopt;
}

TEST(MaterializedSchedule, RouteByReceiveConfiguration) {
  // A lone receive at the tile's preset address: point-to-point, the row's pointer left at 0.
  Phase lone({transfer(0, {{5, 0x60000}}, 32, 0x70000)});
  ASSERT_TRUE(lone.append(0));
  // A pointer event is present but holds 0, which is what distinguishes this route from the
  // multicast ones below.
  EXPECT_EQ(pointer_value(lone.schedule.builder.schedules()[5]), 0u);

  // A second receive into the tile: multicast rows with the address patched in.
  Phase twice({transfer(0, {{5, 0x60000}}, 32, 0x70000), transfer(1, {{5, 0x61000}}, 32, 0x70000)});
  // Only transfer 0 is appended, yet the receive configuration counts both receives into tile 5,
  // so the route is already multicast.
  ASSERT_TRUE(twice.append(0));
  // The patched pointer is a word address: 0x60000 / 4 = 0x18000.
  EXPECT_EQ(pointer_value(twice.schedule.builder.schedules()[5]), 0x60000u / 4);

  // Another address than the preset one.
  Phase moved({transfer(0, {{5, 0x60000}}, 32, 0x70000)});
  // Moving the preset away from the transfer's address forces multicast routing even for a single
  // receive.
  moved.receive.preset_addresses[5] = 0x64000;
  ASSERT_TRUE(moved.append(0));
  EXPECT_EQ(pointer_value(moved.schedule.builder.schedules()[5]), 0x60000u / 4);
}

TEST(MaterializedSchedule, RefusesBadPayloadsAndAddresses) {
  struct Case {
    const char* name;
    PendingTransfer t;
    ExchangeLoweringError error;
  };
  // Two destinations keep these cases off the point-to-point route; only the payload or address is
  // bad.
  PendingTransfer no_elements = transfer(0, {{5, 0x60000}, {6, 0x60000}}, 8, 0x70000);
  no_elements.source_elements.clear();
  PendingTransfer odd_pair = transfer(0, {{4, 0x60000}, {5, 0x60000}}, 129, 0x70000);
  // 129 is odd, so the words cannot be split into 64-bit pairs.
  odd_pair.width = ExchangeItemWidth::Paired64;
  std::vector<Case> const cases = {
      {"no source elements", no_elements, ExchangeLoweringError::UnalignedPayload{}},
      {"odd paired words", odd_pair, ExchangeLoweringError::UnalignedPayload{}},
      {"receive address not a multiple of 4", transfer(0, {{5, 0x60002}, {6, 0x60000}}, 8, 0x70000),
       ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Address{0x60002}}},
      {"receive address above 0xFFFFC", transfer(0, {{5, 0x100000}, {6, 0x60000}}, 8, 0x70000),
       ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Address{0x100000}}},
  };
  for (const Case& c : cases) {
    Phase phase({c.t});
    auto const appended = phase.append(0);
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error(), c.error) << c.name;
    // A refused append must leave the builder without any active tile.
    EXPECT_EQ(phase.schedule.builder.active_tile_count(), 0u) << c.name;
  }
  EXPECT_EQ(
      ExchangeLoweringError(ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Address{0x60002}}).message(),
      "tile address 0x60002 is not encodable");
}

TEST(MaterializedSchedule, CriticalEndpointAndPredecessor) {
  // 0 -> 2 and 1 -> 3 leave tiles 2 and 3 receive-busy; 4 -> {2, 3} then waits for both.
  Phase phase({transfer(0, {{2, 0x60000}}, 64, 0x70000), transfer(1, {{3, 0x60000}}, 64, 0x70000),
               transfer(4, {{3, 0x61000}, {2, 0x61000}}, 16, 0x70000), transfer(4, {{9, 0x61000}}, 16, 0x72000)});
  ASSERT_TRUE(phase.append(0));
  ASSERT_TRUE(phase.append(1));
  // The receive-free cycles are read before transfer 2 is appended, since that append moves both
  // of them.
  auto const ends = std::pair{phase.schedule.endpoint_free[2].receive, phase.schedule.endpoint_free[3].receive};
  ASSERT_TRUE(phase.append(2));
  const ScheduledTransferTiming& third = *phase.schedule.timings[2];
  // The later receive port, or tile 2 on a tie; its predecessor is the transfer that received there.
  std::uint16_t const critical = ends.first >= ends.second ? 2 : 3;
  EXPECT_EQ(third.critical_tile, critical);
  EXPECT_EQ(third.predecessor, critical == 2 ? std::optional<std::size_t>(0) : std::optional<std::size_t>(1));

  // With a bound later than every port, the source is critical; its last send was transfer 2.
  ASSERT_TRUE(phase.append(3, 100'000));
  EXPECT_EQ(phase.schedule.timings[3]->critical_tile, 4);
  EXPECT_EQ(phase.schedule.timings[3]->predecessor, 2u);
  EXPECT_GE(phase.schedule.timings[3]->start, 100'000u);
  // `order` lists appends in call order, here the index order used above.
  EXPECT_EQ(phase.schedule.order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(MaterializedSchedule, MemoryDelays) {
  // Transfer 1 sends what transfer 0 receives on tile 3: its send waits for the receive window.
  Phase raw({transfer(0, {{3, 0x60000}}, 64, 0x70000), transfer(3, {{7, 0x62000}}, 64, 0x60000)});
  // Transfer 0 writes tile 3 at 0x60000 and transfer 1 sends those same words from tile 3, a read
  // after write.
  ASSERT_TRUE(raw.append(0));
  ASSERT_TRUE(raw.append(1));
  const MemoryAccess& written = raw.schedule.memory[3].writes.front();
  // Tile 3 has one read and one write, so `front()` picks out the two transfers' accesses.
  EXPECT_GE(raw.schedule.memory[3].reads.front().start, written.end);

  // Transfer 1 receives into memory that transfer 0 sends from: its window starts after that
  // send's row ends.
  Phase war({transfer(3, {{7, 0x62000}}, 64, 0x60000), transfer(0, {{3, 0x60100}}, 64, 0x70000)});
  ASSERT_TRUE(war.append(0));
  ASSERT_TRUE(war.append(1));
  EXPECT_GE(war.schedule.memory[3].writes.front().start, war.schedule.memory[3].reads.front().end);
}

TEST(MaterializedSchedule, PartnerBusyOfAPairedTransfer) {
  txu_exchange::Topology const topology = first_tiles(64);
  std::uint16_t const partner = topology.paired_logical(0).value();
  // Tile 1 is chosen as a receiver unless it is tile 0's partner, in which case tile 4 is used;
  // the partner then only helps send.
  std::uint16_t const r = partner == 1 ? 4 : 1;
  std::uint16_t const r_partner = topology.paired_logical(r).value();
  // 256 words is even, so the paired 64-bit payload is accepted, unlike the 129-word case above.
  PendingTransfer t = transfer(0, {{r, 0x60000}, {r_partner, 0x60000}}, 256, 0x70000);
  t.width = ExchangeItemWidth::Paired64;
  t.partner = partner;
  Phase phase({t});
  auto const end = phase.append(0);
  ASSERT_TRUE(end) << zelvor::debug_string(end.error());
  // The partner gets one PartnerBusy activity of width 1, and its send port becomes free exactly
  // when that activity ends.
  ASSERT_EQ(phase.schedule.activities[partner].size(), 1u);
  const ExchangeActivity& busy = phase.schedule.activities[partner].front();
  EXPECT_EQ(busy.kind, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(busy.width, 1);
  EXPECT_EQ(phase.schedule.endpoint_free[partner].send, busy.end);
  EXPECT_EQ(busy.end, busy.window_end);
  // The partner is recorded as a sender, matching the last-user rule for source or partner.
  EXPECT_EQ(phase.last_users[partner].sender, 0u);
  EXPECT_EQ(phase.schedule.activities[0].front().kind, ExchangeActivityKind::Send);
}

TEST(MemoryDependencies, ConflictingRangesOnly) {
  std::vector<PendingTransfer> const transfers = {
      transfer(0, {{1, 0x60000}}, 16, 0x70000),  // 0 writes tile 1 [0x60000, 0x60040)
      transfer(1, {{2, 0x60000}}, 16, 0x60040),  // 1 reads tile 1 right after it: touching
      transfer(1, {{3, 0x60000}}, 16, 0x60040),  // 2 reads the same: no pair with 1
      transfer(1, {{4, 0x60000}}, 16, 0x60020),  // 3 reads what 0 wrote (RAW 0->3)
      transfer(5, {{1, 0x60040}}, 8, 0x70000),   // 4 writes what 1, 2 and 3 read (WAR)
      transfer(6, {{1, 0x60000}}, 4, 0x70000),   // 5 writes over 0's first word (WAW 0->5)
  };
  // Pairs come as (earlier, later) in ascending order; reads of one range, as by transfers 1 and
  // 2, never form a pair.
  auto const pairs = memory_dependencies(transfers, 8);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {0, 5}, {1, 4}, {2, 4}, {3, 4}}));
}

TEST(MaterializeScheduleOrder, ReplaysAnOrderAndRefusesBadOnes) {
  txu_exchange::Topology const topology = first_tiles(64);
  // The random phase is extended with a guaranteed dependency so that `dependencies` below cannot
  // be empty.
  auto transfers = testing::random_pending_phase(topology, 60, 3);
  // Two more: the second sends on what the first receives.
  transfers.push_back(transfer(10, {{11, 0x61000}}, 32, 0x7A000));
  // Transfer 11 sends from tile 11 at 0x61000, exactly where the transfer before it writes: a read
  // after write.
  transfers.push_back(transfer(11, {{12, 0x62000}}, 32, 0x61000));
  ReceiveConfiguration const receive = testing::receive_configuration_of(transfers, 64);
  // An unvalidated schedule built in index order, each after its memory predecessors.
  std::vector<std::size_t> order(transfers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto const first =
      materialize_schedule_order(topology, transfers, receive, 64, order, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(first) << zelvor::debug_string(first.error());
  // Replaying the recorded order of an unvalidated schedule must reproduce it, as the `validated`
  // member's comment requires.
  auto const again = materialize_schedule_order(topology, transfers, receive, 64, first->order, false,
                                                zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->timings, first->timings);
  EXPECT_EQ(again->activities, first->activities);
  EXPECT_EQ(again->horizon, first->horizon);
  EXPECT_GT(first->horizon, 0u);

  auto const refused = [&](std::vector<std::size_t> bad) {
    auto const result =
        materialize_schedule_order(topology, transfers, receive, 64, bad, false, zelvor::WorkerPool::shared_default());
    return result ? std::optional<ExchangeLoweringError>() : result.error();
  };
  // Leaving out the last transfer is reported as Overflow, not as an invariant failure.
  std::vector<std::size_t> shorter(order.begin(), order.end() - 1);
  EXPECT_EQ(refused(shorter), ExchangeLoweringError::Overflow{});
  ExchangeLoweringError const not_topological =
      ExchangeLoweringError::Invariant{"exchange order is not a topological permutation"};
  std::vector<std::size_t> repeated = order;
  // A duplicate index makes the order not a permutation.
  repeated.back() = 0;
  EXPECT_EQ(refused(repeated), not_topological);
  std::vector<std::size_t> unknown = order;
  // 1000 is beyond the transfer count, so the order is not a permutation.
  unknown.back() = 1000;
  EXPECT_EQ(refused(unknown), not_topological);
  auto const dependencies = memory_dependencies(transfers, 64);
  ASSERT_FALSE(dependencies.empty());
  std::vector<std::size_t> early = order;
  // The identity order makes index and position the same, so the swap moves the later transfer of
  // a dependent pair before the earlier one.
  std::swap(early[dependencies.front().first], early[dependencies.front().second]);
  EXPECT_EQ(refused(early), not_topological);

  // An empty phase succeeds with horizon 0 and an empty order.
  auto const empty =
      materialize_schedule_order(topology, {}, receive, 64, {}, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->horizon, 0u);
  EXPECT_TRUE(empty->order.empty());
}

// A growing order is materialized as the fixed one is while the horizon stays below the limit;
// a limit it reaches at the last append, or long before (a few checks in), abandons the order
// and fails as an order ending early.
TEST(MaterializeGrowingOrder, AbandonedOnceTheHorizonIsReached) {
  txu_exchange::Topology const topology = first_tiles(64);
  // 300 transfers make the phase long enough for the horizon to be checked many times before the
  // end.
  auto const transfers = testing::random_pending_phase(topology, 300, 5);
  ReceiveConfiguration const receive = testing::receive_configuration_of(transfers, 64);
  std::vector<std::size_t> order(transfers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto const fixed =
      materialize_schedule_order(topology, transfers, receive, 64, order, false, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(fixed) << zelvor::debug_string(fixed.error());
  auto const dependencies = dependency_lists(transfers, 64).value();
  // Limit horizon + 1 is never reached; limit equal to the horizon is reached only at the last
  // append; limit 1 is reached almost at once.
  for (std::uint32_t const limit : {fixed->horizon + 1, fixed->horizon, 1u}) {
    GrowingOrder growing(order.size());
    // The whole order is published and finished before materializing, so only the horizon limit
    // can cut it short.
    for (std::size_t const i : order) growing.append(i);
    growing.finish();
    // The default stop token is never requested, so stopping plays no part here.
    auto const grown = materialize_growing_order(topology, transfers, receive, 64, dependencies, growing, {}, limit,
                                                 zelvor::WorkerPool::shared_default());
    // Reaching the limit abandons the order, so the limit equal to the horizon fails too.
    if (limit > fixed->horizon) {
      ASSERT_TRUE(grown) << zelvor::debug_string(grown.error());
      EXPECT_FALSE(growing.abandoned());
      EXPECT_EQ(grown->timings, fixed->timings);
      EXPECT_EQ(grown->horizon, fixed->horizon);
    } else {
      EXPECT_TRUE(growing.abandoned()) << limit;
      ASSERT_FALSE(grown) << limit;
      EXPECT_EQ(grown.error(), ExchangeLoweringError::Invariant{"exchange order ended early"});
    }
  }
}

// Random phases appended in index order with validation: the phase finishes and validates, and no
// tile reads and writes one memory element at overlapping times.
TEST(MaterializedSchedule, RandomPhasesAreMemorySafe) {
  for (std::uint16_t const tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    txu_exchange::Topology const topology = tiles == 1472 ? txu_exchange::Topology::t1472() : first_tiles(tiles);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      auto const transfers = testing::random_pending_phase(topology, tiles == 64 ? 200 : 600, seed, 15, 0x4000);
      ReceiveConfiguration const receive = testing::receive_configuration_of(transfers, tiles);
      MaterializedSchedule schedule(tiles, transfers.size(), zelvor::WorkerPool::shared_default());
      LastUserTable last_users(tiles);
      // Appends use earliest 0 with no dependency bounds, so memory safety here comes only from
      // the append's own memory delays.
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        auto const end = schedule.append(topology, transfers, receive, i, 0, true, last_users);
        ASSERT_TRUE(end) << "tiles " << tiles << " seed " << seed << " transfer " << i << ": "
                         << zelvor::debug_string(end.error());
      }
      auto const finished = schedule.builder.finish();
      ASSERT_TRUE(finished) << zelvor::debug_string(finished.error());
      // Counting meetings makes sure the phases really share elements; the check at the end rules
      // out a test that passes vacuously.
      std::size_t meetings = 0;  // a read and a write of one element on one tile, at different times
      for (const TileMemorySchedule& tile : schedule.memory) {
        for (const MemoryAccess& read : tile.reads) {
          for (const MemoryAccess& write : tile.writes) {
            if (!share_element(read.elements, write.elements)) continue;
            ++meetings;
            // The half-open windows [start, end) overlap exactly when each starts before the other
            // ends.
            ASSERT_FALSE(read.start < write.end && write.start < read.end);
          }
        }
      }
      EXPECT_GT(meetings, 10u);
    }
  }
}

// The offset an append is placed at, searched as rounds of the builder's search and the memory
// delays there until a round returns its own starting bound: the search as first written, which
// `append` shortens when a round finds no memory delay.
std::expected<std::uint32_t, ExchangeLoweringError> fixpoint_offset(const MaterializedSchedule& schedule,
                                                                    const PendingTransfer& t,
                                                                    const TransferRoute& route, std::uint32_t earliest,
                                                                    bool validate) {
  // For each access overlapping [start, end) and sharing an element, the delay is how far the
  // access ends past `start`; the largest is kept. Example: an access over [10, 30) against a
  // window starting at 12 gives 18.
  auto const delay_of = [](const std::vector<MemoryAccess>& accesses, std::uint32_t start, std::uint32_t end,
                           const std::vector<ExchangeMemoryElement>& elements) {
    std::optional<std::uint32_t> delay;
    for (const MemoryAccess& access : accesses) {
      if (access.end > start && access.start < end && share_element(elements, access.elements)) {
        delay = std::max(delay.value_or(0), access.end - start);
      }
    }
    return delay;
  };
  const txu_exchange::PhaseProgramBuilder& builder = schedule.builder;
  std::uint32_t bound = earliest;
  while (true) {
    // The search used matches what `append` uses for the same `validate` flag.
    auto const offset = validate ? builder.earliest_transfer_offset(t.source, route.held, route.receivers, route.rows,
                                                                    route.count, bound)
                                 : builder.earliest_transfer_offset_deferred(t.source, route.held, route.receivers,
                                                                             route.rows, route.count, bound);
    if (!offset) return std::unexpected(ExchangeLoweringError::Exchange{offset.error()});
    auto const timing = builder.transfer_timing_at(t.source, route.receivers, route.rows, *offset, route.count);
    if (!timing) return std::unexpected(ExchangeLoweringError::Exchange{timing.error()});
    // The source's read window is delayed by earlier writes to its elements, and each
    // destination's write window below by earlier reads there.
    auto delay = delay_of(schedule.memory[t.source].writes, timing->send_start, timing->sender_end, t.source_elements);
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      auto const [tile, address] = t.destinations[i];
      // A destination's write window runs from its pointer cycle to its receive end, over the
      // elements of the words it receives.
      auto const d = delay_of(schedule.memory[tile].reads, timing->pointer_cycles[i], timing->receive_ends[i],
                              memory_elements(address, word_range_end(address, t.words)));
      if (d) delay = std::max(delay.value_or(0), *d);
    }
    // The loop ends when a round gives back its own bound. Example: bound 0, offset 5, delay 3
    // gives bound 8; a later round with offset 8 and no delay returns 8.
    std::uint32_t const candidate = *offset + delay.value_or(0);
    if (candidate == bound) return bound;
    bound = candidate;
  }
}

// Over seeded phases of 64 and 1472 tiles (point-to-point, narrow and paired multicasts with
// dense memory conflicts, and multicasts to 367 tiles), appended in index order after their
// memory predecessors, with and without validation: every transfer starts where the search as
// first written would have placed it.
TEST(MaterializedSchedule, AppendMatchesTheFixpointOffsetSearch) {
  struct Case {
    const char* name;
    txu_exchange::Topology topology;
    std::vector<PendingTransfer> transfers;
  };
  std::vector<Case> cases;
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    cases.push_back({"64 tiles, mixed", t64, testing::random_pending_phase(t64, 150, seed, 15, 0x4000)});
    auto point = testing::random_pending_phase(t64, 150, seed + 10, 0, 0x4000);
    // Only single-destination transfers are kept, giving a purely point-to-point phase.
    std::erase_if(point, [](const PendingTransfer& t) { return t.destinations.size() != 1; });
    cases.push_back({"64 tiles, point-to-point", t64, std::move(point)});
    cases.push_back({"1472 tiles, mixed", t1472, testing::random_pending_phase(t1472, 300, seed, 15, 0x8000)});
  }
  cases.push_back({"64 tiles, all-gather", t64, testing::all_gather_phase({64, 16, 4, 8, 256, 3})});
  auto wide = testing::all_gather_phase({1472, 368, 1, 8, 2048, 5});
  // The first and last 24 transfers of the wide all-gather are kept, which bounds the run time
  // while keeping multicasts to 367 tiles.
  wide.erase(wide.begin() + 24, wide.end() - 24);
  cases.push_back({"1472 tiles, 367 receivers", t1472, std::move(wide)});

  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    ReceiveConfiguration const receive = testing::receive_configuration_of(c.transfers, tiles);
    std::vector<std::vector<std::size_t>> predecessors(c.transfers.size());
    // Each dependency pair (a, b) makes a a predecessor of b.
    for (auto const& [a, b] : memory_dependencies(c.transfers, tiles)) predecessors[b].push_back(a);
    for (bool const validate : {false, true}) {
      MaterializedSchedule schedule(tiles, c.transfers.size(), zelvor::WorkerPool::shared_default());
      LastUserTable last_users(tiles);
      std::vector<std::uint32_t> completion(c.transfers.size(), 0);
      for (std::size_t i = 0; i < c.transfers.size(); ++i) {
        const PendingTransfer& t = c.transfers[i];
        std::uint32_t earliest = 0;
        // A transfer may start only once all its memory predecessors have completed.
        for (std::size_t const p : predecessors[i]) earliest = std::max(earliest, completion[p]);
        auto const route = route_transfer(c.topology, t, receive);
        ASSERT_TRUE(route) << c.name;
        // The reference offset must be computed before `append`, since appending changes the
        // builder and memory state it searches.
        auto const expected = fixpoint_offset(schedule, t, *route, earliest, validate);
        ASSERT_TRUE(expected) << c.name;
        auto const timing =
            schedule.builder.transfer_timing_at(t.source, route->receivers, route->rows, *expected, route->count);
        ASSERT_TRUE(timing);
        auto const end = schedule.append(c.topology, c.transfers, receive, i, earliest, validate, last_users);
        ASSERT_TRUE(end) << c.name << " transfer " << i;
        completion[i] = *end;
        // Only the send start is compared; the reference search produces no other record.
        ASSERT_EQ(schedule.timings[i]->start, timing->send_start)
            << c.name << " validate " << validate << " transfer " << i;
      }
    }
  }
}

// Appends with the destinations' and receivers' work on the pool against the same appends one
// destination after another, over seeded phases of 64 and 1472 tiles (multicasts to 367 tiles
// among them), with and without validation, failing appends near the end of the cycle range
// included: every result, record and schedule agrees.
TEST(MaterializedSchedule, ParallelAppendsMatchOneAfterAnother) {
  txu_exchange::Topology const t64 = first_tiles(64);
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  auto wide = testing::all_gather_phase({1472, 368, 1, 8, 2048, 5});
  wide.erase(wide.begin() + 40, wide.end() - 40);
  struct Case {
    const char* name;
    const txu_exchange::Topology& topology;
    std::vector<PendingTransfer> transfers;
  };
  std::vector<Case> const cases = {
      {"64 tiles, all-gather", t64, testing::all_gather_phase({64, 16, 4, 8, 256, 3})},
      {"64 tiles, mixed", t64, testing::random_pending_phase(t64, 150, 4, 15, 0x4000)},
      {"1472 tiles, 367 receivers", t1472, std::move(wide)},
  };
  for (const Case& c : cases) {
    auto const tiles = static_cast<std::uint16_t>(c.topology.tile_count());
    ReceiveConfiguration const receive = testing::receive_configuration_of(c.transfers, tiles);
    std::vector<std::vector<std::size_t>> predecessors(c.transfers.size());
    for (auto const& [a, b] : memory_dependencies(c.transfers, tiles)) predecessors[b].push_back(a);
    for (bool const validate : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (validate ? ", validated" : ""));
      MaterializedSchedule parallel(tiles, c.transfers.size(), zelvor::WorkerPool::shared_default());
      MaterializedSchedule serial(tiles, c.transfers.size(), zelvor::WorkerPool::shared_default());
      // The two schedules differ only in the builder's parallel-receiver setting; every result of
      // the same appends must agree.
      parallel.builder.set_parallel_receivers(2);
      serial.builder.set_parallel_receivers(std::numeric_limits<std::size_t>::max());
      LastUserTable parallel_users(tiles);
      LastUserTable serial_users(tiles);
      std::vector<std::uint32_t> completion(c.transfers.size(), 0);
      for (std::size_t i = 0; i < c.transfers.size(); ++i) {
        auto const append = [&](MaterializedSchedule& schedule, LastUserTable& users, std::uint32_t earliest) {
          return schedule.append(c.topology, c.transfers, receive, i, earliest, validate, users);
        };
        // Every seventh transfer is first tried near the end of the cycle range; the failed append
        // must fail alike on both and leave both states equal for the real append that follows.
        if (i % 7 == 0) {
          // Subtracting i % 3 varies the bound over the last three cycle values.
          std::uint32_t const late = std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(i % 3);
          auto const failed = append(serial, serial_users, late);
          ASSERT_FALSE(failed) << i;
          ASSERT_EQ(append(parallel, parallel_users, late), failed) << i;
        }
        std::uint32_t earliest = 0;
        for (std::size_t const p : predecessors[i]) earliest = std::max(earliest, completion[p]);
        auto const end = append(serial, serial_users, earliest);
        ASSERT_TRUE(end) << i;
        ASSERT_EQ(append(parallel, parallel_users, earliest), end) << i;
        completion[i] = *end;
      }
      EXPECT_EQ(parallel.memory, serial.memory);
      EXPECT_EQ(parallel.activities, serial.activities);
      EXPECT_EQ(parallel.endpoint_free, serial.endpoint_free);
      EXPECT_EQ(parallel.timings, serial.timings);
      EXPECT_EQ(parallel.order, serial.order);
      EXPECT_EQ(parallel_users, serial_users);
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        EXPECT_EQ(parallel.builder.schedules()[tile].events, serial.builder.schedules()[tile].events) << tile;
      }
      // Unvalidated placements may leave a tile that does not encode: the errors agree then.
      auto const finished = serial.builder.finish();
      auto const parallel_finished = parallel.builder.finish();
      ASSERT_EQ(parallel_finished.has_value(), finished.has_value());
      if (finished) {
        EXPECT_EQ(parallel_finished->programs, finished->programs);
      } else {
        EXPECT_EQ(parallel_finished.error(), finished.error());
      }
    }
  }
}

}  // namespace
}  // namespace txu_codegen::exchange
