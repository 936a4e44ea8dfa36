// Point-to-point, multicast and paired transfer rows, and the row utilities.
#include "txu_exchange/transfer_rows.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <unordered_set>

#include "txu_exchange/tile_program_schedule.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange {
namespace {

constexpr std::string_view log_target = "txu_exchange";
// Data of a point-to-point send reaches the receiver's multiplexer at this cycle.
constexpr std::int32_t point_arrival_cycle = 112;
// Start and receive cycles of a multicast must stay below this bound.
constexpr std::uint32_t multicast_cycle_limit = 4096;
// Placeholder receive pointer: byte address 0x50000 in 4-byte units.
constexpr std::uint32_t placeholder_pointer = 0x50000 / 4;
// Shortest ordinary receive: below it the teardown precedes the pointer.
constexpr std::uint32_t short_receive_words = 52;
// Least item count paired_multicast accepts; fewer items fail with a Count error.
constexpr std::uint32_t min_paired_items = 64;
constexpr std::uint32_t paired_format_marker = 0x60040000;
constexpr std::uint32_t paired_teardown_word = 0x64002640;

// Wraps a rule name as a Schedule error, used where a computed schedule or encoding breaks a rule.
std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// Appends words to a row being assembled.
class RowWriter {
 public:
  // TransferRow is a fixed-size array value-initialized to zero, so words never pushed stay zero;
  // pushing past its size trips the assert.
  void push(std::uint32_t word) {
    assert(size_ < row_.size());
    row_[size_++] = word;
  }
  const TransferRow& row() const { return row_; }

 private:
  TransferRow row_{};
  std::size_t size_ = 0;
};

// SEND Explicit of the first (up to 64) words and SEND Offset of the rest, address field 0.
void push_sends(RowWriter& row, std::uint32_t words, std::uint32_t control) {
  row.push(send_explicit_word(std::min(words, max_send_words), 0, control));
  if (words > max_send_words) row.push(send_offset_word(words - max_send_words, control));
}

// The ordinary receive controls after the source control: teardown and pointer in the order
// their cycles need, then the row's tail Delay.
void push_ordinary_receive(RowWriter& row, std::uint32_t words, std::uint32_t receiver_row, std::uint32_t pointer) {
  // Neither branch underflows: here words is at most 51, never above 2*receiver_row + 51. Example,
  // row 3: 10 words put the pointer's field at 47 + 1 = 48 and the tail Delay at 15; 100 words
  // give field 58, disconnect at 48 and Delay 57.
  if (words < short_receive_words) {
    row.push(xpic_word(xpic_disconnect, words));
    // The cycle field is masked to 7 bits before adding one, so it ranges 1..128.
    row.push(pic_word(pointer, ((2 * receiver_row + 51 - words) & 0x7Fu) + 1));
    row.push(delay_word(words + 5));
  } else {
    row.push(pic_word(pointer, ((2 * receiver_row + 51) & 0x7Fu) + 1));
    row.push(xpic_word(xpic_disconnect, std::max(words - short_receive_words, 1u)));
    row.push(delay_word(57));
  }
  row.push(return_word);
}

}  // namespace

std::expected<PointToPointRows, ExchangeError> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                        std::uint32_t words) const {
  if (words < 1 || words > max_transfer_words) return std::unexpected(ExchangeError::Count{words});
  if (sender == receiver) return std::unexpected(ExchangeError::DuplicateTile{});
  ZELVOR_TRY_ASSIGN(auto const s, physical(sender));
  ZELVOR_TRY_ASSIGN(auto const r, physical(receiver));
  std::int32_t const m = time_to_mux(s, r);
  // The sender can only wait, not start early, so a receiver reached later than
  // point_arrival_cycle cannot be scheduled; delaying by 112 - m makes every pair arrive at 112.
  // Example: m = -28 gives a Delay of 140.
  if (m > point_arrival_cycle) return fail(rule::sender_delay);
  std::uint8_t const d = direction(s, r);

  RowWriter sender_row;
  sender_row.push(phase_entry_sync_word);
  if (m != point_arrival_cycle) sender_row.push(delay_word(static_cast<std::uint32_t>(point_arrival_cycle - m)));
  push_sends(sender_row, words, d);
  // Positive only when words < m - 106, at most 5 words since m is at most 112; m = 112 with 1
  // word adds Delay 5.
  std::int64_t const tail = std::int64_t{m} - words - 106;
  if (tail > 0) sender_row.push(delay_word(static_cast<std::uint32_t>(tail)));
  sender_row.push(return_word);

  // The source control (value filled in by finalize_point_receiver) ends one cycle after arrival.
  RowWriter receiver_row;
  receiver_row.push(phase_entry_sync_word);
  // Source value 0 occupies the low 13 bits that finalize_point_receiver overwrites; patch_index 1
  // below points at this word.
  receiver_row.push(xpic_word(0, point_arrival_cycle + 1));
  push_ordinary_receive(receiver_row, words, r >> 6, 0);

  PointToPointRows rows;
  rows.sender_row = sender_row.row();
  rows.receiver.patch_index = 1;
  // Copies only the first rows.receiver.words.size() words of the six-word receiver row.
  std::copy_n(receiver_row.row().begin(), rows.receiver.words.size(), rows.receiver.words.begin());
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "assembled point-to-point exchange", {"sender_logical", sender},
               {"receiver_logical", receiver}, {"count", words});
  return rows;
}

std::expected<TransferRows, ExchangeError> Topology::multicast(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t words, std::uint32_t start_cycle) const {
  if (words < 1 || words > max_transfer_words) return std::unexpected(ExchangeError::Count{words});
  ZELVOR_TRY_ASSIGN(auto const s, physical(sender));
  std::unordered_set<std::uint16_t> seen;
  seen.reserve(receivers.size());
  std::vector<std::int32_t> arrivals;
  arrivals.reserve(receivers.size());
  for (std::uint16_t const receiver : receivers) {
    // Out-of-range, sender-equal or repeated receivers fail before their arrival is stored, so
    // arrivals lines up index by index with receivers.
    if (receiver >= tile_count() || receiver == sender || !seen.insert(receiver).second) {
      return std::unexpected(ExchangeError::ReceiverSet{});
    }
    arrivals.push_back(time_to_mux(s, data_->physical[receiver]));
  }
  // An empty set skips the loop and is caught only here.
  if (receivers.empty()) return std::unexpected(ExchangeError::ReceiverSet{});

  // Lead shifts the send so the earliest arrival lands at cycle 0 or later. Example: arrivals -28
  // and 19 with start_cycle 0 give first 28 and receive cycles 0 and 47.
  std::int64_t const lead = std::max<std::int64_t>(0, -std::int64_t{*std::ranges::min_element(arrivals)});
  std::int64_t const first = lead + start_cycle;
  if (first >= multicast_cycle_limit) return fail(rule::multicast_start_cycle);
  // A single receiver gets its own direction; more receivers get 3, the OR of directions 1 and 2.
  std::uint8_t const control = receivers.size() == 1 ? direction(s, data_->physical[receivers[0]]) : 3;

  RowWriter sender_row;
  sender_row.push(phase_entry_sync_word);
  if (first > 0) sender_row.push(delay_word(static_cast<std::uint32_t>(first)));
  push_sends(sender_row, words, control);
  // Every sender row lasts at least 6 cycles.
  if (first + words < 6) sender_row.push(delay_word(static_cast<std::uint32_t>(6 - first - words)));
  sender_row.push(return_word);

  TransferRows rows;
  rows.sender_row = sender_row.row();
  rows.receiver_rows.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    // Never negative, since first is at least minus the smallest arrival, so the cast below is
    // exact.
    std::int64_t const receive = arrivals[i] + first;
    if (receive >= multicast_cycle_limit) return fail(rule::multicast_receive_cycle);
    std::uint16_t const r = data_->physical[receivers[i]];
    RowWriter row;
    row.push(phase_entry_sync_word);
    // The source control carries the sender's low 13 bits and ends one cycle after the receive
    // cycle.
    row.push(xpic_word(s & 0x1FFFu, static_cast<std::uint32_t>(receive) + 1));
    push_ordinary_receive(row, words, (r >> 6) & 0x3Fu, placeholder_pointer);
    rows.receiver_rows.push_back(row.row());
  }
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "assembled multicast exchange", {"sender_logical", sender},
               {"receiver_logical", zelvor::debug_string(receivers)}, {"count", words},
               {"schedule_offset", start_cycle});
  return rows;
}

std::expected<TransferRows, ExchangeError> Topology::paired_multicast(std::uint16_t sender,
                                                                      std::span<const std::uint16_t> receivers,
                                                                      std::uint32_t items) const {
  if (items < min_paired_items || items > max_transfer_words) {
    return std::unexpected(ExchangeError::Count{items});
  }
  // An empty or odd-sized set cannot consist of whole pairs.
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::ReceiverSet{});
  std::unordered_set<std::uint16_t> const listed(receivers.begin(), receivers.end());
  if (listed.size() != receivers.size() || listed.contains(sender)) {
    return std::unexpected(ExchangeError::ReceiverSet{});
  }
  // The sender needs a partner in this topology, and that partner may not be a receiver.
  auto const sender_partner = paired_logical(sender);
  if (!sender_partner) return std::unexpected(ExchangeError::Tile{sender});
  if (listed.contains(*sender_partner)) return std::unexpected(ExchangeError::ReceiverSet{});
  // Every receiver's partner must be listed too, so the receivers form complete physical pairs.
  for (std::uint16_t const receiver : receivers) {
    auto const partner = paired_logical(receiver);
    if (!partner || !listed.contains(*partner)) return std::unexpected(ExchangeError::ReceiverSet{});
  }

  // multicast validates again, builds the sender row and enforces its cycle bounds; its receiver
  // rows are replaced below.
  ZELVOR_TRY_ASSIGN(auto rows, multicast(sender, receivers, items, 0));
  std::uint16_t const s = data_->physical[sender];
  // Bit 4 marks the paired send, which patch_sender_address reads as 8-byte address units; a
  // single pair keeps its direction, more pairs get 7.
  std::uint8_t const control = receivers.size() == 2 ? direction(s, data_->physical[receivers[0]]) | 4 : 7;
  ZELVOR_TRY(set_sender_control(rows.sender_row, control));

  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (std::uint16_t const receiver : receivers) {
    std::uint16_t const r = data_->physical[receiver];
    // For each pair the later arrival counts; earliest is the smallest of those over all
    // receivers.
    earliest = std::min(earliest, std::max(time_to_mux(s, r), time_to_mux(s, pair_partner_id(r))));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    ZELVOR_TRY_ASSIGN(auto row, paired_receiver_row(sender, receivers[i], items, earliest));
    rows.receiver_rows[i] = row;
  }
  return rows;
}

std::expected<TransferRow, ExchangeError> Topology::paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                                        std::uint32_t items,
                                                                        std::int32_t earliest_paired_arrival) const {
  ZELVOR_TRY_ASSIGN(auto const s, physical(sender));
  ZELVOR_TRY_ASSIGN(auto const r, physical(receiver));
  std::int32_t const own = time_to_mux(s, r);
  std::int32_t const partner = time_to_mux(s, pair_partner_id(r));
  // Shifting by 1 - earliest puts the earliest pair's later arrival at cycle 1. Example: own -28,
  // partner -27 and earliest -27 give source 1. When earliest comes from paired_multicast, source
  // is at least 1.
  std::int64_t const source =
      std::int64_t{std::max(own, partner)} + std::max<std::int64_t>(0, 1 - std::int64_t{earliest_paired_arrival});
  if (source < 0) return fail(rule::paired_source_timing);

  // Cycles in 64 bits; anything that does not fit 32 bits is rejected below.
  struct Event {
    std::int64_t cycle;
    std::uint32_t word;
    std::uint8_t kind;
  };
  std::vector<Event> events;
  // Only the early tile of the pair emits the source and teardown controls; the late tile has just
  // the three format and pointer events.
  if (own < partner) {
    // The early tile of the pair connects and disconnects the multiplexer for both.
    events.push_back({source, 0x64002000u | ((s ^ (r & 2u)) & 0x1FFFu), receive_kind::paired_source});
    events.push_back({source + items, paired_teardown_word, receive_kind::paired_teardown});
  }
  // Example, row 3, source 1, 64 items, early tile: source at 1, format 58, pointer 60, teardown
  // 65, closing format 122.
  std::int64_t const format = source + 2 * std::int64_t{r >> 6} + 51;
  events.push_back({format, paired_format_marker | direction(s, r), receive_kind::paired_format});
  events.push_back({format + 2, 0x60000000u, receive_kind::paired_pointer});
  events.push_back({format + items, paired_format_marker, receive_kind::paired_format});
  // Any equal cycles are rejected next, for instance 2 items putting the closing format on the
  // pointer's cycle.
  std::ranges::stable_sort(events, {}, &Event::cycle);
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].cycle == events[i - 1].cycle) return fail(rule::paired_receive_coincident_controls);
  }
  // Keeps the horizon, the last cycle plus 7, within 32 bits; every cycle is non-negative because
  // source is, so the casts below are exact.
  if (events.back().cycle >= 0xFFFFFFF9) return fail(rule::paired_receive_horizon_overflow);

  std::vector<ReceiveEvent> timed;
  timed.reserve(events.size());
  for (const Event& e : events) timed.push_back({static_cast<std::uint32_t>(e.cycle), e.word, e.kind});
  ZELVOR_TRY(check_simultaneous_receive_events(timed));

  std::vector<std::uint32_t> words = {phase_entry_sync_word};
  std::uint32_t cursor = 0;
  std::uint32_t const horizon = timed.back().cycle + 7;
  ZELVOR_TRY(append_receive_events(words, cursor, timed, horizon, false));
  words.push_back(return_word);
  TransferRow row{};
  // Words beyond those copied stay zero.
  if (words.size() > row.size()) return fail(rule::paired_receive_row_capacity);
  std::ranges::copy(words, row.begin());
  return row;
}

std::expected<TransferRow, ExchangeError> finalize_point_receiver(const PointReceiverRow& receiver,
                                                                  std::uint16_t value) {
  // value must fit the 13-bit field it replaces.
  if (receiver.patch_index >= receiver.words.size() || value >= 8192) return fail(rule::point_receiver_patch_index);
  TransferRow row{};
  std::ranges::copy(receiver.words, row.begin());
  // Only the low 13 bits change; the rest of the control word is kept.
  row[receiver.patch_index] = (row[receiver.patch_index] & ~0x1FFFu) | value;
  return row;
}

std::expected<void, ExchangeError> patch_sender_address(TransferRow& row, std::uint32_t source_address) {
  // Only the first SEND Explicit takes the address; a row without one reports the address as not
  // encodable.
  auto const send = std::ranges::find_if(row, is_send_explicit);
  if (send == row.end()) return std::unexpected(ExchangeError::Address{source_address});
  // Control bit 4, set by paired sends, selects 8-byte units. Example: control 7 and address 0x100
  // store 32 in bits 3..20.
  std::uint32_t const unit = (*send & 4u) != 0 ? 8 : 4;
  if (source_address % unit != 0 || source_address / unit > max_address_field) {
    return std::unexpected(ExchangeError::Address{source_address});
  }
  *send = (*send & 0xFFE00007u) | ((source_address / unit) << 3);
  return {};
}

std::expected<void, ExchangeError> set_sender_control(TransferRow& row, std::uint8_t send_control) {
  if (send_control < 1 || send_control > 7) return fail(rule::send_control);
  auto const directed = [](std::uint32_t w) {
    // Sends whose low two bits are zero are left alone, and a row with no such directed send is
    // rejected.
    return (is_send_explicit(w) || is_send_offset(w) || is_send_pic_pair(w)) && (w & 3u) != 0;
  };
  if (std::ranges::none_of(row, directed)) return fail(rule::sender_payload);
  for (std::uint32_t& w : row) {
    // Only the low three control bits are replaced.
    if (directed(w)) w = (w & ~7u) | send_control;
  }
  return {};
}

// Zeroes address and receive-pointer fields while keeping opcodes and controls, so streams
// differing only in those fields compare equal.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t const w = out[i];
    if (is_send_explicit(w)) {
      // Clears address bits 3..20 and bit 31, keeping the control and the rest of the opcode.
      out[i] = w & 0x7FE00007u;
    } else if ((w & 0xFC040000u) == 0x60000000u || (w & 0xF81C0000u) == 0x70180000u) {
      out[i] = w & 0xFFFC0000u;  // a receive pointer, alone or carried by a send
    } else if (is_send_pic_pair(w)) {
      if (send_control_bits(w) != 0) out[i] = w & 0xFFE00007u;
      // A SENDPICP takes two words: the second is always skipped, and when bit 27 is clear its low
      // 18 bits are cleared too.
      if ((w & 0x08000000u) == 0 && i + 1 < out.size()) out[i + 1] &= 0xFFFC0000u;
      ++i;
    }
    ++i;
  }
  return out;
}

std::expected<SenderAddressGroups, ExchangeError> sender_address_instruction_groups(
    std::span<const std::uint32_t> words) {
  // Each group starts at a SEND Explicit with byte offset 0, then lists each later directed
  // SENDPICP with the byte offset it sends from.
  SenderAddressGroups groups;
  std::uint32_t offset = 0;  // words of the current stream so far
  bool in_group = false;
  std::size_t i = 0;
  while (i < words.size()) {
    std::uint32_t const w = words[i];
    if (is_send_explicit(w)) {
      groups.push_back({{i, 0}});
      // The word count restarts at each explicit send.
      offset = short_send_words(w);
      in_group = true;
    } else if (is_send_pic_pair(w) && send_control_bits(w) != 0) {
      if (!in_group) return fail(rule::sendpicp_precedes_initial_outgoing_send);
      if (groups.empty()) return fail(rule::sendpicp_outgoing_group);
      // Byte offset is the words counted so far times this SENDPICP's unit. Example: an explicit
      // send of 10 words and an offset send of 6 put a unit-8 SENDPICP at byte 128.
      std::uint64_t const unit = (w & 4u) != 0 ? 8 : 4;
      std::uint64_t const bytes = std::uint64_t{offset} * unit;
      if (bytes > 0xFFFFFFFFu) return fail(rule::sender_byte_offset_overflow);
      groups.back().emplace_back(i, static_cast<std::uint32_t>(bytes));
      if (__builtin_add_overflow(offset, short_send_words(w), &offset)) return fail(rule::sender_word_offset_overflow);
    } else if (in_group && (is_send_offset(w) || is_send_control(w))) {
      std::uint32_t const n = is_send_offset(w) ? offset_send_words(w) : short_send_words(w);
      if (__builtin_add_overflow(offset, n, &offset)) return fail(rule::sender_word_offset_overflow);
    }
    // Steps by whole instructions so the second word of a multi-word instruction is never read as
    // an opcode.
    i += instruction_words(w);
  }
  return groups;
}

}  // namespace txu_exchange
