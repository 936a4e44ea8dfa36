#include "txu_exchange/diagnostic/validator.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_exchange/testing/handmade_rows.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/log.hpp"

namespace txu_exchange::diagnostic {
namespace {

using txu_exchange::testing::handmade_sender_row;

ExchangeError rule_error(std::string_view name) { return ExchangeError::schedule(name); }

// A sender row over [0, 10) with an XPIC source control at cycle 4.
TileProgramSchedule send_with_control() {
  TileProgramSchedule schedule;
  EXPECT_TRUE(schedule.append_sender_at(handmade_sender_row(0, 10, 1), 0));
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
  EXPECT_TRUE(validate_tile_program(0, schedule, pieces));
}

TEST(Validator, RejectsMismatches) {
  TileProgramSchedule const schedule = send_with_control();
  struct Case {
    std::vector<std::uint32_t> words;
    std::string_view rule;
  };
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
  EXPECT_EQ(validate_tile_program(0, schedule, std::vector<std::uint32_t>{0xF0000000}).error(),
            rule_error(rule::truncated_sendpicp_payload));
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
  stray.insert(stray.end() - 1, send_explicit_word(1, 0, 1));
  schedule.horizon = 13;
  EXPECT_EQ(validate_tile_program(3, schedule, stray).error(), rule_error(rule::unexpected_encoded_outgoing_interval));
}

TEST(Validator, ReportsTheFirstControlMismatch) {
  TileProgramSchedule const schedule = send_with_control();
  std::vector<std::uint32_t> const words = {send_explicit_word(3, 0, 1), 0x70100000u | (3u << 21) | 6,
                                            send_offset_word(3, 1), return_word};
  zelvor::log::Capture capture("txu_exchange::diagnostic=debug");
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

}  // namespace
}  // namespace txu_exchange::diagnostic
