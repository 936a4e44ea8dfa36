/*
 * Unit tests for the row timing functions, built from hand-assembled rows whose expected cycles
 * follow from the word durations. They cover sender payload intervals, receive event
 * classification and each rejection rule that receive_row_timing raises, and the same-cycle rule.
 * They also cover receive windows, which shift events by an offset, move the teardown, drop a
 * redundant pointer or format marker and report overflow at each stage. Errors are compared as
 * whole ExchangeError::Schedule values built from the rule constants.
 */
#include "txu_exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "txu_exchange/testing/handmade_rows.hpp"
#include "txu_exchange/words.hpp"

namespace txu_exchange {
namespace {

constexpr std::uint32_t sync3 = phase_entry_sync_word;
constexpr std::uint32_t ret = return_word;

using testing::handmade_receive_row;

// Builds the exact error the code returns, so EXPECT_EQ compares the rule name as well.
ExchangeError rule_error(std::string_view name) { return ExchangeError::Schedule{name}; }

TEST(RowTiming, SenderRow) {
  // A point-to-point sender row with m = -28 and 100 words.
  TransferRow const row = {sync3, delay_word(140), send_explicit_word(64, 0, 1), send_offset_word(36, 1), ret, 0, 0, 0,
                           0};
  // Delay 140 puts the first SEND at 140; 64 + 36 cycles of SEND end at 240, which is also the
  // Return.
  EXPECT_EQ(sender_row_timing(row, 0).value(), (SenderRowTiming{140, 240, 240}));
  // An offset shifts all three values by the same 1000.
  EXPECT_EQ(sender_row_timing(row, 1000).value(), (SenderRowTiming{1140, 1240, 1240}));
  TransferRow const trailing = {sync3, send_explicit_word(1, 0, 2), delay_word(5), ret, 0, 0, 0, 0, 0};
  EXPECT_EQ(sender_row_timing(trailing, 0).value(), (SenderRowTiming{0, 1, 6}));

  // Brace-initialised rows are zero-padded: {sync3, ret} has no SEND, the next has no Return, and
  // the third starts with a word other than the entry Sync.
  EXPECT_EQ(sender_row_timing({sync3, ret}, 0).error(), rule_error(rule::sender_payload));
  EXPECT_EQ(sender_row_timing({sync3, send_explicit_word(1, 0, 1)}, 0).error(), rule_error(rule::sender_row_return));
  EXPECT_EQ(sender_row_timing({0x41800007, send_explicit_word(1, 0, 1), ret}, 0).error(),
            rule_error(rule::sender_row_entry));
  // 0xFFFFFFA0 + 140 exceeds the 32-bit range, so the first delay already wraps.
  EXPECT_EQ(sender_row_timing(row, 0xFFFFFFA0).error(), rule_error(rule::sender_event_horizon_overflow));
}

TEST(RowTiming, ReceiveRowEvents) {
  // A multicast receive row with K = 10, n = 4 and receiver row R = 3.
  std::uint32_t const k = ((2 * 3 - 4 + 51) & 0x7F) + 1;
  TransferRow const row = handmade_receive_row(77, 11, 4, 0x14000, k);
  auto const timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->source, 11u);
  EXPECT_EQ(timing->teardown, 15u);
  // Each event falls at the end of its word: 11, 11 + 4 = 15 and 15 + 54 = 69.
  EXPECT_EQ(timing->pointer, 15u + 2 * 3 - 4 + 52);
  // 0x14000 * 4.
  EXPECT_EQ(timing->pointer_address, 0x50000u);
  EXPECT_EQ(timing->end, *timing->pointer + 5 + 4);
  EXPECT_FALSE(timing->paired);
  EXPECT_EQ(timing->events, (std::vector<ReceiveEvent>{{11, row[1], receive_kind::source},
                                                       {15, row[2], receive_kind::teardown},
                                                       {69, row[3], receive_kind::pointer}}));

  // A SENDPICP issues both its controls one cycle after it starts.
  TransferRow const pair_row = {sync3, delay_word(9), 0xF0200000, (0x640u << 18) | 0x100, xpic_word(5, 3), ret};
  // The SENDPICP starts at 9 after the delay, so its teardown and pointer both take effect at 10;
  // the XPIC after it ends at 14, where the Return sits.
  auto const pair = receive_row_timing(pair_row, 0);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->teardown, 10u);
  EXPECT_EQ(pair->pointer, 10u);
  EXPECT_EQ(pair->source, 14u);
  EXPECT_EQ(pair->end, 14u);
}

TEST(RowTiming, ReceiveRowClassificationErrors) {
  struct Case {
    TransferRow row;
    std::string_view rule;
  };
  // Every control lasts 2 cycles, so in a valid row events fall at 2, 4, 6 and so on.
  std::uint32_t const source = xpic_word(3, 2);
  std::uint32_t const teardown = xpic_word(xpic_disconnect, 2);
  std::uint32_t const pointer = pic_word(0x100, 2);
  // Each row breaks one rule: a wrong entry word, a missing Return, a duplicated control, format
  // value 3, two starts or two ends, a start without an end, a paired source without a format, or
  // an ordinary row lacking its source or teardown.
  std::vector<Case> const cases = {
      {{0x41800007, source, ret}, rule::receive_row_entry},
      {{sync3, source, teardown, pointer}, rule::receive_row_return},
      {{sync3, source, source, teardown, pointer, ret}, rule::multiple_receive_sources},
      {{sync3, source, teardown, teardown, pointer, ret}, rule::multiple_receive_teardowns},
      {{sync3, source, teardown, pointer, pointer, ret}, rule::multiple_receive_pointers},
      {{sync3, pic_word(pic_format_bit | 3, 2), ret}, rule::paired_receive_format_value},
      {{sync3, pic_word(pic_format_bit | 1, 2), pic_word(pic_format_bit | 2, 2), ret},
       rule::multiple_paired_format_starts},
      {{sync3, pic_word(pic_format_bit, 2), pic_word(pic_format_bit, 2), ret}, rule::multiple_paired_format_ends},
      {{sync3, pic_word(pic_format_bit | 1, 2), pointer, ret}, rule::incomplete_paired_receive_format},
      {{sync3, xpic_word(xpic_paired_bit | 3, 2), teardown, pointer, ret}, rule::incomplete_paired_receive_format},
      {{sync3, source, pointer, ret}, rule::incomplete_ordinary_receive_mux},
      {{sync3, teardown, pointer, ret}, rule::incomplete_ordinary_receive_mux},
  };
  for (const Case& c : cases) {
    // Streaming c.rule labels a failure with the rule that was expected.
    EXPECT_EQ(receive_row_timing(c.row, 0).error(), rule_error(c.rule)) << c.rule;
  }

  // A complete paired receive: its pointer becomes a paired pointer.
  TransferRow const paired = {
      sync3,   xpic_word(xpic_paired_bit | 3, 2), pic_word(pic_format_bit | 1, 2),
      pointer, pic_word(pic_format_bit, 2),       xpic_word(xpic_paired_bit | xpic_disconnect, 2),
      ret};
  auto const timing = receive_row_timing(paired, 0);
  ASSERT_TRUE(timing);
  EXPECT_TRUE(timing->paired);
  EXPECT_EQ(timing->events[2].kind, receive_kind::paired_pointer);
  EXPECT_EQ(timing->format_start, 4u);
  EXPECT_EQ(timing->format_end, 8u);
  EXPECT_EQ(timing->teardown, 10u);
}

TEST(RowTiming, SimultaneousReceiveEvents) {
  using namespace receive_kind;
  struct Case {
    std::vector<std::uint8_t> kinds;  // all at one cycle
    bool allowed;
  };
  // Each case puts its kinds at cycle 7 after a lone source at 3, so the checker has to pass a
  // first group and then judge a later one.
  std::vector<Case> const cases = {
      {{source}, true},
      {{paired_format}, true},
      {{pointer, source}, true},
      {{teardown, pointer}, true},
      {{pointer, paired_source}, false},
      {{source, source}, false},
      {{pointer, pointer}, false},
      {{paired_pointer, source}, false},
      {{paired_format, teardown}, false},
      {{pointer, source, teardown}, false},
  };
  for (const Case& c : cases) {
    std::vector<ReceiveEvent> events;
    for (std::uint8_t kind : c.kinds) events.push_back(ReceiveEvent{7, 0, kind});
    events.insert(events.begin(), ReceiveEvent{3, 0, source});
    EXPECT_EQ(check_simultaneous_receive_events(events).has_value(), c.allowed) << ::testing::PrintToString(c.kinds);
  }
}

TEST(RowTiming, ReceiveWindowMovesTeardownAndContinuesPointer) {
  // Source at 11, teardown at 15, pointer at 69, end at 78.
  auto const timing = receive_row_timing(handmade_receive_row(77, 11, 4, 0x14000, 54), 0).value();
  // Offset 100 and payload 30: stream 111 to 141, pointer 169 to 199, and 199 exceeds the row end
  // 178, so end is 199.
  auto const window = scheduled_receive_window(timing, 100, 30, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->stream_start, 111u);
  EXPECT_EQ(window->stream_end, 141u);
  EXPECT_EQ(window->pointer_cycle, 169u);
  EXPECT_EQ(window->payload_end, 199u);
  EXPECT_EQ(window->end, 199u);
  EXPECT_EQ(window->pointer_address, 0x50000u);
  // The teardown lands on stream_start + payload, whatever cycle the row gave it.
  EXPECT_EQ(window->events, (std::vector<ReceiveEvent>{{111, xpic_word(77, 11), receive_kind::source},
                                                       {141, xpic_word(xpic_disconnect, 4), receive_kind::teardown},
                                                       {169, pic_word(0x14000, 54), receive_kind::pointer}}));

  // next_address equals the pointer's 0x50000 and neither stream is paired, so the pointer event
  // is dropped while pointer_cycle stays 169.
  OpenReceiveStream open{.next_address = 0x50000, .stream_end = 50, .payload_end = 60};
  auto const continued = scheduled_receive_window(timing, 100, 30, open);
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->events.size(), 2u);  // the pointer already holds the right address
  EXPECT_EQ(continued->pointer_cycle, 169u);
  // A different address, or a paired open stream, keeps all three events.
  open.next_address = 0x50004;
  EXPECT_EQ(scheduled_receive_window(timing, 100, 30, open)->events.size(), 3u);
  open.paired = true;
  open.next_address = 0x50000;
  EXPECT_EQ(scheduled_receive_window(timing, 100, 30, open)->events.size(), 3u);

  // The pointer at 69 and the row end at 78 wrap once 0xFFFFFFF0 is added.
  EXPECT_EQ(scheduled_receive_window(timing, 0xFFFFFFF0, 1, std::nullopt).error(),
            rule_error(rule::receive_offset_overflow));
  // The source lands at 0xFFFFFF0B, which fits, but adding payload 0x100 wraps.
  EXPECT_EQ(scheduled_receive_window(timing, 0xFFFFFF00, 0x100, std::nullopt).error(),
            rule_error(rule::receive_source_timing_overflow));
  // Payload 0xC0 keeps the stream end at 0xFFFFFFCB, but pointer 0xFFFFFF45 + 0xC0 wraps.
  EXPECT_EQ(scheduled_receive_window(timing, 0xFFFFFF00, 0xC0, std::nullopt).error(),
            rule_error(rule::receive_payload_timing_overflow));
  // Payload 58 moves the teardown onto the pointer's cycle: allowed together.
  EXPECT_TRUE(scheduled_receive_window(timing, 0, 58, std::nullopt));
  // Only the optional is cleared and the events stay, so the failure comes from the window's own
  // check.
  ReceiveRowTiming no_pointer = timing;
  no_pointer.pointer.reset();
  EXPECT_EQ(scheduled_receive_window(no_pointer, 0, 4, std::nullopt).error(), rule_error(rule::receive_pointer_event));
  ReceiveRowTiming no_source = timing;
  no_source.source.reset();
  EXPECT_EQ(scheduled_receive_window(no_source, 0, 4, std::nullopt).error(), rule_error(rule::receive_source_timing));
}

TEST(RowTiming, ReceiveWindowContinuesPairedFormat) {
  TransferRow const paired = {sync3,
                              xpic_word(xpic_paired_bit | 3, 2),
                              pic_word(pic_format_bit | 1, 2),
                              pic_word(0x100, 2),
                              pic_word(pic_format_bit, 2),
                              xpic_word(xpic_paired_bit | xpic_disconnect, 2),
                              ret};
  // Offset 100 puts the format start at 104, equal to the open stream's format_end, with the same
  // value 1.
  auto const timing = receive_row_timing(paired, 0).value();  // format start at 4
  OpenReceiveStream const open{
      .format_value = 1, .format_end = 104, .stream_end = 50, .payload_end = 60, .paired = true};
  auto const window = scheduled_receive_window(timing, 100, 8, open);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->continues_format);
  // Only the end marker remains, since the start marker was dropped as a continuation.
  EXPECT_EQ(std::ranges::count(window->events, receive_kind::paired_format, &ReceiveEvent::kind), 1);
  OpenReceiveStream other = open;
  other.format_value = 2;
  EXPECT_FALSE(scheduled_receive_window(timing, 100, 8, other)->continues_format);
  other = open;
  // One cycle off the shifted format start, so no continuation.
  other.format_end = 103;
  EXPECT_FALSE(scheduled_receive_window(timing, 100, 8, other)->continues_format);
}

TEST(RowTiming, ScheduledReceiverTiming) {
  // Offset 10 moves every time by 10: source 21, teardown 25, pointer 79, Return 88.
  auto const summary = scheduled_receiver_timing(handmade_receive_row(77, 11, 4, 0x14000, 54), 10);
  EXPECT_EQ(summary.value(), (ScheduledReceiverTiming{79, 21, 25, 88}));
  // A row with no controls fails in receive_row_timing, and that error passes through.
  EXPECT_EQ(scheduled_receiver_timing({sync3, ret}, 0).error(), rule_error(rule::incomplete_ordinary_receive_mux));
}

}  // namespace
}  // namespace txu_exchange
