/*
 * Tests the row builders of Topology on the T1472 layout and the row utilities declared beside
 * TransferRows. Expected rows are rebuilt from the constructors of words.hpp and compared whole,
 * so any change to a builder's word order shows up as a mismatch. Each builder test checks one or
 * two good cases word by word, then its failures: counts out of range, tiles outside the topology,
 * refused receiver sets and broken schedule rules. The utility tests check that patching and
 * control changes leave a row untouched on failure, and that address clearing and grouping give
 * exactly the listed words and offsets.
 */
#include "txu_exchange/transfer_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/log.hpp"

namespace txu_exchange {
namespace {

constexpr std::uint32_t sync3 = phase_entry_sync_word;
constexpr std::uint32_t ret = return_word;

// Schedule errors carry only the rule name, so this one helper builds the expected value for every
// rule-based failure below.
ExchangeError rule_error(std::string_view name) { return ExchangeError::Schedule{name}; }

// Logical 780 is physical 1440, 112 cycles from physical 0 (logical 0).
constexpr std::uint16_t far_tile = 780;

TEST(TransferRows, PointToPointCounts) {
  Topology const topology = Topology::t1472();
  // Counts run from 1 to 4148: the longest row splits 4148 words into a 64-word SEND Explicit, the
  // most that form takes, and a 4084-word SEND Offset that continues its stream.
  EXPECT_EQ(topology.point_to_point(0, 1, 0).error(), ExchangeError::Count{0});
  EXPECT_EQ(topology.point_to_point(0, 1, 4149).error(), ExchangeError::Count{4149});
  auto const longest = topology.point_to_point(0, 1, 4148);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->sender_row,
            (TransferRow{sync3, delay_word(140), send_explicit_word(64, 0, 1), send_offset_word(4084, 1), ret}));
  // The teardown of the longest receive takes the largest XPIC duration.
  EXPECT_EQ(longest->receiver.words[3], xpic_word(xpic_disconnect, 4096));

  // A transfer from a tile to itself is refused; with both tiles out of range, the reported tile
  // is 1472, the sender.
  EXPECT_EQ(topology.point_to_point(3, 3, 1).error(), ExchangeError::DuplicateTile{});
  EXPECT_EQ(topology.point_to_point(1472, 1500, 1).error(), ExchangeError::Tile{1472});
  EXPECT_EQ(topology.point_to_point(0, 1500, 1).error(), ExchangeError::Tile{1500});
  // Row 23 lies beyond T1472: 114 cycles from physical 0.
  auto const beyond = Topology::create({1504, 0});
  ASSERT_TRUE(beyond);
  // The same 0-to-1 transfer that T1472 accepts fails on this larger layout under the sender delay
  // rule.
  EXPECT_EQ(beyond->point_to_point(0, 1, 1).error(), rule_error(rule::sender_delay));
}

TEST(TransferRows, PointToPointRows) {
  Topology const topology = Topology::t1472();
  // The capture collects this library's debug events; the first build below must log exactly one,
  // carrying the receiver's logical number and the count.
  zelvor::log::Capture capture("txu_exchange=debug");
  // m = -28: the send starts 140 cycles after the entry synchronization.
  auto const near = topology.point_to_point(0, 1, 1);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->sender_row, (TransferRow{sync3, delay_word(140), send_explicit_word(1, 0, 1), ret}));
  // Word 1 is the one finalize_point_receiver later fills with the sender's identifier, and words
  // 6 and 7 stay zero.
  EXPECT_EQ(near->receiver.patch_index, 1u);
  EXPECT_EQ(near->receiver.words, (std::array<std::uint32_t, 8>{sync3, 0x641C0000, xpic_word(xpic_disconnect, 1),
                                                                pic_word(0, 51), delay_word(6), ret, 0, 0}));
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(events[0].field("receiver_logical"), "1");
  EXPECT_EQ(events[0].field("count"), "1");

  // m = 112: no leading Delay; one word ends with Delay(5).
  auto const far = topology.point_to_point(far_tile, 0, 1);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->sender_row, (TransferRow{sync3, send_explicit_word(1, 0, direction(1440, 0)), delay_word(5), ret}));
  // One send word followed by Delay(5) fills the 6-cycle minimum, and 6 is the last value of the
  // expected timing.
  EXPECT_EQ(sender_row_timing(far->sender_row, 0).value(), (SenderRowTiming{0, 1, 6}));

  // 52 words or more: the pointer comes before the teardown.
  auto const long_row = topology.point_to_point(0, 1, 100).value().receiver.words;
  // For 100 words the 52-cycle PIC plus the 48-cycle teardown cover the 100 words, in place of the
  // pointer-after-teardown order of the short row.
  EXPECT_EQ(long_row[2], pic_word(0, 52));
  EXPECT_EQ(long_row[3], xpic_word(xpic_disconnect, 48));
  EXPECT_EQ(long_row[4], 0x40A00038u);

  // The finished receiver row selects the sender; its data reaches the multiplexer at cycle 112.
  TransferRow const receiver = finalize_point_receiver(near->receiver, 0).value();
  auto const timing = receive_row_timing(receiver, 0).value();
  // The source control falls at cycle 113 and the teardown one cycle later at 114 for this
  // one-word transfer.
  EXPECT_EQ(timing.source, 113u);
  EXPECT_EQ(timing.teardown, 114u);
}

TEST(TransferRows, Multicast) {
  Topology const topology = Topology::t1472();
  std::vector<std::uint16_t> const one = {1};
  // The arguments are sender 0, one receiver, 4 words and start cycle 0.
  auto const rows = topology.multicast(0, one, 4, 0);
  ASSERT_TRUE(rows);
  // m = -28: a 28-cycle lead, the receiver's source control at cycle K + 1 = 1.
  EXPECT_EQ(rows->sender_row, (TransferRow{sync3, delay_word(28), send_explicit_word(4, 0, 1), ret}));
  ASSERT_EQ(rows->receiver_rows.size(), 1u);
  EXPECT_EQ(rows->receiver_rows[0], (TransferRow{sync3, xpic_word(0, 1), xpic_word(xpic_disconnect, 4),
                                                 pic_word(0x14000, 48), delay_word(9), ret, 0, 0, 0}));
  // A row lasts at least 6 cycles.
  std::vector<std::uint16_t> const origin = {0};
  EXPECT_EQ(topology.multicast(far_tile, origin, 1, 0)->sender_row,
            (TransferRow{sync3, send_explicit_word(1, 0, direction(1440, 0)), delay_word(5), ret}));
  // Two receivers: both directions.
  std::vector<std::uint16_t> const two = {1, 46};
  auto const both = topology.multicast(0, two, 100, 0);
  ASSERT_TRUE(both);
  // 100 words need two send words, 64 explicit plus 36 offset, and each must carry control 3 to
  // reach receivers on both sides.
  EXPECT_EQ(send_control_bits(both->sender_row[2]), 3);
  EXPECT_EQ(send_control_bits(both->sender_row[3]), 3);

  // Start cycle 4096 is refused outright; for the far sender, 4000 breaks the receive-cycle rule
  // while 3983 is still accepted.
  EXPECT_EQ(topology.multicast(0, one, 4, 4096).error(), rule_error(rule::multicast_start_cycle));
  EXPECT_EQ(topology.multicast(far_tile, origin, 4, 4000).error(), rule_error(rule::multicast_receive_cycle));
  EXPECT_TRUE(topology.multicast(far_tile, origin, 4, 3983));
  EXPECT_EQ(topology.multicast(0, one, 4149, 0).error(), ExchangeError::Count{4149});
  EXPECT_EQ(topology.multicast(1472, one, 4, 0).error(), ExchangeError::Tile{1472});
  // Each set is refused: empty, a repeated receiver, one that contains sender 0, and a tile
  // outside the topology.
  for (std::vector<std::uint16_t> const& receivers :
       {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{1, 2, 1}, std::vector<std::uint16_t>{1, 0},
        std::vector<std::uint16_t>{1472}}) {
    EXPECT_EQ(topology.multicast(0, receivers, 4, 0).error(), ExchangeError::ReceiverSet{});
  }
}

TEST(TransferRows, PairedMulticast) {
  Topology const topology = Topology::t1472();
  std::vector<std::uint16_t> const pair = {46, 47};
  auto const rows = topology.paired_multicast(0, pair, 64);
  ASSERT_TRUE(rows);
  // The paired control ORs 4 onto a single direction, so it is 5 or 6; with pairs on both sides,
  // below, it becomes 7.
  std::uint8_t const control = send_control_bits(rows->sender_row[2]);
  EXPECT_EQ(control, direction(0, 1409) | 4);
  EXPECT_TRUE(control == 5 || control == 6);
  // The early tile of the pair drives the multiplexer of both.
  bool const early = topology.paired_receiver_is_early(46, 0).value();
  // Only the early tile's row holds the source control and the teardown; both rows carry format
  // markers and a pointer, and for 64 words the markers lie 64 cycles apart.
  for (std::size_t i = 0; i < 2; ++i) {
    auto const timing = receive_row_timing(rows->receiver_rows[i], 0);
    ASSERT_TRUE(timing) << i;
    EXPECT_TRUE(timing->paired);
    EXPECT_TRUE(timing->format_start && timing->format_end && timing->pointer);
    EXPECT_EQ(*timing->format_end - *timing->format_start, 64u);
    EXPECT_EQ(timing->source.has_value(), (i == 0) == early);
    EXPECT_EQ(timing->teardown.has_value(), (i == 0) == early);
  }
  std::vector<std::uint16_t> const pairs = {46, 47, 2, 3};
  EXPECT_EQ(send_control_bits(topology.paired_multicast(0, pairs, 100)->sender_row[2]), 7);

  // 63 is below the paired minimum of 64, and 4149 is above the upper bound.
  EXPECT_EQ(topology.paired_multicast(0, pair, 63).error(), ExchangeError::Count{63});
  EXPECT_EQ(topology.paired_multicast(0, pair, 4149).error(), ExchangeError::Count{4149});
  // Refused sets: empty, a lone tile, a repeated pair, a pair containing the sender, and two sets
  // whose tiles do not form one pair.
  for (std::vector<std::uint16_t> const& receivers :
       {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{46}, std::vector<std::uint16_t>{46, 47, 46, 47},
        std::vector<std::uint16_t>{0, 1}, std::vector<std::uint16_t>{46, 2}, std::vector<std::uint16_t>{1, 46}}) {
    EXPECT_EQ(topology.paired_multicast(0, receivers, 64).error(), ExchangeError::ReceiverSet{});
  }
  EXPECT_EQ(topology.paired_multicast(1472, pair, 64).error(), ExchangeError::Tile{1472});
  // A sender without a partner tile.
  auto const odd = Topology::create({0, 64, 66});
  ASSERT_TRUE(odd);
  std::vector<std::uint16_t> const odd_pair = {1, 2};
  EXPECT_EQ(odd->paired_multicast(0, odd_pair, 64).error(), ExchangeError::Tile{0});

  // paired_receiver_row checks both of its tiles, and a start at cycle 1000 breaks the paired
  // source timing rule.
  EXPECT_EQ(topology.paired_receiver_row(1472, 0, 64, 0).error(), ExchangeError::Tile{1472});
  EXPECT_EQ(topology.paired_receiver_row(0, 1472, 64, 0).error(), ExchangeError::Tile{1472});
  EXPECT_EQ(topology.paired_receiver_row(0, 46, 64, 1000).error(), rule_error(rule::paired_source_timing));
}

TEST(TransferRows, FinalizePointReceiver) {
  PointReceiverRow const receiver = Topology::t1472().point_to_point(0, 1, 8).value().receiver;
  TransferRow const row = finalize_point_receiver(receiver, 8191).value();
  // The identifier is ORed into the patch word: 8191 fits, 8192 does not, and the appended ninth
  // word is zero.
  EXPECT_EQ(row[1], 0x641C0000u | 8191);
  EXPECT_EQ(row[8], 0u);
  EXPECT_EQ(finalize_point_receiver(receiver, 8192).error(), rule_error(rule::point_receiver_patch_index));
  PointReceiverRow bad = receiver;
  // An index outside the eight stored words fails under the same rule as an oversized identifier.
  bad.patch_index = 8;
  EXPECT_EQ(finalize_point_receiver(bad, 1).error(), rule_error(rule::point_receiver_patch_index));
}

TEST(TransferRows, PatchSenderAddressAndControl) {
  Topology const topology = Topology::t1472();
  TransferRow paired = topology.paired_multicast(0, std::vector<std::uint16_t>{46, 47}, 64)->sender_row;
  TransferRow const before = paired;
  // The paired row's field counts 8-byte units, so 0x4C004 fails and leaves the row as it was,
  // while 0x4C008 gives field 0x9801 and keeps the control bits.
  EXPECT_EQ(patch_sender_address(paired, 0x4C000 + 4).error(), ExchangeError::Address{0x4C004});
  EXPECT_EQ(paired, before);
  ASSERT_TRUE(patch_sender_address(paired, 0x4C000 + 8));
  EXPECT_EQ(send_address_field(paired[2]), (0x4C000u + 8) / 8);
  EXPECT_EQ(send_control_bits(paired[2]), send_control_bits(before[2]));

  TransferRow plain = topology.point_to_point(0, 1, 4).value().sender_row;
  // A plain row counts 4-byte units: 0xFFFFC gives the largest field, 0x3FFFF, and 0x100000 would
  // need 0x40000.
  ASSERT_TRUE(patch_sender_address(plain, 0xFFFFC));
  EXPECT_EQ(send_address_field(plain[2]), 0x3FFFFu);
  EXPECT_EQ(patch_sender_address(plain, 0x100000).error(), ExchangeError::Address{0x100000});
  TransferRow none = {sync3, delay_word(3), ret};
  // A row without a SEND Explicit has nowhere to take an address.
  EXPECT_EQ(patch_sender_address(none, 0x4C000).error(), ExchangeError::Address{0x4C000});

  TransferRow sends = topology.point_to_point(0, 1, 100).value().sender_row;
  // Both the SEND Explicit and the SEND Offset of the 100-word row take the new control; 0 and 8
  // lie outside 1 to 7.
  ASSERT_TRUE(set_sender_control(sends, 6));
  EXPECT_EQ(send_control_bits(sends[2]), 6);
  EXPECT_EQ(send_control_bits(sends[3]), 6);
  EXPECT_EQ(set_sender_control(sends, 0).error(), rule_error(rule::send_control));
  EXPECT_EQ(set_sender_control(sends, 8).error(), rule_error(rule::send_control));
  TransferRow undirected = {sync3, send_explicit_word(4, 0, 0), ret};
  // A row whose only send has control 0 is refused and left unchanged.
  EXPECT_EQ(set_sender_control(undirected, 1).error(), rule_error(rule::sender_payload));
  EXPECT_EQ(undirected[1], send_explicit_word(4, 0, 0));
}

TEST(TransferRows, NormalizedAddressWords) {
  // Each word shows what is cleared and what stays. Address fields of SEND Explicit and SENDPICP
  // and PIC receive pointers are cleared, while counts, controls and bit 19 of a SEND are kept.
  // Format markers, XPIC sources, the first word of a SENDPICP with control 0, and a second word
  // whose value is a format marker all stay whole.
  std::vector<std::uint32_t> const words = {
      send_explicit_word(4, 0x1234, 1),
      pic_word(0x2345, 7),
      pic_word(pic_format_bit | 1, 3),          // a format marker stays
      0x70100000u | (1u << 19) | 0x2345,        // SEND with a PIC pointer
      0x70100000u | 0x345,                      // SEND with an XPIC source stays
      0xF0000000u | (3u << 21) | (0x55u << 3),  // SENDPICP with send control 0: first word stays
      (7u << 18) | 0x3456,
      0xF8000000u | (3u << 21) | (0x55u << 3) | 2,  // PIC value is a format marker: second word stays
      (7u << 18) | 1,
  };
  std::vector<std::uint32_t> const expected = {
      send_explicit_word(4, 0, 1),  pic_word(0, 7), words[2], 0x70100000u | (1u << 19), words[4], words[5], 7u << 18,
      0xF8000000u | (3u << 21) | 2, words[8],
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
}

TEST(TransferRows, SenderAddressGroups) {
  // The SENDPICP at index 1 follows the 4 words of the SEND Explicit, so it lies 16 bytes in; the
  // SEND Offset at index 3 joins no group.
  std::vector<std::uint32_t> const words = {send_explicit_word(4, 0x100, 1), 0xF0000000u | (7u << 21) | 1, 0,
                                            send_offset_word(10, 1)};
  EXPECT_EQ(sender_address_instruction_groups(words).value(), (SenderAddressGroups{{{0, 0}, {1, 16}}}));
  // A SEND with a control continues the stream; a paired SENDPICP counts 8-byte units.
  std::vector<std::uint32_t> const streams = {delay_word(3),
                                              send_explicit_word(2, 0, 5),
                                              0x70100000u | (2u << 21),
                                              0xF0000000u | 5,
                                              0,
                                              send_explicit_word(1, 0, 1),
                                              0xF0000000u,  // send control 0: no address
                                              0,
                                              0xF0000000u | 1,
                                              0};
  // The SENDPICP at 3, with paired control 5, follows 2 + 3 words, so it lies 40 bytes in at 8
  // bytes each. The SEND Explicit at 5 opens a second stream, whose SENDPICP at 8 lands at offset
  // 4, the one word of that SEND Explicit.
  EXPECT_EQ(sender_address_instruction_groups(streams).value(),
            (SenderAddressGroups{{{1, 0}, {3, 40}}, {{5, 0}, {8, 4}}}));
  // A SENDPICP before any SEND Explicit is refused under the rule named for that order.
  std::vector<std::uint32_t> const early = {0xF0000000u | 1, 0, send_explicit_word(2, 0, 1)};
  EXPECT_EQ(sender_address_instruction_groups(early).error(),
            rule_error(rule::sendpicp_precedes_initial_outgoing_send));
}

}  // namespace
}  // namespace txu_exchange
