// The phase program builder's ordered view of one tile's schedule: sender rows and receive events
// sorted by cycle for logarithmic look-ups, and the tile's program cut into segments (the gaps
// between sends and the sends themselves) whose encoding outcome is kept for either word-count
// parity at entry. A trial append then re-encodes only the segments it touches and learns
// whether the tile's program would still encode, without copying the schedule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/tile_program_schedule.hpp"

namespace txu_exchange::internal {

class TileTimeline {
 public:
  struct Row {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::size_t index = 0;  // in the schedule's sender rows
  };

  TileTimeline();

  std::span<const Row> rows() const { return rows_; }
  std::span<const ReceiveEvent> events() const { return events_; }
  std::uint32_t max_row_end() const { return max_row_end_; }
  // Changes with every append recorded (copies keep it): equal versions mean equal contents.
  std::uint64_t version() const { return version_; }

  // The first row (by start) whose send interval ends after `cycle`.
  const Row* first_row_ending_after(std::uint64_t cycle) const;
  // The index of the first row starting at or after `cycle`.
  std::size_t first_row_starting_from(std::uint32_t cycle) const;
  // Whether a row starts at `cycle` or at `cycle` - 1.
  bool row_starts_at_or_just_before(std::uint32_t cycle) const;
  // The events at `cycle`.
  std::span<const ReceiveEvent> events_at(std::uint32_t cycle) const;
  // The first event at or after `cycle`.
  const ReceiveEvent* first_event_from(std::uint64_t cycle) const;
  // How many events appending the plan's window removes.
  std::size_t count_removed(const ReceiverAppendPlan& plan) const;

  // Takes in an append already made to `schedule`: a new sender row (its index), removed and
  // added receive events, and the schedule's new horizon.
  void record_append(const TileProgramSchedule& schedule, std::optional<std::size_t> new_row,
                     std::span<const ReceiveEvent> removed, std::span<const ReceiveEvent> added);

  // The error `finish` of the schedule would report after appending the sender row at its
  // timing (the append itself already checked), or none.
  std::optional<ExchangeError> trial_sender(const TileProgramSchedule& schedule, const ScheduledSenderRow& row,
                                            std::uint32_t new_horizon) const;

  // The same after appending a receive window (the plan of append_receiver_at).
  std::optional<ExchangeError> trial_receiver(const TileProgramSchedule& schedule,
                                              const ReceiverAppendPlan& plan) const;

  // Whether the schedule's program, as it is now, encodes: no segment fails and no cycle breaks
  // the rule on simultaneous receive controls.
  bool encodes() const { return !failure_index_ && broken_cycles_ == 0; }
  // When the program's first failure is a SENDPICP it cannot align: the cycle of that pair of
  // receive controls. Nothing when the program encodes or first fails otherwise.
  std::optional<std::uint32_t> unaligned_sendpicp_cycle(const TileProgramSchedule& schedule) const;

  // The schedule's program words, as TileProgramSchedule::finish encodes them.
  std::expected<std::vector<std::uint32_t>, ExchangeError> encode(const TileProgramSchedule& schedule) const;

 private:
  // One segment of the program: a gap (receive events only, from the cursor `from` up to `to`)
  // or a send row from `from` (its start) to `to` (its end).
  struct Segment {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    const ScheduledSenderRow* row = nullptr;
  };
  // The encoder fails only with Schedule errors, so the rule name (a number from rule_number,
  // 0 when it succeeds) is the whole outcome besides the parity. Two bytes: outcomes move with
  // every row inserted before the end of a tile's program.
  struct Outcome {
    std::uint8_t failed_rule = 0;
    std::uint8_t parity = 0;  // of the word count after the segment

    bool failed() const { return failed_rule != 0; }
    std::optional<ExchangeError> error() const {
      if (!failed()) return std::nullopt;
      return ExchangeError::Schedule{rule_name(failed_rule)};
    }
  };
  // The encoder's state in a long gap just before one of its runs, for either word-count parity
  // at the gap's entry. The state before a run depends only on the runs before it and on its
  // cycle, so an append or trial that changes the gap only after `cycle` encodes from here
  // instead of from the gap's start: receptions join a tile near its last ones.
  struct Checkpoint {
    std::uint32_t cycle = 0;            // of the run it stands before
    std::uint32_t cursor = 0;           // the same for both parities wherever they encode
    std::array<Outcome, 2> state = {};  // per entry parity: the parity reached, or the failure met
  };
  // Gaps with at least this many events keep a checkpoint before every checkpoint_spacing-th run.
  static constexpr std::size_t checkpoint_min_events = 24;
  static constexpr std::size_t checkpoint_spacing = 16;
  // Numbers the rule names the encoder fails with (1 on), and back.
  static std::uint8_t rule_number(std::string_view rule_name);
  static std::string_view rule_name(std::uint8_t number);
  // A stretch of a trial program: current segments [first, last), or one new segment (which is
  // segment `after` once the append is made).
  struct Piece {
    std::size_t first = 0;
    std::size_t last = 0;
    bool fresh = false;
    Segment segment = {};
    std::span<const ReceiveEvent> events = {};  // from `checkpoint` on, when it is set
    std::size_t after = 0;
    const Checkpoint* checkpoint = nullptr;
  };
  // What a trial encoded, kept so that the append it tried need not encode it again: the
  // timeline's version, the append (a sender row, or the events a receive window adds and the
  // plan's removals), and per new segment the outcome at the parity the trial met.
  struct TrialMemo {
    std::uint64_t version = 0;
    bool sender = false;
    ScheduledSenderRow row = {};
    std::vector<ReceiveEvent> added = {};
    ReceiverAppendPlan removals = {};
    std::uint32_t horizon = 0;
    std::size_t broken_after = 0;  // cycles whose events may not share it, after the append
    struct Entry {
      std::size_t segment = 0;
      std::uint8_t parity = 0;
      Outcome outcome = {};
    };
    std::vector<Entry> entries = {};
  };
  static constexpr std::size_t memo_count = 8;
  // The last trials of this thread, for the appends that follow them.
  static thread_local std::vector<TrialMemo> trial_memos_;
  static thread_local std::size_t next_memo_;
  static constexpr std::uint8_t unknown_parity = 2;

  std::size_t segment_count() const { return 2 * rows_.size() + 1; }
  Segment segment(const TileProgramSchedule& schedule, std::size_t j) const;
  std::span<const ReceiveEvent> segment_events(std::size_t j) const;
  std::size_t segment_of(std::uint32_t cycle) const;
  // Encodes a segment entered with `parity`; with a checkpoint, `events` are those from it on.
  static Outcome encode_segment(const Segment& segment, std::span<const ReceiveEvent> events, std::uint8_t parity,
                                const Checkpoint* checkpoint = nullptr);
  // The first of `cycles` (sorted) at or after the start of gap j, or none (the largest value).
  std::uint64_t first_change_in_gap(std::size_t j, std::span<const std::uint32_t> cycles) const;
  // The last checkpoint of gap j that still holds for a change of the gap's events at `cycles`
  // (sorted; cycles of other segments may be among them) that leaves it `events`, or none; with
  // one, `tail` is set to the events from the checkpoint's run on.
  const Checkpoint* holding_checkpoint(std::size_t j, std::span<const std::uint32_t> cycles,
                                       std::span<const ReceiveEvent> events, std::span<const ReceiveEvent>& tail) const;
  // Gap j's events from its last checkpoint that holds for a change at `cycles` on (then
  // `checkpoint` is set), or all of them.
  std::span<const ReceiveEvent> gap_events(std::size_t j, std::span<const std::uint32_t> cycles,
                                           const Checkpoint*& checkpoint) const;
  // Encodes gap j at both entry parities from `start` on, `tail` being its events from there (or,
  // without `start`, from the gap's beginning), and sets its checkpoints after that anew.
  void refresh_gap(const Segment& s, std::size_t j, std::span<const ReceiveEvent> tail, const Checkpoint* start);
  // The outcome of an encoding that produced `words`.
  static Outcome outcome_of(const std::expected<void, ExchangeError>& done, std::span<const std::uint32_t> words);
  // The end (an index into events_) of segment j's events, given where they begin.
  std::size_t segment_events_end(std::size_t j, std::size_t first) const;
  // Encodes segment j, whose events are `events`, at both entry parities.
  // Encodes segment j at both entry parities; a gap resumes at `checkpoint`, `events` then being
  // its events from there on.
  void refresh(const TileProgramSchedule& schedule, std::size_t j, const TrialMemo* memo,
               std::span<const ReceiveEvent> events, const Checkpoint* checkpoint);
  TrialMemo& start_memo() const;
  const TrialMemo* find_memo(const TileProgramSchedule& schedule, std::optional<std::size_t> new_row,
                             std::span<const ReceiveEvent> removed, std::span<const ReceiveEvent> added) const;
  void refold(std::size_t from);
  std::optional<ExchangeError> fold_trial(std::span<const Piece> pieces, std::size_t resume,
                                          TrialMemo* memo = nullptr) const;
  static bool breaks_simultaneity(std::span<const ReceiveEvent> at_cycle);

  std::vector<Row> rows_;                             // sorted by start; never overlapping
  std::vector<ReceiveEvent> events_;                  // sorted by cycle, stable
  std::vector<std::array<Outcome, 2>> outcomes_;      // per segment, per entry parity
  std::vector<std::uint8_t> entry_parity_;            // per segment and the end; unknown after a failure
  std::vector<std::vector<Checkpoint>> checkpoints_;  // per segment, by cycle; only long gaps keep any
  std::optional<std::size_t> failure_index_;          // the first failing segment of the program
  std::uint32_t max_row_end_ = 0;
  std::uint32_t horizon_ = 0;
  std::size_t broken_cycles_ = 0;  // cycles whose events may not share it
  // Names this timeline's state: a new number from one counter at each change, kept by copies.
  std::uint64_t version_ = 0;
};

}  // namespace txu_exchange::internal
