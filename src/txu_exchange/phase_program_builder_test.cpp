/*
 * Exercises PhaseProgramBuilder on transfers built from a Topology: the helpers turn a sender,
 * receivers and a word count into the rows, held tiles and payload that the builder's search,
 * timing and append calls take. Each test builds its own builder over the shared default worker
 * pool and follows the order the builder expects: search for an offset, append at it, then finish
 * the phase. Some tests check exact timings and program words. Others compare the builder against
 * independent references: the stepping offset search, a tile-by-tile finish with the validator, a
 * builder that never searched, and the same work done one receiver at a time.
 */
#include "txu_exchange/phase_program_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "txu_exchange/diagnostic/decoder.hpp"
#include "txu_exchange/diagnostic/validator.hpp"
#include "txu_exchange/testing/random_phase.hpp"
#include "txu_exchange/testing/stepping_offset_search.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_exchange {
namespace {

// Wraps a rule name in the Schedule error, so a test can compare a builder failure by equality
// against the rule it expects.
ExchangeError rule_error(std::string_view name) { return ExchangeError::Schedule{name}; }

// Writes a receive pointer into the first PIC pointer control of a receiver row.
void patch_receive_pointer(TransferRow& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    // Only the first word that matches this pattern is rewritten. A row with no matching word is
    // left as it is.
    if ((w & 0xFC040000u) == 0x60000000u) {
      // Keeps the bits the mask selects and ORs in the address divided by four, so an address that
      // is not a multiple of four loses its two low bits.
      w = (w & 0x63F80000u) | (address / 4);
      return;
    }
  }
}

// Bundles every argument the builder's search, timing and append take, so one value drives all
// three calls; `payload` is passed as each receiver stream's length in cycles.
struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> held;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::uint32_t payload = 0;
};

// The payload is the word count, so an 8-word transfer gives an 8-cycle send (140 to 148 at offset
// 0 in SingleTransfer). Topology failures throw from value() rather than being returned.
Transfer point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver, std::uint32_t words,
               std::uint32_t source = 0x60000) {
  PointToPointRows rows = topology.point_to_point(sender, receiver, words).value();
  Transfer t{sender, {}, {receiver}, {}, words};
  t.rows.sender_row = rows.sender_row;
  EXPECT_TRUE(patch_sender_address(t.rows.sender_row, source));
  // The receiver row is finalized against the sender's physical id, not its logical index.
  t.rows.receiver_rows.push_back(finalize_point_receiver(rows.receiver, topology.physical(sender).value()).value());
  return t;
}

// Every receiver row gets the same destination pointer, and the sender always reads from 0x60000.
Transfer multicast(const Topology& topology, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                   std::uint32_t words, std::uint32_t destination = 0x90000) {
  Transfer t{sender, {}, receivers, topology.multicast(sender, receivers, words, 0).value(), words};
  EXPECT_TRUE(patch_sender_address(t.rows.sender_row, 0x60000));
  for (TransferRow& row : t.rows.receiver_rows) patch_receive_pointer(row, destination);
  return t;
}

// `items` 64-bit items to complete pairs; the sender's partner is held.
std::expected<Transfer, ExchangeError> paired(const Topology& topology, std::uint16_t sender,
                                              std::vector<std::uint16_t> receivers, std::uint32_t items) {
  // Topology errors are returned instead of asserted, so RandomPhasesEncode can accept the lengths
  // that put two controls of one receiver on one cycle.
  auto rows = topology.paired_multicast(sender, receivers, items);
  if (!rows) return std::unexpected(rows.error());
  // The sender's partner is the only held tile, and the payload is the item count.
  Transfer t{sender, {topology.paired_logical(sender).value()}, receivers, *rows, items};
  EXPECT_TRUE(patch_sender_address(t.rows.sender_row, 0x60000));
  for (TransferRow& row : t.rows.receiver_rows) patch_receive_pointer(row, 0x90000);
  return t;
}

// `validate` chooses between the search with the trial encoding and the deferred search without
// it.
std::expected<std::uint32_t, ExchangeError> earliest(const PhaseProgramBuilder& builder, const Transfer& t,
                                                     std::uint32_t minimum = 0, bool validate = true) {
  return validate
             ? builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, minimum)
             : builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload, minimum);
}

std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& builder, const Transfer& t,
                                                         std::uint32_t offset) {
  return builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, offset, t.payload);
}

// Returns the timing without changing the builder, so tests can compare it with what an append
// reports.
std::expected<PhaseTransferTiming, ExchangeError> timing(const PhaseProgramBuilder& builder, const Transfer& t,
                                                         std::uint32_t offset) {
  return builder.transfer_timing_at(t.sender, t.receivers, t.rows, offset, t.payload);
}

// Places a transfer at its earliest offset; returns the offset.
std::uint32_t place(PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t minimum = 0) {
  auto const offset = earliest(builder, t, minimum);
  EXPECT_TRUE(offset) << zelvor::debug_string(offset.error());
  auto const placed = append(builder, t, offset.value_or(0));
  EXPECT_TRUE(placed) << zelvor::debug_string(placed.error());
  return offset.value_or(0);
}

// With no transfers, every tile stays inactive, and finish gives one empty program and one zero
// horizon per tile.
TEST(PhaseProgramBuilder, EmptyBuilderFinishesWithoutPrograms) {
  PhaseProgramBuilder const builder(16, zelvor::WorkerPool::shared_default());
  EXPECT_EQ(builder.tile_count(), 16);
  EXPECT_EQ(builder.active_tile_count(), 0u);
  EXPECT_EQ(builder.event_cycles(), 0u);
  auto const programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_EQ(programs->programs, std::vector<std::optional<std::vector<std::uint32_t>>>(16));
  EXPECT_EQ(programs->horizons, std::vector<std::uint32_t>(16, 0));
  EXPECT_EQ(programs->maximum_horizon, 0u);
}

// On an empty builder nothing blocks, so each search returns its minimum: 0 from 0 and 37 from 37.
TEST(PhaseProgramBuilder, SingleTransfer) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  Transfer const t = point(topology, 0, 1, 8);
  EXPECT_EQ(earliest(builder, t, 0).value(), 0u);
  EXPECT_EQ(earliest(builder, t, 37).value(), 37u);
  auto const at_zero = timing(builder, t, 0);
  ASSERT_TRUE(at_zero);
  // At offset 0 the sender row waits 140 cycles, then sends 8 words, so the send occupies 140 to
  // 148 and the sender row ends with it.
  EXPECT_EQ(at_zero->send_start, 140u);
  EXPECT_EQ(at_zero->send_end, 148u);
  EXPECT_EQ(at_zero->sender_end, 148u);
  ASSERT_EQ(at_zero->receive_ends.size(), 1u);
  EXPECT_EQ(at_zero->end, std::max(at_zero->sender_end, at_zero->receive_ends[0]));
  EXPECT_EQ(at_zero->payload_ends[0], at_zero->pointer_cycles[0] + 8);

  ASSERT_TRUE(append(builder, t, 0));
  EXPECT_EQ(builder.active_tile_count(), 2u);
  EXPECT_EQ(builder.event_cycles(), at_zero->end);
  auto const programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_EQ(programs->maximum_horizon, at_zero->end);
  // The sender's horizon is its row end, 148. The receiver's horizon is its receive end, and the
  // phase takes the larger of the two.
  EXPECT_EQ(programs->horizons[0], 148u);
  EXPECT_EQ(programs->horizons[1], at_zero->receive_ends[0]);
  // The expected program: a delay of 140 cycles, the 8-word send from source 0x60000 (passed as
  // 0x60000 / 4), and a return.
  EXPECT_EQ(programs->programs[0],
            (std::vector<std::uint32_t>{delay_word(140), send_explicit_word(8, 0x60000 / 4, 1), return_word}));
  // Tile 2 takes no part in the transfer, so it has no program.
  EXPECT_FALSE(programs->programs[2]);
}

TEST(PhaseProgramBuilder, SecondSendStartsWhereTheFirstEnds) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  // The first transfer takes offset 0 and sends over 140 to 148.
  place(builder, point(topology, 0, 1, 8));
  Transfer const second = point(topology, 0, 1, 4, 0x60020);
  std::uint32_t const offset = place(builder, second);
  // The second send can start no earlier than 148. Its row starts sending 140 cycles after its
  // offset, so the earliest offset is 148 - 140 = 8.
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(timing(builder, second, offset)->send_start, 148u);
  // The receiver keeps its multiplexer connected from one stream to the next.
  const TileProgramSchedule& receiver = builder.schedules()[1];
  // A single teardown event on tile 1 shows the second stream reused the open connection.
  EXPECT_EQ(std::ranges::count(receiver.events, receive_kind::teardown, &ReceiveEvent::kind), 1);
  EXPECT_TRUE(builder.finish());
}

TEST(PhaseProgramBuilder, ReceiveControlsAvoidTheStartOfASend) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  // Tile 1 sends from cycle 112 - m onward.
  Transfer const outgoing = point(topology, 1, 0, 40);
  // The send start is measured before the append, at offset 0.
  std::uint32_t const send_start = timing(builder, outgoing, 0)->send_start;
  ASSERT_TRUE(append(builder, outgoing, 0));
  // A transfer to tile 1 whose source control (at cycle 113 of its rows) would fall on the send's
  // first cycle moves on by single cycles until it clears the second.
  Transfer const incoming = point(topology, 2, 1, 8);
  ASSERT_GE(send_start, 113u);
  // `wanted` is the offset that puts the incoming rows' source control at cycle 113 exactly on the
  // outgoing send's start. For example, a send start of 140 gives wanted 27, and the search then
  // returns 29.
  std::uint32_t const wanted = send_start - 113;
  // Searches from wanted or wanted + 1 both land on wanted + 2. A search starting past the clash
  // returns its own minimum.
  EXPECT_EQ(earliest(builder, incoming, wanted).value(), wanted + 2);
  EXPECT_EQ(earliest(builder, incoming, wanted + 1).value(), wanted + 2);
  EXPECT_EQ(earliest(builder, incoming, wanted + 2).value(), wanted + 2);
  ASSERT_TRUE(append(builder, incoming, wanted + 2));
  EXPECT_TRUE(builder.finish());
}

// A held tile gets hold_until and horizon equal to the sender row's end, even though it neither
// sends nor receives.
TEST(PhaseProgramBuilder, HeldTilesWaitForTheSenderRow) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  Transfer t = point(topology, 0, 1, 100);
  t.held = {5};
  auto const placed = append(builder, t, 0);
  ASSERT_TRUE(placed);
  EXPECT_EQ(builder.schedules()[5].hold_until, placed->sender_end);
  EXPECT_EQ(builder.schedules()[5].horizon, placed->sender_end);
  Transfer const from_held = point(topology, 5, 7, 4);
  std::uint32_t const offset = place(builder, from_held);
  // Tile 5 cannot start its own send until the hold it took from the first transfer has ended.
  EXPECT_GE(timing(builder, from_held, offset)->send_start, placed->sender_end);
  // A transfer holding tile 0 waits for its placed send.
  Transfer holding = point(topology, 9, 8, 4);
  holding.held = {0};
  // The search for a transfer that holds tile 0 returns an offset no earlier than tile 0's placed
  // send end.
  EXPECT_GE(earliest(builder, holding).value(), placed->send_end);
  auto const programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_GE(programs->horizons[5], placed->sender_end);
}

TEST(PhaseProgramBuilder, FailedAppendsLeaveNoTrace) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  place(builder, point(topology, 3, 4, 8));
  // Horizons from a finish before any failing append are the baseline that every check below
  // compares against.
  std::vector<std::uint32_t> const horizons = builder.finish()->horizons;
  // Checks three things: the finished horizons are unchanged, tile 0 (the sender of every
  // malformed transfer) has no sender rows, and tile 1 has no open stream.
  auto const unchanged = [&] {
    EXPECT_EQ(builder.finish()->horizons, horizons);
    EXPECT_EQ(builder.schedules()[0].sender_rows.size(), 0u);
    EXPECT_FALSE(builder.schedules()[1].open_stream);
  };

  Transfer twice = multicast(topology, 0, {1, 2}, 8);
  twice.receivers = {1, 1};
  // A receiver listed twice, a sender that is also held, a held receiver and a tile held twice all
  // fail with DuplicateTile.
  EXPECT_EQ(append(builder, twice, 0).error(), ExchangeError::DuplicateTile{});
  unchanged();
  Transfer held_sender = multicast(topology, 0, {1}, 8);
  held_sender.held = {0};
  EXPECT_EQ(append(builder, held_sender, 0).error(), ExchangeError::DuplicateTile{});
  unchanged();
  Transfer held_receiver = multicast(topology, 0, {1}, 8);
  held_receiver.held = {1};
  EXPECT_EQ(append(builder, held_receiver, 0).error(), ExchangeError::DuplicateTile{});
  Transfer held_twice = multicast(topology, 0, {1}, 8);
  held_twice.held = {6, 6};
  EXPECT_EQ(append(builder, held_twice, 0).error(), ExchangeError::DuplicateTile{});
  Transfer held_outside = multicast(topology, 0, {1}, 8);
  held_outside.held = {64};
  // Index 64 lies outside a 64-tile builder, so the error names that tile.
  EXPECT_EQ(append(builder, held_outside, 0).error(), ExchangeError::Tile{64});
  unchanged();

  Transfer outside = multicast(topology, 0, {1}, 8);
  outside.receivers = {70};
  EXPECT_EQ(append(builder, outside, 0).error(), ExchangeError::Tile{70});
  EXPECT_EQ(earliest(builder, outside).error(), ExchangeError::Tile{70});
  Transfer self = multicast(topology, 0, {1}, 8);
  self.receivers = {0};
  // A sender listed as its own receiver is rejected by the timing query already, not only by
  // append.
  EXPECT_EQ(timing(builder, self, 0).error(), ExchangeError::DuplicateTile{});
  Transfer short_rows = multicast(topology, 0, {1}, 8);
  short_rows.receivers = {1, 2};
  // Two receivers with a single receiver row fail on the row count, in both append and search.
  EXPECT_EQ(append(builder, short_rows, 0).error(), rule_error(rule::receiver_row_count));
  EXPECT_EQ(earliest(builder, short_rows).error(), rule_error(rule::receiver_row_count));
  Transfer far_sender = multicast(topology, 0, {1}, 8);
  far_sender.sender = 64;
  EXPECT_EQ(timing(builder, far_sender, 0).error(), ExchangeError::Tile{64});
  // Overlapping sends on tile 3 fail on the copy of its schedule.
  EXPECT_EQ(append(builder, point(topology, 3, 5, 8), 0).error(), rule_error(rule::overlapping_outgoing_messages));
  unchanged();
  // Tile 5, the receiver of that failed transfer, must not be left with an open stream.
  EXPECT_FALSE(builder.schedules()[5].open_stream);
}

TEST(PhaseProgramBuilder, UnsearchedOffsetsCanCollide) {
  Topology const topology = Topology::t1472();
  PhaseProgramBuilder builder(64, zelvor::WorkerPool::shared_default());
  place(builder, paired(topology, 0, {46, 47}, 64).value());
  // Tile 46's paired format closes at this cycle.
  std::optional<std::uint32_t> format_end;
  // The loop keeps the last matching event, so `format_end` is the cycle of the latest one.
  for (const ReceiveEvent& e : builder.schedules()[46].events) {
    if (e.kind == receive_kind::paired_format && (e.word & 0x3FFFF) == 0) format_end = e.cycle;
  }
  ASSERT_TRUE(format_end);
  Transfer const next = multicast(topology, 2, {46}, 8, 0xA0000);
  std::uint32_t const source = receive_row_timing(next.rows.receiver_rows[0], 0)->source.value();
  ASSERT_GE(*format_end, source);
  // This offset puts the next transfer's source control on tile 46's format-closing cycle.
  std::uint32_t const colliding = *format_end - source;
  // The search steps past the collision.
  EXPECT_GT(earliest(builder, next, colliding).value(), colliding);
  // An append at the colliding offset still succeeds. Only finish reports the incompatible
  // simultaneous receive controls.
  ASSERT_TRUE(append(builder, next, colliding));
  EXPECT_EQ(builder.finish().error(), rule_error(rule::incompatible_simultaneous_receive_controls));
}

// Random point-to-point, multicast and paired transfers over a few tiles, each placed at its
// earliest offset: the phase encodes, validates and decodes to the builder's horizons.
TEST(PhaseProgramBuilder, RandomPhasesEncode) {
  Topology const topology = Topology::t1472();
  // A fixed seed makes every phase reproducible, which the count check at the end relies on.
  std::mt19937 rng(7);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  constexpr std::uint16_t tiles = 16;  // a few tiles, so that transfers crowd each tile
  int deferred_alignment_failures = 0;
  for (int phase = 0; phase < 50; ++phase) {
    PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
    for (int n = 0; n < 40; ++n) {
      Transfer t;
      // Shape 0 is point-to-point, 1 is multicast to 1 to 4 distinct tiles, and 2 is paired.
      std::uint32_t const shape = uniform(0, 2);
      auto const sender = static_cast<std::uint16_t>(uniform(0, tiles - 1));
      if (shape == 0) {
        std::uint16_t receiver = sender;
        while (receiver == sender) receiver = static_cast<std::uint16_t>(uniform(0, tiles - 1));
        t = point(topology, sender, receiver, uniform(1, 200), 0x60000 + 4 * uniform(0, 1000));
      } else if (shape == 1) {
        std::set<std::uint16_t> chosen;
        std::uint32_t const count = uniform(1, 4);
        while (chosen.size() < count) {
          auto const r = static_cast<std::uint16_t>(uniform(0, tiles - 1));
          if (r != sender) chosen.insert(r);
        }
        std::vector<std::uint16_t> receivers(chosen.begin(), chosen.end());
        // Receivers are shuffled so the rows are not always in ascending tile order.
        std::shuffle(receivers.begin(), receivers.end(), rng);
        t = multicast(topology, sender, receivers, uniform(1, 200), 0x90000 + 4 * uniform(0, 1000));
      } else {
        // The sender's pair is excluded, and receivers are added in whole pairs (2p, 2p + 1) so
        // that each receiver's partner is also a receiver.
        std::uint16_t const pair_of_sender = sender / 2;
        std::vector<std::uint16_t> receivers;
        std::uint32_t const pairs = uniform(1, 2);
        while (receivers.size() < 2 * pairs) {
          auto const p = static_cast<std::uint16_t>(uniform(0, tiles / 2 - 1));
          if (p == pair_of_sender || std::ranges::find(receivers, 2 * p) != receivers.end()) continue;
          receivers.push_back(static_cast<std::uint16_t>(2 * p));
          receivers.push_back(static_cast<std::uint16_t>(2 * p + 1));
        }
        auto const rows = paired(topology, sender, receivers, uniform(64, 160));
        if (!rows) {
          // Some lengths put two controls of one receiver on one cycle.
          EXPECT_EQ(rows.error(), rule_error(rule::paired_receive_coincident_controls));
          continue;
        }
        t = *rows;
      }
      // About one search in four starts from a minimum offset up to 400. The rest start from 0.
      std::uint32_t const minimum = uniform(0, 3) == 0 ? uniform(0, 400) : 0;
      auto const deferred = earliest(builder, t, minimum, false);
      auto const offset = earliest(builder, t, minimum, true);
      ASSERT_TRUE(offset) << zelvor::debug_string(offset.error());
      ASSERT_TRUE(deferred);
      // Without the trial encoding, the search can only return the same offset or an earlier one.
      EXPECT_LE(*deferred, *offset);
      if (*deferred != *offset) {
        // The deferred offset is one at which some tile cannot be encoded after appending.
        PhaseProgramBuilder trial = builder;
        if (append(trial, t, *deferred)) {
          auto const finished = trial.finish();
          if (!finished) {
            EXPECT_EQ(finished.error(), rule_error(rule::sendpicp_instruction_alignment));
            ++deferred_alignment_failures;
          }
        }
      }
      auto const placed = append(builder, t, *offset);
      ASSERT_TRUE(placed) << zelvor::debug_string(placed.error());
      // The timing queried after the append must report the same send start the append returned.
      EXPECT_EQ(placed->send_start, timing(builder, t, *offset).value_or(PhaseTransferTiming{}).send_start);
    }
    auto const programs = builder.finish();
    ASSERT_TRUE(programs) << zelvor::debug_string(programs.error());
    // The phase horizon must be the largest tile horizon, as the builder reports it.
    EXPECT_EQ(programs->maximum_horizon, builder.event_cycles());
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      EXPECT_EQ(programs->horizons[tile], builder.schedules()[tile].horizon);
      if (programs->horizons[tile] == 0) {
        EXPECT_FALSE(programs->programs[tile]);
        continue;
      }
      ASSERT_TRUE(programs->programs[tile]);
      // Decoding each finished program must recover the horizon the builder scheduled for that
      // tile.
      auto const decoded = diagnostic::diagnose_plan_program(*programs->programs[tile], std::nullopt);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->horizon, programs->horizons[tile]) << "tile " << tile;
    }
  }
  // This seed meets at least one offset that only the trial encoding rejects.
  EXPECT_GE(deferred_alignment_failures, 1);
}

// The phase as TileProgramSchedule::finish and the validator make it, tile by tile.
std::expected<PhasePrograms, ExchangeError> reference_finish(const PhaseProgramBuilder& builder) {
  // Tiles are finished one at a time in index order, so a failing phase reports the error of the
  // lowest failing tile.
  PhasePrograms result;
  result.maximum_horizon = builder.event_cycles();
  for (std::size_t tile = 0; tile < builder.schedules().size(); ++tile) {
    const TileProgramSchedule& schedule = builder.schedules()[tile];
    result.horizons.push_back(schedule.horizon);
    result.programs.emplace_back();
    if (schedule.horizon == 0) continue;
    auto words = schedule.finish();
    if (!words) return std::unexpected(words.error());
    // Each tile's words are also checked by the validator before they are accepted.
    if (auto valid = diagnostic::validate_tile_program(tile, schedule, *words); !valid) {
      return std::unexpected(valid.error());
    }
    result.programs.back() = std::move(*words);
  }
  return result;
}

void expect_same_phase(const std::expected<PhasePrograms, ExchangeError>& actual,
                       const std::expected<PhasePrograms, ExchangeError>& expected) {
  // Both results must agree on success. On failure only the errors are compared.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!actual) {
    EXPECT_EQ(actual.error(), expected.error());
    return;
  }
  EXPECT_EQ(actual->horizons, expected->horizons);
  EXPECT_EQ(actual->maximum_horizon, expected->maximum_horizon);
  EXPECT_TRUE(actual->programs == expected->programs);
}

// Compares sender rows as (words, start, end) tuples, plus the events, open stream, hold and
// horizon of each schedule.
bool same_schedule(const TileProgramSchedule& a, const TileProgramSchedule& b) {
  auto const rows = [](const TileProgramSchedule& s) {
    std::vector<std::tuple<TransferRow, std::uint32_t, std::uint32_t>> out;
    for (const ScheduledSenderRow& r : s.sender_rows) out.emplace_back(r.words, r.start, r.end);
    return out;
  };
  return rows(a) == rows(b) && a.events == b.events && a.open_stream == b.open_stream && a.hold_until == b.hold_until &&
         a.horizon == b.horizon;
}

// An append right after a search may take the plans of the search's trial; on whichever builder
// it is made, it must place exactly as an append on a builder that never searched.
TEST(PhaseProgramBuilder, AppendsAfterASearchMatchUnsearchedAppends) {
  Topology const topology = Topology::t1472();
  Transfer const base = point(topology, 1, 9, 8);
  Transfer const first = multicast(topology, 0, {1, 2}, 8);
  Transfer const other_receiver = point(topology, 3, 2, 8);  // also streams into tile 2
  Transfer const other_sender = point(topology, 0, 5, 8);    // sends from tile 0 as well
  Transfer const unrelated = point(topology, 6, 7, 8);
  // Holding tile 2, which is also a receiver, makes this append fail with DuplicateTile.
  Transfer held_receiver = first;
  held_receiver.held = {2};
  enum class Target { searched, copy, other };  // the builder searched, a copy of it, another one
  struct Case {
    const char* name;
    Target target;
    std::vector<const Transfer*> before;  // the other builder's appends besides `base`
    const Transfer* appended;             // appended at the searched offset
    // A nonzero shift moves the append to an offset the search did not return.
    std::uint32_t shift;                  // ...plus this
  };
  std::vector<Case> const cases = {
      {"searched builder", Target::searched, {}, &first, 0},
      {"copy", Target::copy, {}, &first, 0},
      {"other offset", Target::searched, {}, &first, 1},
      {"failing append", Target::searched, {}, &held_receiver, 0},
      {"same history", Target::other, {}, &first, 0},
      {"receiver changed", Target::other, {&other_receiver}, &first, 0},
      {"sender changed", Target::other, {&other_sender}, &first, 0},
      {"unrelated tile changed", Target::other, {&unrelated}, &first, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder searched(64, zelvor::WorkerPool::shared_default());
    PhaseProgramBuilder other(64, zelvor::WorkerPool::shared_default());
    PhaseProgramBuilder plain(64, zelvor::WorkerPool::shared_default());
    // All three builders start from the same placed base transfer.
    place(searched, base);
    place(other, base);
    place(plain, base);
    // The offset comes from a search on `searched` only. `other` and `plain` never search for
    // `first`.
    std::uint32_t const offset = earliest(searched, first).value() + c.shift;
    for (const Transfer* t : c.before) {
      // The `before` transfers change `other` and `plain` only, so the timelines of the target can
      // differ from those of the builder that searched.
      ASSERT_TRUE(append(other, *t, offset - c.shift));
      ASSERT_TRUE(append(plain, *t, offset - c.shift));
    }
    // `plain` never searched, so its result is the reference for every case, failures included.
    auto const expected = append(plain, *c.appended, offset);
    // The search again, now that appends on other builders came after it.
    ASSERT_EQ(earliest(searched, first).value() + c.shift, offset);
    PhaseProgramBuilder copy = searched;
    // The target is chosen after the repeated search, so a copy starts from the searched builder's
    // state at that point.
    PhaseProgramBuilder& target = c.target == Target::searched ? searched : c.target == Target::copy ? copy : other;
    EXPECT_EQ(append(target, *c.appended, offset), expected);
    // Every tile's schedule must match the never-searched builder, not only the tiles of the
    // transfer.
    for (std::uint16_t tile = 0; tile < 64; ++tile) {
      EXPECT_TRUE(same_schedule(target.schedules()[tile], plain.schedules()[tile])) << tile;
    }
    auto const finished = plain.finish();
    ASSERT_EQ(target.finish().has_value(), finished.has_value());
    if (finished) {
      EXPECT_EQ(target.finish()->programs, finished->programs);
    }
  }
}

// Builds a smaller topology from the first `count` physical ids of the 1472-tile one.
Topology first_tiles(std::uint16_t count) {
  std::vector<std::uint16_t> ids = Topology::t1472().physical_ids();
  ids.resize(count);
  return Topology::create(ids).value();
}

struct RandomPhaseCase {
  const char* name;
  std::uint16_t tiles;
  testing::RandomPhaseOptions options;
  // A nonzero group makes the case use the generator's all-to-all transfers and ignore `options`.
  std::uint16_t group = 0;  // dense all-to-all inside groups of this many tiles instead
};

std::vector<RandomPhaseCase> random_phase_cases() {
  // The arguments, in order: transfer count, the three allowed shapes, extra held and contiguous
  // percentages, and the maximum words per transfer.
  auto const options = [](std::size_t count, bool point, bool multicast, bool paired, std::uint32_t held,
                          std::uint32_t contiguous, std::uint32_t max_words) {
    testing::RandomPhaseOptions o;
    o.count = count;
    o.point_to_point = point;
    o.multicast = multicast;
    o.paired = paired;
    o.extra_held_percent = held;
    o.contiguous_percent = contiguous;
    o.max_words = max_words;
    return o;
  };
  return {
      {"mixed on 64 tiles", 64, options(600, true, true, true, 10, 30, 300)},
      {"point-to-point, back-to-back receives", 64, options(500, true, false, false, 0, 80, 120)},
      {"multicast with held tiles", 64, options(400, false, true, false, 40, 40, 200)},
      {"paired", 64, options(300, false, false, true, 20, 60, 200)},
      {"short transfers on 64 tiles", 64, options(800, true, true, true, 5, 50, 20)},
      {"sparse on 1472 tiles", 1472, options(1500, true, true, true, 5, 20, 512)},
      {"dense all-to-all in groups of 16", 1472, {}, 16},
  };
}

// The fast search against the stepping reference: over seeded random phases, every offset and
// every failure of both searches, every append and the finished words agree.
TEST(PhaseProgramBuilder, SearchMatchesSteppingReference) {
  for (const RandomPhaseCase& c : random_phase_cases()) {
    SCOPED_TRACE(c.name);
    // Cases with 1472 tiles use the full topology; the others use its first tiles.
    Topology const topology = c.tiles == 1472 ? Topology::t1472() : first_tiles(c.tiles);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      testing::RandomPhaseGenerator generator(topology, seed);
      auto const transfers = c.group ? generator.all_to_all(64, c.group, 200) : generator.transfers(c.options);
      std::mt19937 rng(seed);
      PhaseProgramBuilder builder(c.tiles, zelvor::WorkerPool::shared_default());
      for (const testing::RandomTransfer& t : transfers) {
        // About a quarter of the searches start from a minimum below 3000.
        std::uint32_t const minimum = rng() % 4 == 0 ? rng() % 3000 : 0;
        // Both search modes are compared with the stepping reference, and an error must be the
        // same error.
        for (bool const validate : {false, true}) {
          auto const fast =
              validate ? builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, minimum)
                       : builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload,
                                                                   minimum);
          auto const reference = testing::stepping_earliest_offset(builder.schedules(), t.sender, t.held, t.receivers,
                                                                   t.rows, t.payload, minimum, validate);
          ASSERT_EQ(fast, reference) << "seed " << seed << " validate " << validate;
        }
        auto const offset = builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, minimum);
        if (!offset) continue;
        // Only on small phases and for about one transfer in eight is an earlier offset tried, on
        // a copy of the builder.
        if (c.tiles <= 64 && rng() % 8 == 0) {
          // An earlier, unsearched offset: a failed append leaves every schedule as it was.
          std::uint32_t const early = *offset > 60 ? *offset - 1 - rng() % 60 : 0;
          std::vector<TileProgramSchedule> const before(builder.schedules().begin(), builder.schedules().end());
          PhaseProgramBuilder trial = builder;
          if (!trial.append_transfer_at(t.sender, t.held, t.receivers, t.rows, early, t.payload)) {
            for (std::size_t tile = 0; tile < before.size(); ++tile) {
              ASSERT_TRUE(same_schedule(trial.schedules()[tile], before[tile])) << "tile " << tile;
            }
            // After the failed append, the same copy must still accept the found offset and finish
            // as the reference does.
            ASSERT_TRUE(trial.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload));
            expect_same_phase(trial.finish(), reference_finish(trial));
          }
        }
        // The main builder always appends at the searched offset, so later searches build on a
        // phase that encodes.
        ASSERT_TRUE(builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload));
      }
      expect_same_phase(builder.finish(), reference_finish(builder));
    }
  }
}

// Transfers placed at deferred or unsearched offsets leave tiles that may not encode: the
// searches and the finished phase still agree with the reference, failures included.
TEST(PhaseProgramBuilder, UnsearchedPlacementsMatchSteppingReference) {
  // Sixteen tiles crowd the transfers, so offsets placed below the deferred one often leave tiles
  // that fail to encode.
  Topology const topology = first_tiles(16);
  std::size_t failed_phases = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    testing::RandomPhaseGenerator generator(topology, seed);
    testing::RandomPhaseOptions options;
    options.count = 120;
    options.max_words = 150;
    options.extra_held_percent = 10;
    options.contiguous_percent = 50;
    auto const transfers = generator.transfers(options);
    std::mt19937 rng(seed);
    PhaseProgramBuilder builder(16, zelvor::WorkerPool::shared_default());
    for (const testing::RandomTransfer& t : transfers) {
      auto const deferred =
          builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload, 0);
      ASSERT_EQ(deferred, testing::stepping_earliest_offset(builder.schedules(), t.sender, t.held, t.receivers, t.rows,
                                                            t.payload, 0, false));
      // The validated search only where no tile of the transfer already fails to align (the
      // search would then step to the end of the cycle range).
      bool const searchable =
          std::ranges::none_of(t.receivers,
                               [&](std::uint16_t tile) {
                                 // A receiver whose program already fails for SENDPICP alignment
                                 // rules the validated search out.
                                 auto const words = builder.schedules()[tile].finish();
                                 return !words && words.error().is_rule(rule::sendpicp_instruction_alignment);
                               }) &&
          [&] {
            auto const words = builder.schedules()[t.sender].finish();
            // The same check for the sender.
            return words || !words.error().is_rule(rule::sendpicp_instruction_alignment);
          }();
      if (searchable) {
        ASSERT_EQ(builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, 0),
                  testing::stepping_earliest_offset(builder.schedules(), t.sender, t.held, t.receivers, t.rows,
                                                    t.payload, 0, true));
      }
      if (!deferred) continue;
      // Half the time, when the deferred offset is above 10, the transfer is placed up to 9 cycles
      // earlier.
      std::uint32_t const offset = rng() % 2 == 0 && *deferred > 10 ? *deferred - rng() % 10 : *deferred;
      (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, offset, t.payload);
    }
    // A failing reference finish counts the phase as broken, and the builder must then fail with
    // the same error.
    auto const reference = reference_finish(builder);
    if (!reference) ++failed_phases;
    expect_same_phase(builder.finish(), reference);
  }
  // The placements break some phases, so failures are compared too.
  EXPECT_GE(failed_phases, 1u);
}

// The receivers' work on the pool against the same work one receiver after another: over seeded
// phases with many receivers per multicast, malformed transfers among them, every search, timing,
// append (failing ones at unsearched offsets included), schedule and finished phase agree.
TEST(PhaseProgramBuilder, ParallelReceiversMatchOneAfterAnother) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::size_t count;
    std::uint32_t max_receivers;
    bool paired;
  };
  std::vector<Case> const cases = {
      {"wide multicasts on 64 tiles", 64, 300, 63, true},
      {"multicasts to up to 367 of 1472 tiles", 1472, 60, 367, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology const topology = c.tiles == 1472 ? Topology::t1472() : first_tiles(c.tiles);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      testing::RandomPhaseGenerator generator(topology, seed);
      testing::RandomPhaseOptions options;
      options.count = c.count;
      options.max_receivers = c.max_receivers;
      options.paired = c.paired;
      options.extra_held_percent = 10;
      options.contiguous_percent = 40;
      options.max_words = 200;
      auto transfers = generator.transfers(options);
      std::mt19937 rng(seed);
      // Malformed transfers: a receiver twice, the sender among the receivers, a held receiver,
      // a tile beyond the phase.
      for (std::size_t k = 0; k < transfers.size(); k += 17) {
        testing::RandomTransfer t = transfers[k];
        if (t.receivers.size() < 2) continue;
        switch (rng() % 4) {
          case 0:
            t.receivers.back() = t.receivers.front();
            break;
          case 1:
            t.receivers[rng() % t.receivers.size()] = t.sender;
            break;
          case 2:
            t.held.push_back(t.receivers[rng() % t.receivers.size()]);
            break;
          default:
            // Index `c.tiles` is one past the last tile of the phase.
            t.receivers.back() = c.tiles;
            break;
        }
        transfers.push_back(std::move(t));
      }
      std::ranges::shuffle(transfers, rng);
      PhaseProgramBuilder parallel(c.tiles, zelvor::WorkerPool::shared_default());
      PhaseProgramBuilder serial(c.tiles, zelvor::WorkerPool::shared_default());
      // A threshold of 2 sends every multicast with two or more receivers to the pool, while the
      // largest size_t keeps `serial` off it entirely.
      parallel.set_parallel_receivers(2);
      serial.set_parallel_receivers(std::numeric_limits<std::size_t>::max());
      for (const testing::RandomTransfer& t : transfers) {
        // Some searches start near the end of the cycle range, where windows overflow.
        std::uint32_t const draw = rng() % 8;
        // One draw in eight starts the search less than 3000 cycles below the largest 32-bit
        // value, two in eight below 3000, and the rest at 0.
        std::uint32_t const minimum = draw == 0  ? std::numeric_limits<std::uint32_t>::max() - rng() % 3000
                                      : draw < 3 ? rng() % 3000
                                                 : 0;
        std::expected<std::uint32_t, ExchangeError> offset;
        for (bool const validate : {false, true}) {
          auto const search = [&](const PhaseProgramBuilder& builder) {
            return validate
                       ? builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, minimum)
                       : builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload,
                                                                   minimum);
          };
          // The loop runs the validated search last, so `offset` keeps that search's result.
          offset = search(serial);
          ASSERT_EQ(search(parallel), offset) << "seed " << seed << " validate " << validate;
        }
        if (!offset) continue;
        // Now and then a deferred offset, or one before it, which may fail and be taken back.
        std::uint32_t at = *offset;
        if (rng() % 4 == 0) {
          auto const deferred =
              serial.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload, minimum);
          // Half the time, when the deferred offset is above 40, the transfer is placed 1 to 40
          // cycles before it; otherwise at the deferred offset itself.
          if (deferred) at = *deferred > 40 && rng() % 2 == 0 ? *deferred - 1 - rng() % 40 : *deferred;
        }
        // Timings must agree even at offsets no search returned.
        ASSERT_EQ(parallel.transfer_timing_at(t.sender, t.receivers, t.rows, at, t.payload),
                  serial.transfer_timing_at(t.sender, t.receivers, t.rows, at, t.payload));
        auto const appended = serial.append_transfer_at(t.sender, t.held, t.receivers, t.rows, at, t.payload);
        // Both builders must give the same result, success or error, so a failed append leaves
        // them still in step.
        ASSERT_EQ(parallel.append_transfer_at(t.sender, t.held, t.receivers, t.rows, at, t.payload), appended)
            << "seed " << seed;
      }
      // After all appends, every tile's schedule must be identical in the two builders, not only
      // the finished words.
      for (std::uint16_t tile = 0; tile < c.tiles; ++tile) {
        ASSERT_TRUE(same_schedule(parallel.schedules()[tile], serial.schedules()[tile])) << tile;
      }
      expect_same_phase(parallel.finish(), serial.finish());
    }
  }
}

}  // namespace
}  // namespace txu_exchange
