/*
 * Tests for TileProgramSchedule: placing sender and receiver rows at offsets, encoding schedules
 * with finish, and the free receive-event encoder. Small helpers build receive events of each
 * kind, and expect_program_matches runs finished words back through the diagnostic decoder. It
 * then compares the timed controls, send intervals, word alignment and horizon against the
 * schedule that produced them. Fixed word lists pin exact encodings and rule names pin each error.
 * A seeded random test checks that every schedule that encodes also round-trips through the
 * decoder.
 */
#include "txu_exchange/tile_program_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <variant>

#include "txu_exchange/diagnostic/decoder.hpp"
#include "txu_exchange/testing/handmade_rows.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_exchange {
namespace {

using diagnostic::IncomingControlStream;
using testing::handmade_receive_row;
using testing::handmade_sender_row;

// Wraps a rule name in a Schedule error so tests can compare whole errors with EXPECT_EQ.
ExchangeError rule_error(std::string_view name) { return ExchangeError::Schedule{name}; }

// Event builders at an absolute cycle; the teardown carries xpic_disconnect as its value.
ReceiveEvent source_event(std::uint32_t cycle, std::uint32_t tile) {
  return {cycle, xpic_word(tile, 1), receive_kind::source};
}
ReceiveEvent teardown_event(std::uint32_t cycle) {
  return {cycle, xpic_word(xpic_disconnect, 1), receive_kind::teardown};
}
ReceiveEvent pointer_event(std::uint32_t cycle, std::uint32_t pointer) {
  return {cycle, pic_word(pointer, 1), receive_kind::pointer};
}

using TimedControl = std::tuple<std::uint32_t, IncomingControlStream, std::uint32_t>;

// Decodes the finished words and checks that they issue every control of the schedule at its
// cycle, send exactly the schedule's send intervals without gaps, and last until its horizon.
void expect_program_matches(const TileProgramSchedule& schedule, const std::vector<std::uint32_t>& words) {
  // ASSERT_TRUE stops the helper when decoding fails, so the dereferences below are never reached
  // on a bad program.
  auto const decoded = diagnostic::diagnose_plan_program(words, std::nullopt);
  ASSERT_TRUE(decoded);
  // The decoded program must last exactly to the schedule's horizon, so the closing Delay words
  // are checked too.
  EXPECT_EQ(decoded->horizon, schedule.horizon);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), return_word);

  std::vector<TimedControl> actual;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sends;
  for (const auto& instruction : decoded->instructions) {
    if (auto const* control = std::get_if<diagnostic::IncomingControl>(&instruction.operation)) {
      // A standalone control word takes effect when its instruction ends, so its end cycle is
      // compared with the event cycle.
      actual.emplace_back(instruction.end_cycle, control->stream, control->value);
    } else if (auto const* send = std::get_if<diagnostic::SendOperation>(&instruction.operation)) {
      for (const auto& carried : send->controls) {
        // Controls carried inside a send take effect one cycle after the send starts; this is why
        // a control cannot sit at a send's first cycle.
        actual.emplace_back(instruction.start_cycle + 1, carried.stream, carried.value);
      }
      if (send->send_control == 0) continue;  // a SENDPICP that only issues controls
      if (send->encoding == diagnostic::SendEncoding::PicPair) {
        // A SENDPICP that also sends data must start at an even word index, the same alignment the
        // encoder keeps for pairs.
        EXPECT_EQ(instruction.word_index % 2, 0u) << "SENDPICP at an odd word index";
      }
      // A send starting where the previous one ended extends that interval, so the pieces one row
      // is split into compare as one send.
      if (!sends.empty() && sends.back().second == instruction.start_cycle) {
        sends.back().second = instruction.end_cycle;
      } else {
        sends.emplace_back(instruction.start_cycle, instruction.end_cycle);
      }
    } else {
      EXPECT_FALSE(std::holds_alternative<diagnostic::UnknownOperation>(instruction.operation));
    }
  }
  std::vector<TimedControl> expected;
  for (const ReceiveEvent& event : schedule.events) {
    // Relies on XPIC kinds being numbered no higher than paired_teardown; XPIC values keep their
    // low 14 bits, PIC values their low 19.
    if (event.kind <= receive_kind::paired_teardown) {
      expected.emplace_back(event.cycle, IncomingControlStream::Xpic, event.word & 0x3FFF);
    } else {
      expected.emplace_back(event.cycle, IncomingControlStream::Pic, event.word & 0x7FFFF);
    }
  }
  // Schedule events stay in append order, not cycle order, so both lists are sorted before
  // comparing.
  std::ranges::sort(actual);
  std::ranges::sort(expected);
  EXPECT_EQ(actual, expected);

  // Rows are sorted by start before merging, because appends need not come in time order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (const auto& row : schedule.sender_rows) rows.emplace_back(row.start, row.end);
  std::ranges::sort(rows);
  // Back-to-back rows decode as one stream.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (auto row : rows) {
    if (!merged.empty() && merged.back().second == row.first) {
      merged.back().second = row.second;
    } else {
      merged.push_back(row);
    }
  }
  EXPECT_EQ(sends, merged);
}

// Returns an empty vector when finish fails, so a caller comparing words sees a mismatch after the
// logged error instead of crashing.
std::vector<std::uint32_t> finish_checked(const TileProgramSchedule& schedule) {
  auto const words = schedule.finish();
  EXPECT_TRUE(words) << zelvor::debug_string(words.error());
  if (!words) return {};
  expect_program_matches(schedule, *words);
  return *words;
}

TEST(TileProgramSchedule, LonePointToPointSenderRow) {
  struct Case {
    TransferRow row;
    std::vector<std::uint32_t> words;
  };
  std::vector<Case> const cases = {
      // m = -28, 100 words: leading Delay(140).
      {handmade_sender_row(140, 100, 1),
       {delay_word(140), send_explicit_word(64, 0, 1), send_offset_word(36, 1), return_word}},
      // m = 112, one word: no leading Delay, the row's trailing Delay(5) up to the horizon.
      {handmade_sender_row(0, 1, 2, 0, 5), {send_explicit_word(1, 0, 2), delay_word(5), return_word}},
      {handmade_sender_row(140, 4148, 1),
       {delay_word(140), send_explicit_word(64, 0, 1), send_offset_word(4084, 1), return_word}},
  };
  // Each case starts from an empty schedule at offset 0, so the leading Delay equals the row's own
  // lead.
  for (const Case& c : cases) {
    TileProgramSchedule schedule;
    ASSERT_TRUE(schedule.append_sender_at(c.row, 0));
    EXPECT_EQ(finish_checked(schedule), c.words);
  }
  // A long offset: Delay words of at most 0x80000 cycles.
  TileProgramSchedule schedule;
  // The 0x100000-cycle offset plus the 140-cycle lead takes two capped Delay(0x80000) words and
  // then Delay(140).
  ASSERT_TRUE(schedule.append_sender_at(handmade_sender_row(140, 1, 1, 0x123), 0x100000));
  EXPECT_EQ(finish_checked(schedule),
            (std::vector<std::uint32_t>{delay_word(0x80000), delay_word(0x80000), delay_word(140),
                                        send_explicit_word(1, 0x123, 1), return_word}));
}

TEST(TileProgramSchedule, SendersMayNotOverlap) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(handmade_sender_row(10, 100, 1), 0));  // [10, 110)
  // At offset 99 the row would start at 109, inside [10, 110), so it is rejected.
  EXPECT_EQ(schedule.append_sender_at(handmade_sender_row(10, 5, 1), 99).error(),
            rule_error(rule::overlapping_outgoing_messages));
  ASSERT_TRUE(schedule.append_sender_at(handmade_sender_row(10, 5, 2), 100));  // back to back
  EXPECT_EQ(schedule.sender_rows.size(), 2u);
  // The second row ends at 100 + 10 + 5 = 115 and raises the horizon from 110.
  EXPECT_EQ(schedule.horizon, 115u);
  finish_checked(schedule);
}

TEST(TileProgramSchedule, ControlsNearTheStartOfASend) {
  TransferRow const row = handmade_sender_row(140, 100, 3);  // at offset 10: [150, 250)
  // Cycles 150 and 151 are the send's first two cycles, where no carried control can take effect.
  for (std::uint32_t cycle : {150u, 151u}) {
    TileProgramSchedule schedule;
    schedule.events.push_back(source_event(cycle, 9));
    EXPECT_EQ(schedule.append_sender_at(row, 10).error(), rule_error(rule::unencodable_initial_send_control));
    // A rejected append must leave no row behind.
    EXPECT_TRUE(schedule.sender_rows.empty());
  }
  TileProgramSchedule late;
  ASSERT_TRUE(late.append_sender_at(row, 10));
  // An event pushed straight into the list skips the append check, so finish has to find the same
  // rule.
  late.events.push_back(source_event(151, 9));
  EXPECT_EQ(late.finish().error(), rule_error(rule::unencodable_initial_send_control));

  // At start + 2: a one-word SEND Explicit, then the control inside a SEND from start + 1.
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(row, 10));
  // A control at 152 goes in a SEND starting at 151. The row then splits into 1 + 64 + 35 = 100
  // words, since the shifted field holds the length minus one.
  schedule.events.push_back(source_event(152, 9));
  EXPECT_EQ(finish_checked(schedule),
            (std::vector<std::uint32_t>{delay_word(150), send_explicit_word(1, 0, 3), 0x70100000u | (63u << 21) | 9,
                                        send_offset_word(35, 3), return_word}));
}

TEST(TileProgramSchedule, ControlPairsInsideASendLandOnEvenWords) {
  ReceiveEvent const pointer = pointer_event(0, 0x100);
  ReceiveEvent const source = source_event(0, 7);
  auto const with_pair = [&](std::uint32_t lead, std::uint32_t cycle) {
    TileProgramSchedule schedule;
    EXPECT_TRUE(schedule.append_sender_at(handmade_sender_row(lead, 100, 1), 0));
    ReceiveEvent p = pointer;
    ReceiveEvent s = source;
    p.cycle = s.cycle = cycle;
    schedule.events.push_back(s);
    schedule.events.push_back(p);
    return schedule;
  };
  // Second word of each expected SENDPICP, combining the source's tile with the pointer value.
  std::uint32_t const pair_second = (7u << 18) | 0x100;
  // After Delay and a 9-word SEND Explicit the SENDPICP is at word 2 already.
  EXPECT_EQ(finish_checked(with_pair(10, 20)),
            (std::vector<std::uint32_t>{delay_word(10), send_explicit_word(9, 0, 1),
                                        0xF0000000u | (63u << 21) | (9u << 3) | 1, pair_second, send_offset_word(27, 1),
                                        return_word}));
  // Without the Delay, the 9-word piece is split so that the SENDPICP lands on word 2.
  EXPECT_EQ(finish_checked(with_pair(0, 10)),
            (std::vector<std::uint32_t>{send_explicit_word(1, 0, 1), send_offset_word(8, 1),
                                        0xF0000000u | (63u << 21) | (9u << 3) | 1, pair_second, send_offset_word(27, 1),
                                        return_word}));
  // A one-word piece cannot be split.
  EXPECT_EQ(with_pair(0, 2).finish().error(), rule_error(rule::sendpicp_instruction_alignment));
  // A control run before the pair shortens its piece so that the pair's gap restores parity.
  TileProgramSchedule schedule = with_pair(10, 40);
  // The lone source at 30 needs a control SEND starting at 29. A 10-word piece would run straight
  // to the pair's start at 39 and put the SENDPICP at word 3. A 9-word piece plus a one-word SEND
  // moves it to word 4.
  schedule.events.push_back(source_event(30, 5));
  std::vector<std::uint32_t> const words = finish_checked(schedule);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[2], 0x70100000u | (8u << 21) | 5);  // 9 words instead of 10
  EXPECT_EQ(words[3], send_offset_word(1, 1));
  EXPECT_TRUE(is_send_pic_pair(words[4]));
}

TEST(TileProgramSchedule, ReceiveEventsFarApart) {
  std::vector<std::uint32_t> words;
  std::uint32_t cursor = 0;
  std::vector<ReceiveEvent> const events = {source_event(10000, 4), pointer_event(0x90000, 0x40)};
  // The wait to 10000 ends in a control word that itself lasts 4096 cycles. The pointer's wait
  // uses a capped Delay, a remainder Delay and a 128-cycle PIC word. Delay(16) then reaches the
  // horizon 0x90010.
  ASSERT_TRUE(append_receive_events(words, cursor, events, 0x90010, true));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(10000 - 4096), xpic_word(4, 4096), delay_word(0x80000),
                                               delay_word(0x90000 - 10000 - 0x80000 - 128), pic_word(0x40, 128),
                                               delay_word(16)}));
  EXPECT_EQ(cursor, 0x90010u);
}

TEST(TileProgramSchedule, ReceivePairAlignment) {
  std::vector<ReceiveEvent> const pair = {source_event(0x80001, 4), pointer_event(0x80001, 0x40)};
  // The pair takes effect at 0x80001, so its SENDPICP starts at 0x80000 and runs 10 cycles to the
  // horizon 0x8000A.
  std::uint32_t const first = 0xF0000000u | (9u << 21);  // 10 cycles up to the horizon
  std::uint32_t const second = (4u << 18) | 0x40;
  {
    // With one word already present, a single Delay(0x80000) puts the SENDPICP at even index 2.
    std::vector<std::uint32_t> words = {0};
    std::uint32_t cursor = 0;
    ASSERT_TRUE(append_receive_events(words, cursor, pair, 0x8000A, true));
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0, delay_word(0x80000), first, second}));
  }
  {
    std::vector<std::uint32_t> words;
    std::uint32_t cursor = 0;
    // From an empty list a single Delay would leave the SENDPICP at index 1, so the gap is split
    // into Delay(0x7FFFF) and Delay(1).
    ASSERT_TRUE(append_receive_events(words, cursor, pair, 0x8000A, true));
    EXPECT_EQ(words, (std::vector<std::uint32_t>{delay_word(0x7FFFF), delay_word(1), first, second}));
  }
  {
    // Without alignment the single Delay stays.
    std::vector<std::uint32_t> words;
    std::uint32_t cursor = 0;
    ASSERT_TRUE(append_receive_events(words, cursor, pair, 0x8000A, false));
    EXPECT_EQ(words.size(), 3u);
  }
  {
    // A gap near the top of the cycle range still gets all its Delay words.
    std::uint32_t const late = 0xFFFFFF00;
    // The horizon late + 10 still fits in 32 bits; the test checks that the cursor reaches it and
    // the pair stays even.
    std::vector<ReceiveEvent> const late_pair = {source_event(late, 4), pointer_event(late, 0x40)};
    std::vector<std::uint32_t> words;
    std::uint32_t cursor = 0;
    ASSERT_TRUE(append_receive_events(words, cursor, late_pair, late + 10, true));
    EXPECT_EQ(cursor, late + 10);
    ASSERT_GE(words.size(), 2u);
    EXPECT_TRUE(is_send_pic_pair(words[words.size() - 2]));
    EXPECT_EQ((words.size() - 2) % 2, 0u);
    EXPECT_EQ(diagnostic::diagnose_plan_program(words, std::nullopt)->horizon, late + 10);
  }
  std::vector<ReceiveEvent> const early = {source_event(2, 4), pointer_event(2, 0x40)};
  std::vector<std::uint32_t> words;
  std::uint32_t cursor = 0;
  // A pair at cycle 2 needs a SENDPICP at cycle 1, and the one-cycle gap fits only one Delay word,
  // giving index 1.
  EXPECT_EQ(append_receive_events(words, cursor, early, 10, true).error(),
            rule_error(rule::sendpicp_instruction_alignment));  // gap of one cycle, even word count
  words = {0};
  cursor = 1;
  EXPECT_EQ(append_receive_events(words, cursor, early, 10, true).error(),
            rule_error(rule::sendpicp_instruction_alignment));  // no gap, odd word count
}

TEST(TileProgramSchedule, ReceiveEncoderErrors) {
  // The cursor is taken by value, so each call starts from the given cycle; "ok" stands for
  // success.
  auto const rule_of = [](std::vector<ReceiveEvent> events, std::uint32_t cursor, std::uint32_t horizon) {
    std::vector<std::uint32_t> words;
    auto const result = append_receive_events(words, cursor, events, horizon, true);
    return result ? std::string_view("ok") : std::get<ExchangeError::Schedule>(result.error().variant).rule;
  };
  // Cases in order: an event before the cursor, an event at the cursor, and a non-control word as
  // event. Then a pair at phase entry, a pair at the cursor, and horizons before the pair's cycle.
  // Then two XPIC controls, two PIC controls, and a single event past the horizon.
  EXPECT_EQ(rule_of({source_event(5, 1)}, 6, 10), rule::receive_event_order);
  EXPECT_EQ(rule_of({source_event(5, 1)}, 5, 10), rule::receive_control_issue_interval);
  EXPECT_EQ(rule_of({ReceiveEvent{5, delay_word(1), receive_kind::source}}, 0, 10), rule::receive_timed_event);
  EXPECT_EQ(rule_of({source_event(0, 1), pointer_event(0, 1)}, 0, 10), rule::receive_control_at_phase_entry);
  EXPECT_EQ(rule_of({source_event(5, 1), pointer_event(5, 1)}, 5, 10), rule::plan_delay_order);
  EXPECT_EQ(rule_of({source_event(5, 1), pointer_event(5, 1)}, 0, 4), rule::empty_sendpicp_interval);
  EXPECT_EQ(rule_of({source_event(5, 1), pointer_event(5, 1)}, 0, 3), rule::receive_control_order);
  EXPECT_EQ(rule_of({source_event(5, 1), teardown_event(5)}, 0, 10), rule::sendpicp_pic_control);
  EXPECT_EQ(rule_of({pointer_event(5, 1), pointer_event(5, 2)}, 0, 10), rule::sendpicp_xpic_control);
  EXPECT_EQ(rule_of({source_event(5, 1)}, 0, 4), rule::plan_delay_order);
  EXPECT_EQ(rule_of({source_event(5, 1), pointer_event(5, 1)}, 0, 100), "ok");
}

TEST(TileProgramSchedule, BackToBackReceivesKeepTheStreamOpen) {
  // First receive: source at 11, stream [11, 19), pointer at 79, payload end 87.
  TileProgramSchedule schedule;
  // Offset 0, payload 8: the source lands at 11, the stream covers [11, 19) and the horizon
  // becomes 92.
  auto const first = schedule.append_receiver_at(handmade_receive_row(77, 11, 8, 0x14000, 60), 0, 8);
  ASSERT_TRUE(first);
  EXPECT_EQ(schedule.open_stream->next_address, 0x50020u);
  EXPECT_EQ(schedule.horizon, 92u);
  // Second receive right behind it, writing where the first one stopped.
  auto const second = schedule.append_receiver_at(handmade_receive_row(77, 11, 8, 0x14008, 60), 8, 8);
  ASSERT_TRUE(second);
  // The second stream starts at offset 8 + 11 = 19, right where the first ended, and its teardown
  // lands at 19 + 8 = 27.
  EXPECT_EQ(second->stream_start, 19u);
  EXPECT_EQ(schedule.events, (std::vector<ReceiveEvent>{{11, xpic_word(77, 11), receive_kind::source},
                                                        {79, pic_word(0x14000, 60), receive_kind::pointer},
                                                        {19, xpic_word(77, 11), receive_kind::source},
                                                        {27, xpic_word(xpic_disconnect, 8), receive_kind::teardown}}));
  // Every time in the second row is 8 cycles later, so the horizon moves from 92 to 100.
  EXPECT_EQ(schedule.horizon, 100u);
  finish_checked(schedule);

  // Writing elsewhere keeps the second pointer.
  TileProgramSchedule other;
  ASSERT_TRUE(other.append_receiver_at(handmade_receive_row(77, 11, 8, 0x14000, 60), 0, 8));
  ASSERT_TRUE(other.append_receiver_at(handmade_receive_row(77, 11, 8, 0x15000, 60), 8, 8));
  // A different address adds the second pointer, so this schedule holds one event more than the
  // back-to-back one.
  EXPECT_EQ(other.events.size(), 5u);
  finish_checked(other);

  // Starting inside the open stream fails and leaves the schedule as it was.
  TileProgramSchedule const before = other;
  // At offset 10 the stream would start at 21, inside the open stream [19, 27).
  EXPECT_EQ(other.append_receiver_at(handmade_receive_row(77, 11, 8, 0x16000, 60), 10, 8).error(),
            rule_error(rule::overlapping_receive_streams));
  EXPECT_EQ(other.events, before.events);
  EXPECT_EQ(other.open_stream, before.open_stream);
  EXPECT_EQ(other.horizon, before.horizon);

  TileProgramSchedule overflow;
  // The top address plus a 0x40000000-cycle payload overflows the receive address range.
  EXPECT_EQ(overflow.append_receiver_at(handmade_receive_row(77, 11, 8, 0x3FFFF, 60), 0, 0x40000000).error(),
            rule_error(rule::receive_address_overflow));
}

TEST(TileProgramSchedule, FinishRejectsIncompatibleEvents) {
  TileProgramSchedule schedule;
  // Two source controls at one cycle cannot both be issued, so finish rejects them.
  schedule.events = {source_event(20, 1), source_event(20, 2)};
  schedule.horizon = 30;
  EXPECT_EQ(schedule.finish().error(), rule_error(rule::incompatible_simultaneous_receive_controls));
  TileProgramSchedule empty;
  // An empty schedule encodes to Return alone.
  EXPECT_EQ(empty.finish().value(), std::vector<std::uint32_t>{return_word});
}

// Random sender rows and receive events that the same-cycle rule accepts: every schedule that
// encodes decodes back to its controls and send intervals.
TEST(TileProgramSchedule, RandomSchedulesRoundTrip) {
  // A fixed seed makes every round reproducible, so a failing round number can be replayed.
  std::mt19937 rng(20240611);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  std::map<std::string, int> failures;
  int encoded = 0;
  constexpr int rounds = 600;
  for (int round = 0; round < rounds; ++round) {
    TileProgramSchedule schedule;
    // First row offset; the later offsets follow the horizon.
    std::uint32_t cycle = uniform(0, 40);
    std::set<std::uint32_t> forbidden;  // the first two cycles of every send
    std::uint32_t const rows = uniform(0, 3);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint32_t const lead = uniform(0, 150);
      std::uint32_t const n = uniform(1, 300);
      ASSERT_TRUE(schedule.append_sender_at(
          handmade_sender_row(lead, n, uniform(1, 7), uniform(0, 0x3F000), uniform(0, 1) * uniform(1, 9)), cycle));
      // The send's first two cycles are kept free of events, matching the
      // unencodable_initial_send_control rule.
      forbidden.insert({cycle + lead, cycle + lead + 1});
      // The next offset starts at the horizon, so appends never overlap and the ASSERT holds. A
      // quarter of the time the gap is zero and rows run back to back.
      cycle = schedule.horizon + (uniform(0, 3) == 0 ? 0 : uniform(0, 80));
    }
    // Events may fall up to 200 cycles past the last row's offset.
    std::uint32_t const limit = cycle + 200;
    std::set<std::uint32_t> used;
    std::uint32_t const runs = uniform(0, 14);
    for (std::uint32_t r = 0; r < runs; ++r) {
      // Cycle 0 is excluded, since a pair at phase entry is an error.
      std::uint32_t const at = uniform(1, limit);
      // One run per cycle avoids incompatible same-cycle controls, and skipped draws just leave
      // fewer runs.
      if (forbidden.contains(at) || !used.insert(at).second) continue;
      switch (uniform(0, 4)) {
        case 0:
          schedule.events.push_back(source_event(at, uniform(0, 1471)));
          break;
        case 1:
          schedule.events.push_back(teardown_event(at));
          break;
        case 2:
          schedule.events.push_back(pointer_event(at, uniform(0, 0x3FFFF)));
          break;
        default:
          // Cases 3 and 4 give a paired run, an XPIC control and a PIC pointer at the same cycle.
          schedule.events.push_back(uniform(0, 1) ? source_event(at, uniform(0, 1471)) : teardown_event(at));
          schedule.events.push_back(pointer_event(at, uniform(0, 0x3FFFF)));
          break;
      }
      // The horizon covers each event plus up to 5 cycles.
      schedule.horizon = std::max(schedule.horizon, at + uniform(0, 5));
    }
    auto const words = schedule.finish();
    if (!words) {
      // Failures are counted by rule and checked after the loop instead of failing the round.
      ++failures[std::string(std::get<ExchangeError::Schedule>(words.error().variant).rule)];
      continue;
    }
    ++encoded;
    expect_program_matches(schedule, *words);
    // Stops at the first round whose program does not match and reports its number.
    if (::testing::Test::HasFailure()) {
      FAIL() << "round " << round;
    }
  }
  // Failures come only from control pairs that no word order can align, or from events
  // packed too tightly around a SENDPICP; most schedules encode.
  for (const auto& [rule_name, count] : failures) {
    // Every failing rule must be the SENDPICP alignment rule.
    EXPECT_TRUE(rule_name == rule::sendpicp_instruction_alignment) << rule_name << " x" << count;
  }
  // More than 450 of the 600 schedules must encode.
  EXPECT_GT(encoded, rounds * 3 / 4);
}

}  // namespace
}  // namespace txu_exchange
