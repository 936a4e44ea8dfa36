// Sender and receiver row timing, the same-cycle rule for receive events and receive windows.
#include "txu_exchange/row_timing.hpp"

#include <algorithm>

#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange {
namespace {

// Every failure in this file goes through here, so a caller tells them apart only by the rule name
// carried in ExchangeError::Schedule; the names all come from the rule namespace.
std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// Index of the row's Return among words 1 to 8.
std::optional<std::size_t> return_index(const TransferRow& row) {
  // Word 0 is the entry Sync, so the search starts at 1; the first Return wins, e.g. {sync3,
  // delay, ret, 0, …} gives 2, and words after it are never examined.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == return_word) return i;
  }
  return std::nullopt;
}

// An absent cycle stays absent and leaves overflow untouched; a wrapped sum is still returned but
// sets the shared flag, so a caller can shift several values and test the flag once.
std::optional<std::uint32_t> shifted(std::optional<std::uint32_t> cycle, std::uint32_t offset, bool& overflow) {
  if (!cycle) return std::nullopt;
  std::uint32_t out = 0;
  if (__builtin_add_overflow(*cycle, offset, &out)) overflow = true;
  return out;
}

}  // namespace

void debug_format(std::string& out, const ReceiveEvent& event) {
  zelvor::DebugStruct(out, "ReceiveEvent")
      .field("cycle", event.cycle)
      .field("word", event.word)
      .field("kind", event.kind)
      .finish();
}

// For an XPIC, bit 13 gives the paired bit and the low 13 bits compared with xpic_disconnect give
// the teardown bit, so paired * 2 + disconnect lands on source 0, teardown 1, paired_source 2 or
// paired_teardown 3. A PIC is paired_format 6 if pic_format_bit is set, else pointer 5. It never
// yields paired_pointer; receive_row_timing_into relabels pointers to that later.
std::uint8_t receive_event_kind(std::uint32_t control_word) {
  if (is_xpic_control(control_word)) {
    std::uint32_t const paired = (control_word >> 13) & 1u;
    std::uint32_t const disconnect = (control_word & 0x1FFFu) == xpic_disconnect ? 1u : 0u;
    return static_cast<std::uint8_t>((paired << 1) | disconnect);
  }
  return (control_word & pic_format_bit) != 0 ? receive_kind::paired_format : receive_kind::pointer;
}

// Walks the instructions between the entry Sync and the Return, stepping by instruction_words,
// with cycle as the running start time from offset. Delay 140, SEND 64, SEND 36 gives {140, 240,
// 240}; a 1-cycle SEND then delay 5 gives {0, 1, 6}, since end is the cycle reached at the Return,
// not the last send.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const TransferRow& row, std::uint32_t offset) {
  if (row[0] != phase_entry_sync_word) return fail(rule::sender_row_entry);
  auto const ret = return_index(row);
  if (!ret) return fail(rule::sender_row_return);
  std::uint32_t cycle = offset;
  std::optional<std::uint32_t> send_start;
  std::uint32_t send_end = 0;
  for (std::size_t i = 1; i < *ret; i += instruction_words(row[i])) {
    std::uint32_t const w = row[i];
    bool const payload = is_send_explicit(w) || is_send_offset(w);
    // Taken before the word's duration is added, so send_start is the cycle the first payload word
    // begins.
    if (payload && !send_start) send_start = cycle;
    // An offset near the top of the 32-bit range makes the running cycle wrap; this fails rather
    // than report times earlier than the offset.
    if (__builtin_add_overflow(cycle, word_duration(w), &cycle)) return fail(rule::sender_event_horizon_overflow);
    if (payload) send_end = cycle;
  }
  // A row with no payload word, such as just Sync and Return, fails here.
  if (!send_start) return fail(rule::sender_payload);
  return SenderRowTiming{*send_start, send_end, cycle};
}

std::expected<void, ExchangeError> receive_row_timing_into(const TransferRow& row, std::uint32_t offset,
                                                           ReceiveRowTiming& timing) {
  // The vector is moved out before timing is reset and moved back after, so its capacity survives
  // reuse across rows; clear drops the previous row's events.
  std::vector<ReceiveEvent> events = std::move(timing.events);
  events.clear();
  timing = ReceiveRowTiming{};
  timing.events = std::move(events);
  if (row[0] != phase_entry_sync_word) return fail(rule::receive_row_entry);
  auto const ret = return_index(row);
  if (!ret) return fail(rule::receive_row_return);
  timing.events.reserve(row.size());  // at most two events per word
  std::uint32_t cycle = offset;
  for (std::size_t i = 1; i < *ret; i += instruction_words(row[i])) {
    std::uint32_t const w = row[i];
    std::uint32_t end = 0;
    if (__builtin_add_overflow(cycle, word_duration(w), &end)) return fail(rule::receive_event_horizon_overflow);
    // A standalone PIC or XPIC takes effect when its word finishes, so its event cycle is end, not
    // cycle.
    if (is_xpic_control(w) || is_pic_control(w)) {
      timing.events.push_back(ReceiveEvent{end, w, receive_event_kind(w)});
    } else if (is_send_pic_pair(w)) {
      // Both controls of a SENDPICP take effect one cycle after it starts.
      std::uint32_t effect = 0;
      if (__builtin_add_overflow(cycle, 1u, &effect)) return fail(rule::receive_event_horizon_overflow);
      // The word after a SENDPICP is its operand: bits from 18 up fill an XPIC word, the low 18
      // bits a PIC word with bit 27 of the SENDPICP copied into bit 18, and both classify through
      // receive_event_kind like standalone controls. A SENDPICP starting at 9 yields both events
      // at 10.
      std::uint32_t const second = i + 1 < row.size() ? row[i + 1] : 0;
      std::uint32_t const xpic = 0x64000000u | (second >> 18);
      std::uint32_t const pic = 0x60000000u | (second & 0x3FFFFu) | (((w >> 27) & 1u) << 18);
      timing.events.push_back(ReceiveEvent{effect, xpic, receive_event_kind(xpic)});
      timing.events.push_back(ReceiveEvent{effect, pic, receive_event_kind(pic)});
    }
    // The next instruction starts when this one's full duration has elapsed, whatever event cycle
    // it produced.
    cycle = end;
  }
  timing.end = cycle;

  // Second pass, in row order: each slot may be set at most once and a duplicate fails with its
  // own rule; source and paired_source both fill source, teardown and paired_teardown both fill
  // teardown.
  for (const ReceiveEvent& event : timing.events) {
    switch (event.kind) {
      case receive_kind::teardown:
      case receive_kind::paired_teardown:
        if (timing.teardown) return fail(rule::multiple_receive_teardowns);
        timing.teardown = event.cycle;
        break;
      case receive_kind::paired_pointer:
      case receive_kind::pointer:
        if (timing.pointer) return fail(rule::multiple_receive_pointers);
        timing.pointer = event.cycle;
        // The low 18 bits are a word address; times 4 gives the tile byte address, e.g. 0x14000
        // becomes 0x50000.
        timing.pointer_address = (event.word & 0x3FFFFu) * 4;
        break;
      case receive_kind::paired_format: {
        std::uint32_t const value = event.word & 0x3FFFFu;
        // Only 1 or 2 open the paired format and 0 closes it; any other marker value, e.g. 3, is
        // rejected.
        if (value == 1 || value == 2) {
          if (timing.format_start) return fail(rule::multiple_paired_format_starts);
          timing.format_start = event.cycle;
        } else if (value == 0) {
          if (timing.format_end) return fail(rule::multiple_paired_format_ends);
          timing.format_end = event.cycle;
        } else {
          return fail(rule::paired_receive_format_value);
        }
        break;
      }
      default:  // source, paired source
        if (timing.source) return fail(rule::multiple_receive_sources);
        timing.source = event.cycle;
        break;
    }
  }

  // A format start makes the row paired: it then needs a format end, and its plain pointers become
  // paired_pointer, which compatible_receive_pair never accepts beside a mux control. Without a
  // start, any paired XPIC kind is incomplete and an ordinary row needs both source and teardown;
  // a pointer is not demanded here but by the window.
  if (timing.format_start) {
    if (!timing.format_end) return fail(rule::incomplete_paired_receive_format);
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == receive_kind::pointer) event.kind = receive_kind::paired_pointer;
    }
    timing.paired = true;
  } else {
    bool const paired_mux = std::ranges::any_of(timing.events, [](const ReceiveEvent& e) {
      return e.kind == receive_kind::paired_source || e.kind == receive_kind::paired_teardown;
    });
    if (paired_mux) return fail(rule::incomplete_paired_receive_format);
    if (!timing.source || !timing.teardown) return fail(rule::incomplete_ordinary_receive_mux);
    timing.paired = false;
  }
  return {};
}

// Builds a fresh timing on each call; receive_row_timing_into lets a caller keep one event buffer
// across rows.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const TransferRow& row, std::uint32_t offset) {
  ReceiveRowTiming timing;
  ZELVOR_TRY(receive_row_timing_into(row, offset, timing));
  return timing;
}

// Only unpaired kinds qualify: one side must be pointer 5 and the other source 0 or teardown 1, in
// either order, so paired_pointer or a paired XPIC never pairs.
bool compatible_receive_pair(std::uint8_t kind_a, std::uint8_t kind_b) {
  auto const mux = [](std::uint8_t kind) { return kind == receive_kind::source || kind == receive_kind::teardown; };
  return (kind_a == receive_kind::pointer && mux(kind_b)) || (kind_b == receive_kind::pointer && mux(kind_a));
}

std::expected<void, ExchangeError> check_simultaneous_receive_events(std::span<const ReceiveEvent> sorted_events) {
  // Scans runs of equal cycle, which finds every clash only when input is sorted by cycle. A run
  // of one passes, a run of two must be a compatible pair, and three or more always fail, e.g.
  // pointer, source and teardown all at cycle 7.
  std::size_t i = 0;
  while (i < sorted_events.size()) {
    std::size_t j = i + 1;
    while (j < sorted_events.size() && sorted_events[j].cycle == sorted_events[i].cycle) ++j;
    if (j - i > 2 || (j - i == 2 && !compatible_receive_pair(sorted_events[i].kind, sorted_events[i + 1].kind))) {
      return fail(rule::incompatible_simultaneous_receive_controls);
    }
    i = j;
  }
  return {};
}

void sort_receive_events(std::vector<ReceiveEvent>& events) {
  // Above 16 events the library stable sort is used; both paths are stable, so events sharing a
  // cycle keep row order.
  if (events.size() > 16) {
    std::ranges::stable_sort(events, {}, &ReceiveEvent::cycle);
    return;
  }
  // A receive window's few events: insertion sort, stable and without a scratch buffer.
  for (std::size_t i = 1; i < events.size(); ++i) {
    ReceiveEvent const e = events[i];
    std::size_t j = i;
    // The strict > stops at an equal cycle, so an event never passes an earlier one with the same
    // cycle and the sort stays stable.
    for (; j > 0 && events[j - 1].cycle > e.cycle; --j) events[j] = events[j - 1];
    events[j] = e;
  }
}

std::expected<void, ExchangeError> scheduled_receive_window_into(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                                 std::uint32_t payload,
                                                                 const std::optional<OpenReceiveStream>& open_stream,
                                                                 ScheduledReceiverWindow& window) {
  // One flag collects wraps from every shift below and is tested once; teardown and format_end are
  // shifted only to take part in that test, their results discarded. Offset 0xFFFFFFF0 with a row
  // end of 78 wraps here.
  bool overflow = false;
  // The window's own event buffer is reused.
  std::vector<ReceiveEvent> events = std::move(window.events);
  // The window's vector was moved out first, so resetting window below does not drop its buffer;
  // it is refilled with the row-relative events.
  events.assign(timing.events.begin(), timing.events.end());
  window = ScheduledReceiverWindow{};
  for (ReceiveEvent& event : events) {
    if (__builtin_add_overflow(event.cycle, offset, &event.cycle)) overflow = true;
  }
  auto const source = shifted(timing.source, offset, overflow);
  auto const format_start = shifted(timing.format_start, offset, overflow);
  auto const pointer = shifted(timing.pointer, offset, overflow);
  shifted(timing.teardown, offset, overflow);
  shifted(timing.format_end, offset, overflow);
  std::uint32_t row_end = 0;
  if (__builtin_add_overflow(timing.end, offset, &row_end)) overflow = true;
  if (overflow) return fail(rule::receive_offset_overflow);

  // The stream starts at the source control, or in a paired row without a source at the format
  // start marker; stream_end is stream_start + payload, e.g. 111 + 30 = 141.
  if (source) {
    window.stream_start = *source;
  } else if (format_start) {
    window.stream_start = *format_start;
  } else {
    return fail(rule::receive_source_timing);
  }
  if (__builtin_add_overflow(window.stream_start, payload, &window.stream_end)) {
    return fail(rule::receive_source_timing_overflow);
  }

  auto const format_marker_at = [&events](std::uint32_t cycle) {
    return std::ranges::find_if(
        events, [cycle](const ReceiveEvent& e) { return e.kind == receive_kind::paired_format && e.cycle == cycle; });
  };
  // The window continues the open paired format only when this row's shifted format start equals
  // the open stream's format_end and its marker holds the same value: start 4 + offset 100 = 104
  // against format_end 104 and value 1 continues, while format_end 103 or value 2 does not.
  if (format_start && open_stream && open_stream->format_value && open_stream->format_end == *format_start) {
    auto const marker = format_marker_at(*format_start);
    window.continues_format = marker != events.end() && (marker->word & 0x3FFFFu) == *open_stream->format_value;
  }
  bool pointer_continues = false;
  // Only between two unpaired receives: the pointer is redundant when the open stream's
  // next_address equals this row's pointer_address, or both are absent; 0x50000 against 0x50000
  // matches, 0x50004 does not.
  if (open_stream && !timing.paired && !open_stream->paired) {
    pointer_continues =
        (!timing.pointer_address && !open_stream->next_address) ||
        (timing.pointer_address && open_stream->next_address && *timing.pointer_address == *open_stream->next_address);
  }

  if (!pointer) return fail(rule::receive_pointer_event);
  window.pointer_cycle = *pointer;
  // With offset 0xFFFFFF00 and payload 0xC0 the stream end fits, but pointer 0xFFFFFF45 + 0xC0
  // wraps and fails here.
  if (__builtin_add_overflow(window.pointer_cycle, payload, &window.payload_end)) {
    return fail(rule::receive_payload_timing_overflow);
  }
  // Summed in 64 bits so the maximum itself cannot wrap; window.end is the latest of stream end,
  // payload end and the row's Return, e.g. max(141, 199, 178) = 199.
  std::uint64_t const end =
      std::max({std::uint64_t{window.stream_end}, std::uint64_t{window.payload_end}, std::uint64_t{row_end}});
  if (end > 0xFFFFFFFFu) return fail(rule::receive_horizon_overflow);
  window.end = static_cast<std::uint32_t>(end);

  for (ReceiveEvent& event : events) {
    // A plain teardown moves to stream_end whatever its row cycle; with payload 58 it lands on the
    // pointer at 69, a pair the check below allows. Paired teardowns keep their cycle.
    if (event.kind == receive_kind::teardown) event.cycle = window.stream_end;
  }
  // Redundant controls are dropped: the pointer when pointer_continues, and the format start
  // marker when continues_format; pointer_cycle was already taken from the pointer above.
  std::erase_if(events, [&](const ReceiveEvent& e) {
    if (pointer_continues && e.kind == receive_kind::pointer) return true;
    return window.continues_format && e.kind == receive_kind::paired_format && e.cycle == *format_start;
  });
  // The check compares only neighbouring runs, so it must see the events after sorting, including
  // teardowns just moved.
  sort_receive_events(events);
  ZELVOR_TRY(check_simultaneous_receive_events(events));
  window.events = std::move(events);
  window.pointer_address = timing.pointer_address;
  return {};
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t payload,
    const std::optional<OpenReceiveStream>& open_stream) {
  ScheduledReceiverWindow window;
  ZELVOR_TRY(scheduled_receive_window_into(timing, offset, payload, open_stream, window));
  return window;
}

// Builds a row's timing at offset and reduces it to start (source, else format start), stop
// (teardown, else format end) and the Return, e.g. the handmade row at offset 10 gives start 21,
// stop 25, pointer 79, end 88; errors from receive_row_timing pass through unchanged.
std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const TransferRow& row,
                                                                                std::uint32_t offset) {
  ZELVOR_TRY_ASSIGN(auto const timing, receive_row_timing(row, offset));
  ScheduledReceiverTiming summary;
  summary.pointer = timing.pointer;
  if (timing.source) {
    summary.start = *timing.source;
  } else if (timing.format_start) {
    summary.start = *timing.format_start;
  } else {
    return fail(rule::receive_source_timing);
  }
  if (timing.teardown) {
    summary.stop = *timing.teardown;
  } else if (timing.format_end) {
    summary.stop = *timing.format_end;
  } else {
    return fail(rule::receive_teardown_timing);
  }
  summary.end = timing.end;
  return summary;
}

}  // namespace txu_exchange
