// Tile program schedule: placing sender rows and receive windows, and encoding the schedule.
#include "txu_exchange/tile_program_schedule.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

#include "txu_exchange/words.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange {
namespace {

std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// Sets the cycles of a timed word so that it occupies exactly `cycles`.
std::expected<std::uint32_t, ExchangeError> retime_word(std::uint32_t word, std::uint32_t cycles) {
  // The cycle field of a timed word holds the count minus one, so five cycles store 4 and zero
  // cycles cannot be expressed. Send words are refused, and any other form fails with
  // first_scheduled_event_is_not_a_delay.
  if (cycles == 0) return fail(rule::zero_event_advance);
  switch (classify_word(word)) {
    case WordForm::Delay:
      if (cycles > max_delay_cycles) return fail(rule::delay_advance_overflow);
      return (word & 0xFFF80000u) | (cycles - 1);
    case WordForm::PicControl:
      if (cycles > max_pic_cycles) return fail(rule::pic_delay_advance_overflow);
      return (word & 0x6007FFFFu) | ((cycles - 1) << 19);
    case WordForm::XpicControl:
      if (cycles > max_xpic_cycles) return fail(rule::xpic_delay_advance_overflow);
      return (word & 0x64003FFFu) | ((cycles - 1) << 14);
    case WordForm::SendPicPair:
    case WordForm::SendControl:
    case WordForm::SendExplicit:
    case WordForm::SendOffset:
      return fail(rule::scheduled_offset_truncates_a_send);
    default:
      return fail(rule::first_scheduled_event_is_not_a_delay);
  }
}

// Delay words of at most max_delay_cycles each from the cursor up to `target`.
std::expected<void, ExchangeError> delay_until(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                               std::uint32_t target) {
  // A target equal to the cursor emits nothing. With limit M, a gap of 2M+3 becomes three words of
  // M, M and 3 cycles, and the cursor ends on the target.
  if (target < cursor) return fail(rule::plan_delay_order);
  while (cursor < target) {
    std::uint32_t const cycles = std::min(target - cursor, max_delay_cycles);
    ZELVOR_TRY_ASSIGN(auto const word, retime_word(delay_word(1), cycles));
    words.push_back(word);
    cursor += cycles;
  }
  return {};
}

// The PIC and XPIC control words of two events issued together by one SENDPICP.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ExchangeError> sendpicp_controls(const ReceiveEvent& a,
                                                                                        const ReceiveEvent& b) {
  // Kinds ordered at or after paired_pointer count as PIC controls. Exactly one event of each sort
  // is required, and the pair is returned as (PIC, XPIC) in whichever order they came.
  auto const is_pic_kind = [](const ReceiveEvent& e) { return e.kind >= receive_kind::paired_pointer; };
  if (!is_pic_kind(a) && !is_pic_kind(b)) return fail(rule::sendpicp_pic_control);
  if (is_pic_kind(a) && is_pic_kind(b)) return fail(rule::sendpicp_xpic_control);
  if (a.cycle != b.cycle) return fail(rule::sendpicp_event_time);
  return is_pic_kind(a) ? std::pair{a.word, b.word} : std::pair{b.word, a.word};
}

constexpr std::uint32_t sendpicp_first_word(std::uint32_t pic, std::uint32_t words, std::uint32_t address_field,
                                            std::uint32_t control) {
  // The word count is stored minus one, so it must be at least 1.
  return 0xF0000000u | (((pic >> 18) & 1u) << 27) | ((words - 1) << 21) | (address_field << 3) | control;
}

constexpr std::uint32_t sendpicp_second_word(std::uint32_t pic, std::uint32_t xpic) {
  return (xpic << 18) | (pic & 0x3FFFFu);
}

// SEND with one incoming control.
constexpr std::uint32_t send_control_word(std::uint32_t words, std::uint32_t control) {
  // The word count is stored minus one; the control's bits are packed one way for a PIC control
  // and another way for an XPIC control.
  std::uint32_t out = 0x70100000u | ((words - 1) << 21);
  if (is_pic_control(control)) {
    out |= (1u << 19) | (((control >> 18) & 1u) << 18) | (control & 0x3FFFFu);
  } else {
    out |= (((control >> 13) & 1u) << 18) | (control & 0x1FFFu);
  }
  return out;
}

// The end of the run of equal-cycle events starting at `begin`.
std::size_t run_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // events must be sorted by cycle and begin must index an event; the result is one past the last
  // event sharing begin's cycle.
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycle == events[begin].cycle) ++end;
  return end;
}

struct RowPayload {
  std::uint32_t words = 0;          // payload of the row in words (one per cycle)
  std::uint32_t address_field = 0;  // of its SEND Explicit
  std::uint32_t control = 0;        // send control of its SEND Explicit
};

// Exactly one SEND Explicit must appear; every SEND Offset word, wherever it sits, adds to the
// total, and the sum is checked against 32 bits after each word.
std::expected<RowPayload, ExchangeError> row_payload(const TransferRow& row) {
  RowPayload payload;
  bool found = false;
  std::uint64_t total = 0;
  for (std::uint32_t const w : row) {
    if (is_send_explicit(w)) {
      if (found) return fail(rule::multiple_initial_sends);
      found = true;
      payload.address_field = send_address_field(w);
      payload.control = send_control_bits(w);
      total += short_send_words(w);
    } else if (is_send_offset(w)) {
      total += offset_send_words(w);
    }
    if (total > 0xFFFFFFFFu) return fail(rule::sender_payload_overflow);
  }
  if (!found) return fail(rule::sender_payload);
  payload.words = static_cast<std::uint32_t>(total);
  return payload;
}

// Encodes one sender row whose send starts at the cursor, with the receive events that fall
// inside it packed into its send instructions.
class SendEncoder {
 public:
  // Writes straight into the caller's words and cursor. The cursor must sit at row.start, as
  // append_sender_row ensures; each sent word takes one cycle, so cursor and sent_ advance
  // together.
  SendEncoder(std::vector<std::uint32_t>& words, std::uint32_t& cursor, const ScheduledSenderRow& row,
              const RowPayload& payload)
      : words_(words), cursor_(cursor), row_(row), payload_(payload) {}

  // Each run of same-cycle events is carried by a send issued one cycle before that cycle. Payload
  // left after the last run goes out as the initial SEND Explicit if none was emitted, then as
  // offsets, and the cursor must end on row.end.
  std::expected<void, ExchangeError> encode(std::span<const ReceiveEvent> inside) {
    std::size_t i = 0;
    while (i < inside.size()) {
      std::size_t const j = run_end(inside, i);
      std::span<const ReceiveEvent> const run = inside.subspan(i, j - i);
      std::optional<std::span<const ReceiveEvent>> next_run;
      if (j < inside.size()) next_run = inside.subspan(j, run_end(inside, j) - j);
      ZELVOR_TRY(encode_run(run, next_run));
      i = j;
    }
    if (!initial_emitted_) {
      if (payload_.words == 0) return fail(rule::initial_send_size);
      emit_explicit(std::min(payload_.words, max_send_words));
    }
    emit_offsets(payload_.words - sent_);
    if (cursor_ != row_.end) return fail(rule::sender_payload_horizon);
    return {};
  }

 private:
  struct Piece {
    bool initial = false;
    std::uint32_t words = 0;
  };

  std::expected<void, ExchangeError> encode_run(std::span<const ReceiveEvent> run,
                                                std::optional<std::span<const ReceiveEvent>> next_run) {
    // Two events at one cycle become a SENDPICP; one becomes a send with a single control.
    std::uint32_t const cycle = run.front().cycle;
    bool const pair = run.size() == 2;
    if (cycle == 0) return fail(rule::send_control_at_phase_entry);
    // The carrying send starts the cycle before the event, and that cycle may not precede what is
    // already encoded.
    if (cycle - 1 < cursor_) return fail(rule::send_control_order);
    std::uint32_t const gap = cycle - 1 - cursor_;
    // At least one payload word must remain after the gap to carry the control.
    if (gap >= payload_.words - sent_) return fail(rule::send_control_beyond_payload);
    // The first word of a row must be its plain SEND Explicit, so a control right at the send's
    // start has nothing to ride on.
    if (gap == 0 && !initial_emitted_) return fail(rule::unencodable_initial_send_control);

    // The gap before the control is filled with plain sends: the SEND Explicit first when still
    // due, up to max_send_words, then offsets.
    if (gap > 0) {
      thread_local std::vector<Piece> pieces;  // scratch reused by every run
      pieces.clear();
      std::uint32_t left = gap;
      if (!initial_emitted_) {
        std::uint32_t const first = std::min(left, max_send_words);
        pieces.push_back(Piece{true, first});
        left -= first;
      }
      while (left > 0) {
        std::uint32_t const n = std::min(left, max_send_offset_words);
        pieces.push_back(Piece{false, n});
        left -= n;
      }
      if (pair && (words_.size() + pieces.size()) % 2 == 1) {
        // One more word puts the SENDPICP on an even index: split the last piece that can be.
        auto const splittable =
            std::ranges::find_if(pieces.rbegin(), pieces.rend(), [](const Piece& p) { return p.words >= 2; });
        // Splitting turns one piece into a one-word piece plus the rest. With 4 words written and
        // a single 10-word initial piece it gives explicit 1 and offset 9, so the SENDPICP lands
        // at index 6. It fails when every piece is one word long.
        if (splittable == pieces.rend()) return fail(rule::sendpicp_instruction_alignment);
        // base() of a reverse iterator points one past its element, hence the prev.
        auto const at = std::prev(splittable.base());
        Piece const rest{false, at->words - 1};
        at->words = 1;
        pieces.insert(std::next(at), rest);
      }
      for (const Piece& piece : pieces) {
        if (piece.initial) {
          emit_explicit(piece.words);
        } else {
          emit_offset(piece.words);
        }
      }
    } else if (pair && words_.size() % 2 == 1) {
      return fail(rule::sendpicp_instruction_alignment);
    }

    // The carrying send lasts until the next run's issue cycle or the row's end, capped by the
    // payload left and max_send_words.
    std::uint32_t const next = next_run ? next_run->front().cycle - 1 : row_.end;
    if (next < cursor_) return fail(rule::send_control_order);
    std::uint32_t length = std::min({next - cursor_, payload_.words - sent_, max_send_words});
    // run.size() is also the count of words this run writes. When the next run is a SENDPICP and
    // the index would end up odd, one cycle is left over; that gap becomes one more plain send,
    // restoring even alignment.
    if (next_run && next_run->size() == 2 && length > 1 && (words_.size() + run.size()) % 2 == 1) --length;
    if (length == 0) return fail(rule::empty_receive_control_continuation);

    if (!pair) {
      std::uint32_t const control = run.front().word;
      if (!is_pic_control(control) && !is_xpic_control(control)) return fail(rule::receive_timed_event);
      words_.push_back(send_control_word(length, control));
    } else {
      std::uint32_t field = 0;
      // The SENDPICP's source field continues from the words already sent, so its data follows
      // theirs.
      if (__builtin_add_overflow(payload_.address_field, sent_, &field)) return fail(rule::sendpicp_source_overflow);
      if (field > max_address_field) return fail(rule::sendpicp_operand);
      ZELVOR_TRY_ASSIGN(auto const controls, sendpicp_controls(run[0], run[1]));
      auto const [pic, xpic] = controls;
      words_.push_back(sendpicp_first_word(pic, length, field, payload_.control));
      words_.push_back(sendpicp_second_word(pic, xpic));
    }
    advance(length);
    return {};
  }

  void emit_explicit(std::uint32_t count) {
    words_.push_back(send_explicit_word(count, payload_.address_field, payload_.control));
    initial_emitted_ = true;
    advance(count);
  }

  void emit_offset(std::uint32_t count) {
    words_.push_back(send_offset_word(count, payload_.control));
    advance(count);
  }

  void emit_offsets(std::uint32_t count) {
    while (count > 0) {
      std::uint32_t const n = std::min(count, max_send_offset_words);
      emit_offset(n);
      count -= n;
    }
  }

  // One word is sent per cycle, so the cursor and the sent count move by the same amount.
  void advance(std::uint32_t count) {
    cursor_ += count;
    sent_ += count;
  }

  std::vector<std::uint32_t>& words_;
  std::uint32_t& cursor_;
  const ScheduledSenderRow& row_;
  const RowPayload& payload_;
  std::uint32_t sent_ = 0;
  bool initial_emitted_ = false;
};

}  // namespace

// Pads with delays after the runs so the cursor ends exactly at horizon.
std::expected<void, ExchangeError> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                         std::span<const ReceiveEvent> events, std::uint32_t horizon,
                                                         bool align_sendpicp) {
  ZELVOR_TRY(append_receive_runs(words, cursor, events, horizon, align_sendpicp));
  return delay_until(words, cursor, horizon);
}

// A single event becomes a retimed PIC or XPIC control, and a pair becomes a data-free SENDPICP.
// last_next bounds the final SENDPICP, and the cursor is left at the last event or SENDPICP end
// without padding.
std::expected<void, ExchangeError> append_receive_runs(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                       std::span<const ReceiveEvent> events, std::uint32_t last_next,
                                                       bool align_sendpicp) {
  std::size_t i = 0;
  while (i < events.size()) {
    std::size_t const j = run_end(events, i);
    std::uint32_t const cycle = events[i].cycle;
    if (j - i == 1) {
      if (cycle < cursor) return fail(rule::receive_event_order);
      // A control occupies at least one cycle, so it cannot land on the cursor.
      if (cycle == cursor) return fail(rule::receive_control_issue_interval);
      std::uint32_t const word = events[i].word;
      std::uint32_t maximum = 0;
      if (is_pic_control(word)) {
        maximum = max_pic_cycles;
      } else if (is_xpic_control(word)) {
        maximum = max_xpic_cycles;
      } else {
        return fail(rule::receive_timed_event);
      }
      // A control's own cycle field is capped, so delays cover the excess first; with cap M,
      // cursor 0 and cycle M+10 this gives a 10-cycle delay and then an M-cycle control.
      if (cycle - cursor > maximum) {
        ZELVOR_TRY(delay_until(words, cursor, cycle - maximum));
      }
      ZELVOR_TRY_ASSIGN(auto const control, retime_word(word, cycle - cursor));
      words.push_back(control);
      cursor = cycle;
    } else if (j - i == 2) {
      // A SENDPICP without outgoing data issues both controls; they take effect one cycle after
      // it starts.
      if (cycle == 0) return fail(rule::receive_control_at_phase_entry);
      std::uint32_t const issue = cycle - 1;
      if (issue < cursor) return fail(rule::plan_delay_order);
      std::uint32_t const gap = issue - cursor;
      if (align_sendpicp) {
        // Rounded up in 64 bits: a gap near the top of the cycle range must not wrap.
        auto count = static_cast<std::uint32_t>((std::uint64_t{gap} + max_delay_cycles - 1) / max_delay_cycles);
        if ((words.size() + count) % 2 == 1) ++count;
        if (gap < count) return fail(rule::sendpicp_instruction_alignment);
        for (std::uint32_t k = 0; k < count; ++k) {
          std::uint32_t const later = count - 1 - k;  // Delays still to come, one cycle each at least
          // Leaves one cycle for each later delay, so every delay is at least one cycle long.
          std::uint32_t const cycles = std::min(max_delay_cycles, issue - cursor - later);
          ZELVOR_TRY_ASSIGN(auto const word, retime_word(delay_word(1), cycles));
          words.push_back(word);
          cursor += cycles;
        }
      } else if (auto delayed = delay_until(words, cursor, issue); !delayed) {
        return delayed;
      }
      std::uint32_t next = last_next;
      // The next run is issued a cycle before its events; the SENDPICP lasts until then, capped at
      // max_send_words, and any cycles left are filled by delays from that run.
      if (j < events.size()) next = events[j].cycle == 0 ? 0 : events[j].cycle - 1;
      if (next < issue) return fail(rule::receive_control_order);
      if (next == issue) return fail(rule::empty_sendpicp_interval);
      std::uint32_t const length = std::min(next - issue, max_send_words);
      ZELVOR_TRY_ASSIGN(auto const controls, sendpicp_controls(events[i], events[i + 1]));
      auto const [pic, xpic] = controls;
      words.push_back(sendpicp_first_word(pic, length, 0, 0));
      words.push_back(sendpicp_second_word(pic, xpic));
      cursor = issue + length;
    } else {
      // Three or more controls at one cycle cannot be issued together.
      return fail(rule::incompatible_simultaneous_receive_controls);
    }
    i = j;
  }
  return {};
}

// Placed sends may not overlap as half-open intervals. horizon grows to the row's full end, while
// the stored interval keeps only the send's start and end.
std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(const TransferRow& row, std::uint32_t offset) {
  ZELVOR_TRY_ASSIGN(auto const timing, sender_row_timing(row, offset));
  for (const ScheduledSenderRow& placed : sender_rows) {
    if (timing.send_start < placed.end && placed.start < timing.send_end) {
      return fail(rule::overlapping_outgoing_messages);
    }
  }
  // A control at the first or second cycle of a send cannot be encoded inside it.
  std::uint32_t const second = timing.send_start == 0xFFFFFFFFu ? timing.send_start : timing.send_start + 1;
  if (std::ranges::any_of(events,
                          [&](const ReceiveEvent& e) { return e.cycle == timing.send_start || e.cycle == second; })) {
    return fail(rule::unencodable_initial_send_control);
  }
  horizon = std::max(horizon, timing.end);
  sender_rows.push_back(ScheduledSenderRow{row, timing.send_start, timing.send_end});
  return {};
}

std::expected<ReceiverAppendPlan, ExchangeError> TileProgramSchedule::plan_receiver_at(const TransferRow& row,
                                                                                       std::uint32_t offset,
                                                                                       std::uint32_t payload) const {
  // Timing is taken relative to the row; plan_receiver shifts it by offset when building the
  // window.
  ZELVOR_TRY_ASSIGN(auto const timing, receive_row_timing(row, 0));
  return plan_receiver(timing, offset, payload);
}

std::expected<ReceiverAppendPlan, ExchangeError> TileProgramSchedule::plan_receiver(const ReceiveRowTiming& timing,
                                                                                    std::uint32_t offset,
                                                                                    std::uint32_t payload) const {
  ZELVOR_TRY_ASSIGN(auto window, scheduled_receive_window(timing, offset, payload, open_stream));
  return plan_receiver_window(timing, std::move(window), offset, payload);
}

std::expected<ReceiverAppendPlan, ExchangeError> TileProgramSchedule::plan_receiver_window(
    const ReceiveRowTiming& timing, ScheduledReceiverWindow window, std::uint32_t offset, std::uint32_t payload) const {
  std::optional<std::uint32_t> next_address;
  if (timing.pointer_address) {
    // The next address is computed in 64 bits, at 4 bytes per word or 8 when paired: pointer
    // 0x90000 with 100 unpaired words gives 0x90190.
    std::uint64_t const next =
        std::uint64_t{*timing.pointer_address} + std::uint64_t{payload} * (timing.paired ? 8 : 4);
    if (next > 0xFFFFFFFFu) return fail(rule::receive_address_overflow);
    next_address = static_cast<std::uint32_t>(next);
  }

  ReceiverAppendPlan plan;
  if (open_stream) {
    const OpenReceiveStream& previous = *open_stream;
    if (window.stream_start < previous.stream_end || window.pointer_cycle < previous.payload_end) {
      return fail(rule::overlapping_receive_streams);
    }
    // Back-to-back receives keep the multiplexer connected and a paired format open.
    if (window.continues_format && previous.format_end) plan.dropped_format_end = previous.format_end;
    // A teardown is dropped only when the new stream starts exactly at the old stream's end and
    // both streams are unpaired, or both are paired and the format continues.
    if (window.stream_start == previous.stream_end) {
      if (!timing.paired && !previous.paired) plan.dropped_teardown_kind = receive_kind::teardown;
      if (timing.paired && previous.paired && window.continues_format) {
        plan.dropped_teardown_kind = receive_kind::paired_teardown;
      }
      plan.dropped_teardown_cycle = previous.stream_end;
    }
  }

  OpenReceiveStream& stream = plan.stream;
  if (timing.format_start) {
    auto const marker = std::ranges::find_if(timing.events, [&](const ReceiveEvent& e) {
      return e.kind == receive_kind::paired_format && e.cycle == *timing.format_start;
    });
    // The format value is taken from the paired_format event at format_start; without one it keeps
    // its default.
    if (marker != timing.events.end()) stream.format_value = marker->word & 0x3FFFFu;
  }
  if (timing.format_end) stream.format_end = offset + *timing.format_end;  // checked by the window
  stream.next_address = next_address;
  stream.stream_end = window.stream_end;
  stream.payload_end = window.payload_end;
  stream.paired = timing.paired;
  plan.window = std::move(window);
  return plan;
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(const TransferRow& row,
                                                                                              std::uint32_t offset,
                                                                                              std::uint32_t payload,
                                                                                              ScheduleUndo* undo) {
  ZELVOR_TRY_ASSIGN(auto plan, plan_receiver_at(row, offset, payload));
  return apply_receiver_plan(std::move(plan), undo);
}

// removals selects the scan: nullopt removes every matching event, a count stops after that many
// found from the end, and zero removes nothing. Window events are then appended, horizon raised
// and open_stream replaced.
ScheduledReceiverWindow TileProgramSchedule::apply_receiver_plan(ReceiverAppendPlan plan, ScheduleUndo* undo,
                                                                 std::optional<std::size_t> removals) {
  if ((plan.dropped_format_end || plan.dropped_teardown_kind) && removals != 0) {
    if (removals) {
      // The removed events are found from the end, where the receive appended last left its own.
      std::size_t const first_record = undo ? undo->removed_events.size() : 0;
      std::size_t left = *removals;
      for (std::size_t i = events.size(); i-- > 0 && left > 0;) {
        if (!plan.removes(events[i])) continue;
        if (undo) undo->removed_events.emplace_back(i, events[i]);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        --left;
      }
      assert(left == 0 && "the schedule holds every event the plan removes");
      if (undo) {
        // The backward scan records positions in descending order, and erasing higher positions
        // never shifts lower ones. Reversed into ascending order, they let undo reinsert each
        // event at its original index.
        std::reverse(undo->removed_events.begin() + static_cast<std::ptrdiff_t>(first_record),
                     undo->removed_events.end());
      }
    } else {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (plan.removes(events[i])) {
          if (undo) undo->removed_events.emplace_back(i, events[i]);
        } else {
          events[kept++] = events[i];
        }
      }
      events.resize(kept);
    }
  }
  events.insert(events.end(), plan.window.events.begin(), plan.window.events.end());
  horizon = std::max(horizon, plan.window.end);
  open_stream = plan.stream;
  return std::move(plan.window);
}

// Sender rows and events are only appended after this point, so stored sizes are enough to
// truncate back.
ScheduleUndo TileProgramSchedule::undo_point() const {
  ScheduleUndo undo;
  undo.sender_rows = sender_rows.size();
  undo.events = events.size();
  undo.open_stream = open_stream;
  undo.hold_until = hold_until;
  undo.horizon = horizon;
  return undo;
}

void TileProgramSchedule::undo(const ScheduleUndo& undo) {
  sender_rows.resize(undo.sender_rows);
  // Dropping the appended tail first leaves the count that existed after the removals; reinserting
  // the removed events at their recorded positions, in ascending order, then restores the earlier
  // order.
  events.resize(undo.events - undo.removed_events.size());
  for (const auto& [position, event] : undo.removed_events) {
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(position), event);
  }
  open_stream = undo.open_stream;
  hold_until = undo.hold_until;
  horizon = undo.horizon;
}

std::expected<void, ExchangeError> append_sender_row(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                     const ScheduledSenderRow& row,
                                                     std::span<const ReceiveEvent> inside) {
  // Delays bring the cursor to the row's start, where SendEncoder requires it.
  ZELVOR_TRY(delay_until(words, cursor, row.start));
  ZELVOR_TRY_ASSIGN(auto const payload, row_payload(row.words));
  return SendEncoder(words, cursor, row, payload).encode(inside);
}

// Works on sorted copies and leaves the schedule unchanged. Events before each row's start are
// emitted as controls and delays, with SENDPICPs kept on even indices. Events up to the row's end
// ride inside its sends, the rest are padded to horizon, and a Return word closes the program.
std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
  std::vector<ScheduledSenderRow> rows = sender_rows;
  std::ranges::stable_sort(rows, {}, &ScheduledSenderRow::start);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].start < rows[i - 1].end) return fail(rule::overlapping_outgoing_messages);
  }
  std::vector<ReceiveEvent> sorted = events;
  sort_receive_events(sorted);
  ZELVOR_TRY(check_simultaneous_receive_events(sorted));

  std::vector<std::uint32_t> words;
  std::uint32_t cursor = 0;
  std::span<const ReceiveEvent> pending = sorted;
  for (const ScheduledSenderRow& row : rows) {
    // lower_bound keeps the events before row.start. upper_bound below keeps those up to and
    // including row.end, so an event at row.end is issued on the row's last send word.
    auto const before_end = std::ranges::lower_bound(pending, row.start, {}, &ReceiveEvent::cycle);
    auto const before = pending.first(static_cast<std::size_t>(before_end - pending.begin()));
    ZELVOR_TRY(append_receive_events(words, cursor, before, row.start, true));
    pending = pending.subspan(before.size());
    auto const inside_end = std::ranges::upper_bound(pending, row.end, {}, &ReceiveEvent::cycle);
    auto const inside = pending.first(static_cast<std::size_t>(inside_end - pending.begin()));
    pending = pending.subspan(inside.size());

    ZELVOR_TRY(append_sender_row(words, cursor, row, inside));
  }
  ZELVOR_TRY(append_receive_events(words, cursor, pending, horizon, true));
  words.push_back(return_word);
  return words;
}

}  // namespace txu_exchange
