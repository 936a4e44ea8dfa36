// One tile's part in one exchange phase: its sender rows at their offsets and its receive events,
// and the encoder that turns them into the tile's exchange program words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"

namespace txu_exchange {

struct ScheduledSenderRow {
  TransferRow words{};
  std::uint32_t start = 0;  // send start cycle
  std::uint32_t end = 0;    // send end cycle
};

// Undoes one append to a schedule: what the schedule held before it.
struct ScheduleUndo {
  std::size_t sender_rows = 0;
  std::size_t events = 0;
  std::vector<std::pair<std::size_t, ReceiveEvent>> removed_events = {};  // (position, event), ascending
  std::optional<OpenReceiveStream> open_stream = {};
  std::uint32_t hold_until = 0;
  std::uint32_t horizon = 0;
};

// What appending a receiver row changes: the window's events join the schedule, the events that
// the window makes redundant leave it, and the window becomes the open stream.
struct ReceiverAppendPlan {
  ScheduledReceiverWindow window;
  OpenReceiveStream stream;
  std::optional<std::uint32_t> dropped_format_end = {};  // paired-format events at this cycle leave
  std::optional<std::uint8_t> dropped_teardown_kind = {};
  std::uint32_t dropped_teardown_cycle = 0;  // events of dropped_teardown_kind at this cycle leave

  // Whether the append removes this existing event.
  bool removes(const ReceiveEvent& event) const {
    if (dropped_format_end && event.kind == receive_kind::paired_format && event.cycle == *dropped_format_end) {
      return true;
    }
    return dropped_teardown_kind && event.kind == *dropped_teardown_kind && event.cycle == dropped_teardown_cycle;
  }
};

struct TileProgramSchedule {
  std::vector<ScheduledSenderRow> sender_rows = {};  // in append order
  std::vector<ReceiveEvent> events = {};             // absolute cycles, in append order
  std::optional<OpenReceiveStream> open_stream = {};
  std::uint32_t hold_until = 0;  // no new send may start before this cycle
  std::uint32_t horizon = 0;     // largest row end, window end and hold so far

  // Places a sender row at an offset; on failure the schedule is unchanged.
  std::expected<void, ExchangeError> append_sender_at(const TransferRow& row, std::uint32_t offset);

  // Places a receiver row at an offset, after the receive appended last; `payload` is the stream
  // length in cycles. On failure the schedule is unchanged.
  // With `undo`, the events the append removes are recorded there.
  std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(const TransferRow& row, std::uint32_t offset,
                                                                           std::uint32_t payload,
                                                                           ScheduleUndo* undo = nullptr);

  // The changes append_receiver_at would make, or the error it would fail with.
  std::expected<ReceiverAppendPlan, ExchangeError> plan_receiver_at(const TransferRow& row, std::uint32_t offset,
                                                                    std::uint32_t payload) const;
  // The same from the row's receive_row_timing at offset 0.
  std::expected<ReceiverAppendPlan, ExchangeError> plan_receiver(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                                 std::uint32_t payload) const;
  // The same from the row's timing and its scheduled_receive_window on this schedule.
  std::expected<ReceiverAppendPlan, ExchangeError> plan_receiver_window(const ReceiveRowTiming& timing,
                                                                        ScheduledReceiverWindow window,
                                                                        std::uint32_t offset,
                                                                        std::uint32_t payload) const;
  // Makes the changes of a plan; returns the placed window. `removals`, when the caller knows it,
  // is the number of events the plan removes: they are then looked for from the end only.
  ScheduledReceiverWindow apply_receiver_plan(ReceiverAppendPlan plan, ScheduleUndo* undo,
                                              std::optional<std::size_t> removals = std::nullopt);

  // The state to return to after an append (removed events are recorded by the append).
  ScheduleUndo undo_point() const;
  // Returns to the state before the append that `undo` was taken for.
  void undo(const ScheduleUndo& undo);

  // Encodes the schedule as exchange program words, starting right after the phase-entry
  // synchronization and ending with Return.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;
};

// Appends words that issue each event (sorted by cycle) so that it takes effect exactly at its
// cycle, then Delay words up to `horizon`; `cursor` is the cycle reached so far and ends at the
// horizon. With `align_sendpicp`, a SENDPICP issuing two events starts at an even word index.
std::expected<void, ExchangeError> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                         std::span<const ReceiveEvent> events, std::uint32_t horizon,
                                                         bool align_sendpicp);

// The same without the closing Delay words: the events are the first of a longer list whose
// following run the caller encodes next. `last_next` is where a SENDPICP of the last run may last
// up to: the following run's cycle minus one (0 stays 0), or the horizon when none follows.
std::expected<void, ExchangeError> append_receive_runs(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                       std::span<const ReceiveEvent> events, std::uint32_t last_next,
                                                       bool align_sendpicp);

// Appends the words of one sender row whose send starts at `row.start` (Delay words first bring
// the cursor there), with the receive events (sorted) that fall inside it packed into its sends;
// the cursor ends at `row.end`.
std::expected<void, ExchangeError> append_sender_row(std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                                                     const ScheduledSenderRow& row,
                                                     std::span<const ReceiveEvent> inside);

}  // namespace txu_exchange
