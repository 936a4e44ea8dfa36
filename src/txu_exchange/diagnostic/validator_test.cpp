/*
 * Exercises validate_tile_program against schedules built through TileProgramSchedule. Each test
 * fills sender rows, receive events and a horizon. It takes the encoder's words from finish() or
 * writes the words by hand. It then checks either that the words are accepted or that the first
 * failure carries the exact Schedule rule name. The cases cover hand-cut sends, schedules listed
 * out of order, tiles that only receive, the debug event logged on a control mismatch, and a
 * randomized comparison of the interval checks with a plain nested scan.
 */
#include "txu_exchange/diagnostic/validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_exchange/testing/handmade_rows.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/log.hpp"

namespace txu_exchange::diagnostic {
namespace {

using txu_exchange::testing::handmade_sender_row;

// Wraps a rule name in the Schedule case so a failure compares by value in EXPECT_EQ and prints
// through PrintTo.
ExchangeError rule_error(std::string_view name) { return ExchangeError::Schedule{name}; }

// A sender row over [0, 10) with an XPIC source control at cycle 4.
TileProgramSchedule send_with_control() {
  TileProgramSchedule schedule;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(schedule.append_sender_at(handmade_sender_row(0, 10, 1), 0));
  // The encoded control must take effect at cycle 4 with value 5. In the hand-cut words below,
  // that happens when the first piece lasts 3 cycles, since a control counts one cycle after its
  // send starts.
  schedule.events.push_back(ReceiveEvent{4, xpic_word(5, 1), receive_kind::source});
  return schedule;
}

TEST(Validator, AcceptsTheEncoderOutput) {
  TileProgramSchedule const schedule = send_with_control();
  auto const words = schedule.finish();
  ASSERT_TRUE(words);
  auto const diagnostic = validate_tile_program(0, schedule, *words);
  ASSERT_TRUE(diagnostic);
  EXPECT_EQ(diagnostic->horizon, 10u);
  // The same send cut differently also covers [0, 10) without gaps.
  std::vector<std::uint32_t> const pieces = {send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 5,
                                             send_offset_word(3, 1), return_word};
  // Hand-cut words are accepted when the control matches in cycle and value and the pieces cover
  // the row without gaps. Where the row is split does not matter.
  EXPECT_TRUE(validate_tile_program(0, schedule, pieces));
}

TEST(Validator, RejectsMismatches) {
  TileProgramSchedule const schedule = send_with_control();
  // check_tile_program tests the horizon, then Unknown words, then controls, then sender
  // intervals. Each case below breaks only the check its rule names.
  struct Case {
    std::vector<std::uint32_t> words;
    std::string_view rule;
  };
  // The first four cases change one thing each. A 2-cycle last piece leaves the horizon at 9, not
  // 10. An extra word classified as Unknown is added. The control value is 6, not 5. A 2-cycle
  // first piece moves the control's effect to cycle 3. In the gap cases, a delay after a 3-cycle
  // piece pushes the control to cycle 5. A 2-cycle piece plus a delay keeps the control at 4 but
  // leaves [2, 3) uncovered, so only the interval check fails.
  std::vector<Case> const cases = {
      {{send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 5, send_offset_word(2, 1), return_word},
       rule::encoded_tile_horizon_mismatch},
      {{send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 5, send_offset_word(3, 1), 0x41800100, return_word},
       rule::unknown_encoded_exchange_instruction},
      {{send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 6, send_offset_word(3, 1), return_word},
       rule::encoded_incoming_control_mismatch},
      {{send_explicit_word(2, 0, 1), 0x70100000u | (3u << 21) | 5, send_offset_word(4, 1), return_word},
       rule::encoded_incoming_control_mismatch},
      // A one-cycle gap between two pieces.
      {{send_explicit_word(3, 0, 1), delay_word(1), 0x70100000u | (2u << 21) | 5, send_offset_word(3, 1), return_word},
       rule::encoded_incoming_control_mismatch},
      {{send_explicit_word(2, 0, 1), delay_word(1), 0x70100000u | (3u << 21) | 5, send_offset_word(3, 1), return_word},
       rule::encoded_sender_interval_mismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_tile_program(0, schedule, c.words).error(), rule_error(c.rule)) << c.rule;
  }
  // A single word that starts a two-word pair fails at once, as its payload word would lie past
  // the end.
  EXPECT_EQ(validate_tile_program(0, schedule, std::vector<std::uint32_t>{0xF0000000}).error(),
            rule_error(rule::truncated_sendpicp_payload));
}

// Rows and events listed far out of time order, as no builder lists them: the checks sort them
// fully and still accept the encoder's output, and still see a missing control or row.
TEST(Validator, SchedulesListedOutOfOrder) {
  TileProgramSchedule schedule;
  for (std::uint32_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(schedule.append_sender_at(handmade_sender_row(0, 10, 1), 20 * i));  // sends [20i, 20i + 10)
    schedule.events.push_back(ReceiveEvent{20 * i + 15, xpic_word(i, 1), receive_kind::source});
  }
  // Each 20-cycle period sends for 10 cycles and receives at cycle 15, so 40 periods end at cycle
  // 800.
  schedule.horizon = 20 * 40;
  std::mt19937 rng(5);
  // A shuffle of 40 items averages 390 inversions. That is above the insertion sort's budget of
  // 4·40+16 = 176 moves, so the full-sort fallback is exercised. The rows still never overlap, so
  // the two-sweep path runs.
  std::ranges::shuffle(schedule.sender_rows, rng);
  std::ranges::shuffle(schedule.events, rng);
  auto const words = schedule.finish();
  ASSERT_TRUE(words);
  EXPECT_TRUE(validate_tile_program(0, schedule, *words));

  TileProgramSchedule missing_control = schedule;
  // Dropping any one event leaves an encoded control with no scheduled match.
  missing_control.events.erase(missing_control.events.begin() + 7);
  EXPECT_EQ(validate_tile_program(0, missing_control, *words).error(),
            rule_error(rule::encoded_incoming_control_mismatch));
  TileProgramSchedule missing_row = schedule;
  // With one row gone, the remaining rows are still covered exactly, so the row sweep passes. The
  // interval sweep then finds the dropped row's send inside no row.
  missing_row.sender_rows.erase(missing_row.sender_rows.begin() + 7);
  EXPECT_EQ(validate_tile_program(0, missing_row, *words).error(),
            rule_error(rule::unexpected_encoded_outgoing_interval));
}

TEST(Validator, ReceiveOnlyTiles) {
  // A source and a pointer at one cycle, issued by one SENDPICP whose controls count at start + 1.
  TileProgramSchedule schedule;
  schedule.events = {ReceiveEvent{5, xpic_word(9, 1), receive_kind::source},
                     ReceiveEvent{5, pic_word(0x40, 1), receive_kind::pointer}};
  schedule.horizon = 12;
  // The encoder's own output for this schedule.
  auto const finished = schedule.finish();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(validate_tile_program(3, schedule, *finished));
  // A stray send on a tile that sends nothing.
  std::vector<std::uint32_t> stray = *finished;
  // The 1-cycle send adds one cycle, hence horizon 13. With no rows, the interval sweep rejects it
  // because no row starts at or before it.
  stray.insert(stray.end() - 1, send_explicit_word(1, 0, 1));
  schedule.horizon = 13;
  EXPECT_EQ(validate_tile_program(3, schedule, stray).error(), rule_error(rule::unexpected_encoded_outgoing_interval));
}

TEST(Validator, ReportsTheFirstControlMismatch) {
  TileProgramSchedule const schedule = send_with_control();
  std::vector<std::uint32_t> const words = {send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 6,
                                            send_offset_word(3, 1), return_word};
  // report_control_mismatch logs at Debug level, so that level must be enabled for the target to
  // capture the event.
  zelvor::log::Capture capture("txu_exchange::diagnostic=debug");
  // Only the value differs, so the sorted vectors first differ at index 0. A window spans up to
  // three elements before and after that index. Here the expected window holds the single expected
  // element.
  EXPECT_FALSE(validate_tile_program(17, schedule, words));
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "encoded incoming controls differ from the phase schedule");
  EXPECT_EQ(events[0].target, "txu_exchange::diagnostic");
  EXPECT_EQ(events[0].field("tile"), "17");
  EXPECT_EQ(events[0].field("first_mismatch"), "0");
  EXPECT_EQ(events[0].field("actual"), "Some((4, IncomingControl { stream: Xpic, value: 6 }))");
  EXPECT_EQ(events[0].field("expected_window"), "[(4, IncomingControl { stream: Xpic, value: 5 })]");
}

// The sender-interval checks against a plain scan of every row and interval, over random sends
// and rows: rows that tile the sends, rows cut or shifted from them, overlapping rows, rows
// running backwards, and empty sends.
TEST(Validator, SenderIntervalsAgreeWithAPlainScan) {
  // The plain nested scan, stated independently. A row must be covered by consecutive overlapping
  // sends from its start to its end, and every send must lie inside some row. An empty view means
  // accept.
  auto const reference = [](const std::vector<ScheduledSenderRow>& rows,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& outgoing) -> std::string_view {
    for (const ScheduledSenderRow& row : rows) {
      std::optional<std::uint32_t> reached;
      for (const auto& [start, end] : outgoing) {
        if (!(start < row.end && row.start < end)) continue;
        if (reached.value_or(row.start) != start) return rule::encoded_sender_interval_mismatch;
        reached = end;
      }
      if (reached != row.end) return rule::encoded_sender_interval_mismatch;
    }
    for (const auto& [start, end] : outgoing) {
      if (std::ranges::none_of(rows, [&](const ScheduledSenderRow& r) { return r.start <= start && end <= r.end; })) {
        return rule::unexpected_encoded_outgoing_interval;
      }
    }
    return {};
  };
  // Fixed seed, so a failure reproduces from its round number.
  std::mt19937 rng(11);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  std::size_t accepted = 0;
  std::size_t rejected[2] = {0, 0};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint32_t> words;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outgoing;
    std::uint32_t cycle = 0;
    // Up to six sends of 1 to 5 cycles each. One send in three is preceded by a delay of 1 to 4
    // cycles. A row spanning such a delay cannot be covered.
    for (std::uint32_t n = uniform(0, 6); n > 0; --n) {
      if (uniform(0, 2) == 0) {
        std::uint32_t const d = uniform(1, 4);
        words.push_back(delay_word(d));
        cycle += d;
      }
      std::uint32_t const w = uniform(1, 5);
      words.push_back(uniform(0, 1) == 0 ? send_explicit_word(w, 0, 1) : send_offset_word(w, 1));
      outgoing.emplace_back(cycle, cycle + w);
      cycle += w;
    }
    words.push_back(return_word);
    TileProgramSchedule schedule;
    // The horizon equals the program length and no events are listed. Both control vectors stay
    // empty, so only the sender-interval checks can fail.
    schedule.horizon = cycle;
    // Rows: runs of consecutive sends, then perhaps nudged.
    for (std::size_t i = 0; i < outgoing.size();) {
      std::size_t const j = std::min(outgoing.size(), i + uniform(1, 3));
      ScheduledSenderRow row{{}, outgoing[i].first, outgoing[j - 1].second};
      if (uniform(0, 9) == 0) row.start += uniform(0, 2);
      if (uniform(0, 9) == 0) row.end += uniform(0, 2);
      // One row in twenty gets end = start - 1, or 0 when start is 0. A row ending before it
      // starts forces the by-scan path.
      if (uniform(0, 19) == 0) row.end = row.start > 0 ? row.start - 1 : 0;
      if (uniform(0, 9) != 0) schedule.sender_rows.push_back(row);
      // Extra random rows can overlap other rows or run backwards.
      if (uniform(0, 14) == 0) {
        schedule.sender_rows.push_back(ScheduledSenderRow{{}, uniform(0, cycle), uniform(0, cycle)});
      }
      i = j;
    }
    // Shuffling separates listing order from time order, so the sort in check_sender_intervals
    // does real work.
    std::ranges::shuffle(schedule.sender_rows, rng);
    std::string_view const expected = reference(schedule.sender_rows, outgoing);
    auto const valid = validate_tile_program(0, schedule, words);
    if (expected.empty()) {
      EXPECT_TRUE(valid) << "round " << round;
      ++accepted;
    } else {
      ASSERT_FALSE(valid) << "round " << round;
      EXPECT_EQ(valid.error(), rule_error(expected)) << "round " << round;
      // Slot 0 counts uncovered rows and slot 1 counts sends that lie in no row.
      ++rejected[expected == rule::encoded_sender_interval_mismatch ? 0 : 1];
    }
  }
  // The random cases reach every outcome.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(rejected[0], 100u);
  EXPECT_GT(rejected[1], 20u);
}

}  // namespace
}  // namespace txu_exchange::diagnostic
