// Phase program builder: transfer timing, transactional placement, the forward offset search and
// the encoding of every tile's program.
#include "txu_exchange/phase_program_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <mutex>
#include <utility>

#include "txu_exchange/diagnostic/validator.hpp"
#include "txu_exchange/row_timing.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_exchange {
namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// The timing of a sender row at `offset` from its timing at offset 0: every cycle moves by the
// offset, and the running cycle count overflows exactly when the row's end does.
std::expected<SenderRowTiming, ExchangeError> shifted_sender_timing(const SenderRowTiming& at_zero,
                                                                    std::uint32_t offset) {
  if (std::uint64_t{at_zero.end} + offset > u32_limit) return fail(rule::sender_event_horizon_overflow);
  return SenderRowTiming{at_zero.send_start + offset, at_zero.send_end + offset, at_zero.end + offset};
}

// The first item in [first, last) for which `before` is false, `before` being true for a prefix.
// The offsets a search meets lie mostly before a tile's first row or event, or among its last
// ones (transfers join tiles near their ends): those are found in a few steps, from either end.
template <typename T, typename Before>
const T* first_not_before(const T* first, const T* last, Before before) {
  if (first == last || !before(*first)) return first;
  std::size_t lo = 0;  // before(first[lo])
  std::size_t hi = static_cast<std::size_t>(last - first) - 1;
  if (before(first[hi])) return last;
  // before(first[hi]) is false: gallop back from the end, then bisect.
  for (std::size_t step = 1; hi - lo > step; step *= 2) {
    if (before(first[hi - step])) {
      lo = hi - step;
      break;
    }
    hi -= step;
  }
  return std::partition_point(first + lo + 1, first + hi, before);
}

std::uint64_t raise_by_difference(std::uint64_t current, std::uint64_t target, std::uint64_t lead) {
  return target > lead ? std::max(current, target - lead) : current;
}

// The plans of the last trial that passed on this thread and what they were made for. An append
// of the same transfer at the same offset, while the timelines of its sender and receivers keep
// the versions the trial saw, takes these plans and skips the sender's checks, which the trial
// made on the same state.
struct PassedTrial {
  bool valid = false;
  std::uint16_t sender = 0;
  std::uint32_t offset = 0;
  std::uint32_t payload = 0;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::vector<std::uint64_t> versions;  // the sender's timeline's, then each receiver's
  std::vector<ReceiverAppendPlan> plans;
  SenderRowTiming send;  // of the sender row at the offset
};
thread_local PassedTrial passed_trial;
// The plans of the trial under way, per receiver.
thread_local std::vector<ReceiverAppendPlan> trial_plans;
// Event buffers of receive windows an append is done with, for the search to time windows into:
// a window's buffer travels from the search through the trial's plan to the append.
thread_local std::vector<std::vector<ReceiveEvent>> spare_window_events;

// Receivers per task of the per-receiver work on the pool.
constexpr std::size_t receiver_grain = 16;

// Calls `work(i)` for i in [0, count) on `pool` and returns the error of the lowest failing i, the
// one a loop in index order would stop at; calls above a failure already seen may be skipped.
template <class Work>
std::optional<ExchangeError> first_failure_on_pool(zelvor::WorkerPool& pool, std::size_t count, Work&& work) {
  std::atomic_size_t first{count};
  std::mutex mutex;
  std::optional<ExchangeError> error;
  pool.for_chunks(count, receiver_grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < first.load(std::memory_order_relaxed); ++i) {
      std::optional<ExchangeError> failed = work(i);
      if (!failed) continue;
      std::lock_guard lock(mutex);
      if (i < first.load(std::memory_order_relaxed)) {
        error = std::move(failed);
        first.store(i, std::memory_order_relaxed);
      }
      return;
    }
  });
  return error;
}

bool mux_kind(std::uint8_t kind) { return kind == receive_kind::source || kind == receive_kind::teardown; }

// Whether a receive window may join the receiver's schedule at its offset without a forbidden
// coincidence: no event on the first two cycles of a send, and no event sharing a cycle with an
// existing one unless the two can be issued together or appending the window removes the old one.
bool window_fits(const TileProgramSchedule& schedule, const internal::TileTimeline& timeline,
                 const ReceiveRowTiming& timing, const ScheduledReceiverWindow& window) {
  const std::optional<OpenReceiveStream>& open = schedule.open_stream;
  auto const removed_by_window = [&](const ReceiveEvent& existing) {
    if (!open) return false;
    if (window.continues_format && open->format_end && existing.kind == receive_kind::paired_format &&
        existing.cycle == *open->format_end) {
      return true;
    }
    if (window.stream_start != open->stream_end || existing.cycle != open->stream_end) return false;
    if (existing.kind == receive_kind::teardown) return !timing.paired && !open->paired;
    if (existing.kind == receive_kind::paired_teardown) return timing.paired && open->paired && window.continues_format;
    return false;
  };
  // The window's events are sorted, so the first row starting at or after each event's cycle
  // less one only moves forward.
  std::span<const internal::TileTimeline::Row> const rows = timeline.rows();
  std::size_t row = 0;
  bool searched = false;
  for (const ReceiveEvent& event : window.events) {
    std::uint32_t const low = event.cycle == 0 ? 0 : event.cycle - 1;
    if (!searched) {
      row = timeline.first_row_starting_from(low);
      searched = true;
    }
    while (row < rows.size() && rows[row].start < low) ++row;
    if (row < rows.size() && rows[row].start <= event.cycle) return false;
    for (const ReceiveEvent& existing : timeline.events_at(event.cycle)) {
      bool const pairable = (event.kind == receive_kind::pointer && mux_kind(existing.kind)) ||
                            (existing.kind == receive_kind::pointer && mux_kind(event.kind));
      if (!pairable && !removed_by_window(existing)) return false;
    }
  }
  return true;
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count, zelvor::WorkerPool& pool)
    : schedules_(tile_count), timelines_(tile_count), pool_(&pool) {}

std::uint16_t PhaseProgramBuilder::tile_count() const {
  assert(schedules_.size() <= 0xFFFF && "phase tile count was supplied as u16");
  return static_cast<std::uint16_t>(schedules_.size());
}

std::size_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(schedules_, [](const TileProgramSchedule& s) { return s.horizon != 0; }));
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t largest = 0;
  for (const TileProgramSchedule& schedule : schedules_) largest = std::max(largest, schedule.horizon);
  return largest;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t offset,
    std::uint32_t payload) const {
  // Right after a search that found this offset, its trial holds every window there.
  if (passed_trial_holds(sender, receivers, rows, offset, payload)) return passed_trial_timing(sender, receivers);
  return transfer_timing(sender, receivers, rows, offset, payload, nullptr);
}

bool PhaseProgramBuilder::passed_trial_holds(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                             const TransferRows& rows, std::uint32_t offset,
                                             std::uint32_t payload) const {
  return passed_trial.valid && passed_trial.sender == sender && passed_trial.offset == offset &&
         passed_trial.payload == payload && std::ranges::equal(passed_trial.receivers, receivers) &&
         passed_trial.rows == rows && passed_trial.versions[0] == timelines_[sender].version() &&
         std::ranges::equal(receivers, std::span(passed_trial.versions).subspan(1), {},
                            [this](std::uint16_t tile) { return timelines_[tile].version(); });
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::passed_trial_timing(
    std::uint16_t sender, std::span<const std::uint16_t> receivers) const {
  // The trial timed every row and window without error; only a receiver that is the sender
  // remains to be refused, as transfer_timing does.
  if (std::ranges::find(receivers, sender) != receivers.end()) return std::unexpected(ExchangeError::DuplicateTile{});
  const SenderRowTiming& send = passed_trial.send;
  PhaseTransferTiming timing;
  timing.send_start = send.send_start;
  timing.send_end = send.send_end;
  timing.sender_end = send.end;
  timing.end = send.end;
  timing.pointer_cycles.reserve(receivers.size());
  timing.payload_ends.reserve(receivers.size());
  timing.receive_ends.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const ScheduledReceiverWindow& window = passed_trial.plans[i].window;
    timing.pointer_cycles.push_back(window.pointer_cycle);
    timing.payload_ends.push_back(window.payload_end);
    timing.receive_ends.push_back(window.end);
    timing.end = std::max(timing.end, window.end);
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t offset,
    std::uint32_t payload, ReceiverPlacements* placements) const {
  if (receivers.size() != rows.receiver_rows.size()) return fail(rule::receiver_row_count);
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::Tile{sender});
  ZELVOR_TRY_ASSIGN(auto const send, sender_row_timing(rows.sender_row, offset));

  PhaseTransferTiming timing;
  timing.send_start = send.send_start;
  timing.send_end = send.send_end;
  timing.sender_end = send.end;
  timing.end = send.end;
  timing.pointer_cycles.resize(receivers.size());
  timing.payload_ends.resize(receivers.size());
  timing.receive_ends.resize(receivers.size());
  // Without `placements`, scratch space of this thread; either way the buffers are reused.
  thread_local ReceiverPlacements scratch;
  ReceiverPlacements& out = placements ? *placements : scratch;
  if (out.timings.size() < receivers.size()) out.timings.resize(receivers.size());
  if (out.windows.size() < receivers.size()) out.windows.resize(receivers.size());
  // Each receiver's timing reads only its own tile.
  auto const time_receiver = [&](std::size_t i) -> std::optional<ExchangeError> {
    std::uint16_t const receiver = receivers[i];
    if (receiver == sender) return ExchangeError::DuplicateTile{};
    if (receiver >= schedules_.size()) return ExchangeError::Tile{receiver};
    ReceiveRowTiming& row = out.timings[i];
    if (auto timed = receive_row_timing_into(rows.receiver_rows[i], 0, row); !timed) return timed.error();
    ScheduledReceiverWindow& window = out.windows[i];
    if (auto placed = scheduled_receive_window_into(row, offset, payload, schedules_[receiver].open_stream, window);
        !placed) {
      return placed.error();
    }
    timing.pointer_cycles[i] = window.pointer_cycle;
    timing.payload_ends[i] = window.payload_end;
    timing.receive_ends[i] = window.end;
    return std::nullopt;
  };
  if (receivers.size() >= parallel_receivers_) {
    if (auto failed = first_failure_on_pool(*pool_, receivers.size(), time_receiver)) return std::unexpected(*failed);
  } else {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (auto failed = time_receiver(i)) return std::unexpected(*failed);
    }
  }
  for (std::uint32_t const end : timing.receive_ends) timing.end = std::max(timing.end, end);
  return timing;
}

std::optional<ExchangeError> PhaseProgramBuilder::sender_append_failure(std::uint16_t sender, std::uint32_t send_start,
                                                                        std::uint32_t send_end) const {
  // The checks of TileProgramSchedule::append_sender_at, on the ordered rows and events.
  const internal::TileTimeline& timeline = timelines_[sender];
  const internal::TileTimeline::Row* row = timeline.first_row_ending_after(send_start);
  if (row && row->start < send_end) return ExchangeError::Schedule{rule::overlapping_outgoing_messages};
  std::uint32_t const second = send_start == 0xFFFFFFFFu ? send_start : send_start + 1;
  const ReceiveEvent* event = timeline.first_event_from(send_start);
  if (event && event->cycle <= second) return ExchangeError::Schedule{rule::unencodable_initial_send_control};
  return std::nullopt;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t offset, std::uint32_t payload) {
  // The plans of the search's trial at this offset, when nothing they depend on changed since.
  bool const reuse = passed_trial_holds(sender, receivers, rows, offset, payload);
  passed_trial.valid = false;

  // Every row timing and receive window, computed once: receivers are distinct from the sender
  // and the held tiles, so the appends below do not change them.
  thread_local ReceiverPlacements placements;
  std::expected<PhaseTransferTiming, ExchangeError> timing;
  if (reuse) {
    ZELVOR_TRY_ASSIGN(timing, passed_trial_timing(sender, receivers));
  } else {
    ZELVOR_TRY_ASSIGN(timing, transfer_timing(sender, receivers, rows, offset, payload, &placements));
  }

  // Every change is made in place with an undo record; a failure takes them all back. The
  // records live in scratch space of this thread, kept with their buffers from call to call.
  struct Touched {
    std::uint16_t tile = 0;
    ScheduleUndo undo;
  };
  thread_local std::vector<Touched> touched_records;
  std::size_t touched = 0;
  // Readies a record for `tile`, keeping the buffer of its removed events.
  auto const reset_record = [this](Touched& entry, std::uint16_t tile) {
    std::vector<std::pair<std::size_t, ReceiveEvent>> removed_buffer = std::move(entry.undo.removed_events);
    entry.tile = tile;
    entry.undo = schedules_[tile].undo_point();
    entry.undo.removed_events = std::move(removed_buffer);
    entry.undo.removed_events.clear();
  };
  auto const touch = [&](std::uint16_t tile) -> Touched& {
    if (touched == touched_records.size()) touched_records.emplace_back();
    Touched& entry = touched_records[touched++];
    reset_record(entry, tile);
    return entry;
  };
  auto const rollback = [&](ExchangeError error) -> std::unexpected<ExchangeError> {
    for (std::size_t t = touched; t-- > 0;) schedules_[touched_records[t].tile].undo(touched_records[t].undo);
    return std::unexpected(std::move(error));
  };
  auto const is_touched = [&](std::uint16_t tile) {
    return std::any_of(touched_records.begin(), touched_records.begin() + static_cast<std::ptrdiff_t>(touched),
                       [tile](const Touched& entry) { return entry.tile == tile; });
  };
  touch(sender);
  if (!reuse) {
    if (auto failed = sender_append_failure(sender, timing->send_start, timing->send_end)) return rollback(*failed);
  }
  {
    TileProgramSchedule& schedule = schedules_[sender];
    schedule.horizon = std::max(schedule.horizon, timing->sender_end);
    schedule.sender_rows.push_back(ScheduledSenderRow{rows.sender_row, timing->send_start, timing->send_end});
  }
  for (std::uint16_t const tile : held) {
    if (is_touched(tile) || std::ranges::find(receivers, tile) != receivers.end()) {
      return rollback(ExchangeError::DuplicateTile{});
    }
    if (tile >= schedules_.size()) return rollback(ExchangeError::Tile{tile});
    touch(tile);
    TileProgramSchedule& schedule = schedules_[tile];
    schedule.hold_until = std::max(schedule.hold_until, timing->sender_end);
    schedule.horizon = std::max(schedule.horizon, timing->sender_end);
  }
  thread_local std::vector<ScheduledReceiverWindow> windows;
  windows.clear();
  // Receivers distinct from each other, the sender and the held tiles change only their own tile
  // and may be appended to on the pool.
  bool const parallel = receivers_on_pool(sender, held, receivers);
  if (parallel) {
    thread_local std::vector<ReceiverAppendPlan> append_plans;
    std::vector<ReceiverAppendPlan>& plans = reuse ? passed_trial.plans : append_plans;
    if (!reuse) {
      if (plans.size() < receivers.size()) plans.resize(receivers.size());
      ReceiverPlacements& placed = placements;
      auto const plan_receiver = [&](std::size_t i) -> std::optional<ExchangeError> {
        auto plan = schedules_[receivers[i]].plan_receiver_window(placed.timings[i], std::move(placed.windows[i]),
                                                                  offset, payload);
        if (!plan) return plan.error();
        plans[i] = std::move(*plan);
        return std::nullopt;
      };
      // Nothing of the receivers has changed yet: the first failing plan is the error.
      if (auto failed = first_failure_on_pool(*pool_, receivers.size(), plan_receiver)) return rollback(*failed);
    }
    std::size_t const first = touched;
    while (touched_records.size() < first + receivers.size()) touched_records.emplace_back();
    std::vector<Touched>& records = touched_records;
    std::vector<ScheduledReceiverWindow>& applied = windows;
    applied.resize(receivers.size());
    // Each receiver's append and the update of its timeline, which reads only its own tile.
    pool_->for_chunks(receivers.size(), receiver_grain, [&](std::size_t begin, std::size_t end) {
      std::vector<ReceiveEvent> removed;
      for (std::size_t i = begin; i < end; ++i) {
        std::uint16_t const tile = receivers[i];
        Touched& entry = records[first + i];
        reset_record(entry, tile);
        std::size_t const removals = timelines_[tile].count_removed(plans[i]);
        applied[i] = schedules_[tile].apply_receiver_plan(std::move(plans[i]), &entry.undo, removals);
        removed.clear();
        for (const auto& [position, event] : entry.undo.removed_events) removed.push_back(event);
        timelines_[tile].record_append(schedules_[tile], std::nullopt, removed, applied[i].events);
      }
    });
    touched = first + receivers.size();
  } else {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      std::uint16_t const tile = receivers[i];
      if (is_touched(tile)) return rollback(ExchangeError::DuplicateTile{});
      if (tile >= schedules_.size()) return rollback(ExchangeError::Tile{tile});
      Touched& entry = touch(tile);
      TileProgramSchedule& schedule = schedules_[tile];
      if (reuse) {
        std::size_t const removals = timelines_[tile].count_removed(passed_trial.plans[i]);
        windows.push_back(schedule.apply_receiver_plan(std::move(passed_trial.plans[i]), &entry.undo, removals));
        continue;
      }
      auto plan =
          schedule.plan_receiver_window(placements.timings[i], std::move(placements.windows[i]), offset, payload);
      if (!plan) return rollback(plan.error());
      std::size_t const removals = timelines_[tile].count_removed(*plan);
      windows.push_back(schedule.apply_receiver_plan(std::move(*plan), &entry.undo, removals));
    }
  }

  // All appends held: bring the timelines up to date (the receivers' already, on the pool).
  timelines_[sender].record_append(schedules_[sender], schedules_[sender].sender_rows.size() - 1, {}, {});
  for (std::size_t t = 1; t < 1 + held.size(); ++t) {
    std::uint16_t const tile = touched_records[t].tile;
    timelines_[tile].record_append(schedules_[tile], std::nullopt, {}, {});
  }
  if (!parallel) {
    thread_local std::vector<ReceiveEvent> removed;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const Touched& entry = touched_records[1 + held.size() + i];
      removed.clear();
      for (const auto& [position, event] : entry.undo.removed_events) removed.push_back(event);
      timelines_[entry.tile].record_append(schedules_[entry.tile], std::nullopt, removed, windows[i].events);
    }
  }
  for (ScheduledReceiverWindow& window : windows) {
    if (spare_window_events.size() < 16) spare_window_events.push_back(std::move(window.events));
  }
  return timing;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset) const {
  return search_offset(sender, held, receivers, rows, payload, minimum_offset, true, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset) const {
  return search_offset(sender, held, receivers, rows, payload, minimum_offset, false, true);
}

bool PhaseProgramBuilder::receivers_on_pool(std::uint16_t sender, std::span<const std::uint16_t> held,
                                            std::span<const std::uint16_t> receivers) const {
  if (receivers.size() < parallel_receivers_ || receivers.size() < 2) return false;
  // Marks of the tiles met so far, all cleared again before returning.
  thread_local std::vector<std::uint8_t> marked;
  if (marked.size() < schedules_.size()) marked.resize(schedules_.size());
  std::size_t count = 0;
  bool distinct = true;
  auto const mark = [&](std::uint16_t tile) {
    if (!distinct) return;
    if (tile >= schedules_.size() || marked[tile]) {
      distinct = false;
      return;
    }
    marked[tile] = 1;
    ++count;
  };
  mark(sender);
  for (std::uint16_t const tile : held) mark(tile);
  for (std::uint16_t const tile : receivers) mark(tile);
  // The marked tiles are the first `count` of sender, held tiles and receivers.
  auto const unmark = [&](std::uint16_t tile) {
    if (count == 0) return;
    marked[tile] = 0;
    --count;
  };
  unmark(sender);
  for (std::uint16_t const tile : held) unmark(tile);
  for (std::uint16_t const tile : receivers) unmark(tile);
  return distinct;
}

std::expected<std::uint64_t, ExchangeError> PhaseProgramBuilder::fit_receiver(
    std::uint16_t receiver, const ReceiveRowTiming& timing, std::uint64_t offset, std::uint32_t payload,
    ScheduledReceiverWindow& candidate, ScheduledReceiverWindow& window) const {
  const TileProgramSchedule& schedule = schedules_[receiver];
  if (const auto& open = schedule.open_stream) {
    std::optional<std::uint32_t> const stream_start = timing.source ? timing.source : timing.format_start;
    if (!stream_start) return fail(rule::receive_source_timing);
    if (!timing.pointer) return fail(rule::receive_pointer_event);
    offset = raise_by_difference(offset, open->stream_end, *stream_start);
    offset = raise_by_difference(offset, open->payload_end, *timing.pointer);
    if (!open->paired && timing.format_start) {
      offset = raise_by_difference(offset, open->payload_end, *timing.format_start);
    }
  }
  while (true) {
    if (offset > u32_limit) return fail(rule::receive_offset_overflow);
    ZELVOR_TRY(scheduled_receive_window_into(timing, static_cast<std::uint32_t>(offset), payload, schedule.open_stream,
                                             candidate));
    if (window_fits(schedule, timelines_[receiver], timing, candidate)) {
      std::swap(window, candidate);
      return offset;
    }
    ++offset;
  }
}

// The search moves the offset forward to the least one from the minimum on where the sender, the
// held tiles and every receiver fit together: each step moves it to the least offset, from where
// it stands, at which one of them fits, which never passes that common one. On the pool, every
// receiver's step is taken from the same offset at once and the largest result kept, which ends
// at the same offset. The errors differ only in which step meets one first, so a search on the
// pool that meets an error is made again one receiver after another, which reports the error in
// the order the receivers come.
//
// That argument needs each receiver's failures to be the same at every offset but for overflows,
// which hold at every larger offset too. A window that continues an open paired-format stream
// drops its format marker at one offset only, so receivers with such a stream are searched one
// after another.
std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::search_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset, bool validate, bool parallel) const {
  if (receivers.size() != rows.receiver_rows.size()) return fail(rule::receiver_row_count);
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::Tile{sender});
  // The receivers and their rows are read only after the sender's look-ups: fetch them meanwhile.
  __builtin_prefetch(receivers.data());
  __builtin_prefetch(rows.receiver_rows.data());
  ZELVOR_TRY_ASSIGN(auto const send, sender_row_timing(rows.sender_row, 0));
  std::uint64_t const lead = send.send_start;
  std::uint64_t const send_end = send.send_end;
  const TileProgramSchedule& sender_schedule = schedules_[sender];
  const internal::TileTimeline& sender_timeline = timelines_[sender];

  // Receive row timings at offset 0, computed on first use (in receiver order), and each
  // receiver's window at the offset reached.
  thread_local ReceiverPlacements placements;
  thread_local ScheduledReceiverWindow candidate;
  std::vector<ReceiveRowTiming>& row_timings = placements.timings;
  std::vector<ScheduledReceiverWindow>& windows = placements.windows;
  if (row_timings.size() < receivers.size()) row_timings.resize(receivers.size());
  if (windows.size() < receivers.size()) windows.resize(receivers.size());
  std::size_t timed = 0;
  // Per receiver, the offset its window in `windows` was found to fit at; none yet. Schedules do
  // not change during a search, so a receiver met again at that offset fits as it did.
  thread_local std::vector<std::uint64_t> window_offsets;
  constexpr std::uint64_t no_window = std::numeric_limits<std::uint64_t>::max();
  window_offsets.assign(receivers.size(), no_window);
  std::vector<std::uint64_t>& fit_offsets = window_offsets;

  auto const sequential = [&] {
    return search_offset(sender, held, receivers, rows, payload, minimum_offset, validate, false);
  };
  if (parallel) parallel = receivers_on_pool(sender, held, receivers);
  if (parallel) timed = receivers.size();  // in each receiver's first step

  // The offset only grows, so the sender's first row ending after the send start and its first
  // event at or after it only move forward: a search at each pass, steps within it.
  std::span<const internal::TileTimeline::Row> const sender_rows = sender_timeline.rows();
  std::span<const ReceiveEvent> const sender_events = sender_timeline.events();
  const internal::TileTimeline::Row* const rows_end = sender_rows.data() + sender_rows.size();
  const ReceiveEvent* const events_end = sender_events.data() + sender_events.size();
  const internal::TileTimeline::Row* row = nullptr;
  const ReceiveEvent* event = nullptr;

  std::uint64_t offset = minimum_offset;
  while (true) {
    std::uint64_t const pass_start = offset;

    // Sender: after its hold, its placed sends, and not with a receive event on the first two
    // cycles of the new send. Each blocking row or event moves the offset straight past itself.
    offset = raise_by_difference(offset, sender_schedule.hold_until, lead);
    row = first_not_before(row ? row : sender_rows.data(), rows_end,
                           [&](const internal::TileTimeline::Row& r) { return r.end <= offset + lead; });
    bool event_sought = false;
    while (true) {
      while (row != rows_end && row->end <= offset + lead) ++row;
      if (row != rows_end && row->start < offset + send_end) {
        offset = row->end - lead;
        continue;
      }
      if (!event_sought) {
        event = first_not_before(event ? event : sender_events.data(), events_end,
                                 [&](const ReceiveEvent& e) { return e.cycle < offset + lead; });
        event_sought = true;
      }
      while (event != events_end && event->cycle < offset + lead) ++event;
      if (event != events_end && event->cycle <= offset + lead + 1) {
        offset = event->cycle + 1 - lead;
        continue;
      }
      break;
    }
    if (offset + send_end > u32_limit || offset + lead + 1 > u32_limit) {
      if (parallel) return sequential();
      return fail(rule::send_offset_overflow);
    }
    std::uint64_t const sender_fits = offset;

    // Held tiles must be free.
    for (std::uint16_t const tile : held) {
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::Tile{tile});
      const TileProgramSchedule& schedule = schedules_[tile];
      offset = std::max<std::uint64_t>({offset, schedule.hold_until, timelines_[tile].max_row_end()});
    }

    // Receivers: after their open stream, and without forbidden coincidences.
    if (parallel) {
      // A receiver's first step also times its row. Any failure, or a receiver with an open
      // paired-format stream, and the search is made one receiver after another.
      std::uint64_t const from = offset;
      std::atomic_bool serial{false};
      pool_->for_chunks(receivers.size(), receiver_grain, [&](std::size_t begin, std::size_t end) {
        ScheduledReceiverWindow scratch;
        for (std::size_t i = begin; i < end; ++i) {
          if (fit_offsets[i] == from) continue;
          if (fit_offsets[i] == no_window) {
            const std::optional<OpenReceiveStream>& open = schedules_[receivers[i]].open_stream;
            if ((open && open->format_value) || !receive_row_timing_into(rows.receiver_rows[i], 0, row_timings[i])) {
              serial.store(true, std::memory_order_relaxed);
              return;
            }
          }
          auto const fit = fit_receiver(receivers[i], row_timings[i], from, payload, scratch, windows[i]);
          if (!fit) {
            serial.store(true, std::memory_order_relaxed);
            return;
          }
          fit_offsets[i] = *fit;
        }
      });
      if (serial.load()) return sequential();
      for (std::uint64_t const fit : fit_offsets) offset = std::max(offset, fit);
    } else {
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (window_offsets[i] == offset) continue;
        std::uint16_t const receiver = receivers[i];
        if (receiver >= schedules_.size()) return std::unexpected(ExchangeError::Tile{receiver});
        if (timed == i) {
          ZELVOR_TRY(receive_row_timing_into(rows.receiver_rows[i], 0, row_timings[i]));
          ++timed;
        }
        if (candidate.events.capacity() == 0 && !spare_window_events.empty()) {
          candidate.events = std::move(spare_window_events.back());
          spare_window_events.pop_back();
        }
        ZELVOR_TRY_ASSIGN(offset, fit_receiver(receiver, row_timings[i], offset, payload, candidate, windows[i]));
        window_offsets[i] = offset;
      }
    }

    // When neither the held tiles nor any receiver moved the offset on, every constraint holds at
    // it and another pass would find it again.
    if (offset != pass_start && offset != sender_fits) continue;
    if (!validate) return static_cast<std::uint32_t>(offset);

    // Trial of the affected tiles; an unaligned SENDPICP moves the transfer on.
    auto const place = static_cast<std::uint32_t>(offset);
    auto const send_at_place = shifted_sender_timing(send, place);
    std::optional<ExchangeError> const failure =
        send_at_place ? trial_failure(sender, receivers, rows, payload, place, *send_at_place, placements, parallel)
                      : std::optional<ExchangeError>(send_at_place.error());
    // The trial took the windows.
    window_offsets.assign(receivers.size(), no_window);
    if (!failure) {
      passed_trial.valid = true;
      passed_trial.sender = sender;
      passed_trial.offset = place;
      passed_trial.payload = payload;
      passed_trial.receivers.assign(receivers.begin(), receivers.end());
      passed_trial.rows = rows;
      passed_trial.versions.clear();
      passed_trial.versions.push_back(sender_timeline.version());
      for (std::uint16_t const tile : receivers) passed_trial.versions.push_back(timelines_[tile].version());
      std::swap(passed_trial.plans, trial_plans);
      passed_trial.send = *send_at_place;
      return place;
    }
    if (!failure->is_rule(rule::sendpicp_instruction_alignment)) return std::unexpected(*failure);
    if (offset + 1 > u32_limit) return fail(rule::receive_offset_overflow);
    ++offset;
  }
}

std::optional<ExchangeError> PhaseProgramBuilder::trial_failure(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                const TransferRows& rows, std::uint32_t payload,
                                                                std::uint32_t offset, const SenderRowTiming& send,
                                                                ReceiverPlacements& placements, bool parallel) const {
  const TileProgramSchedule& sender_schedule = schedules_[sender];
  // The search leaves its loop only at an offset where the sender's rows and events allow the
  // send, the checks of sender_append_failure: they need not be made again.
  ScheduledSenderRow const placed{rows.sender_row, send.send_start, send.send_end};
  std::uint32_t const horizon = std::max(sender_schedule.horizon, send.end);
  if (auto failed = timelines_[sender].trial_sender(sender_schedule, placed, horizon)) return failed;
  std::vector<ReceiverAppendPlan>& plans = trial_plans;
  if (plans.size() < receivers.size()) plans.resize(receivers.size());
  // Each receiver's trial reads only its own tile.
  auto const trial = [&](std::size_t i) -> std::optional<ExchangeError> {
    const TileProgramSchedule& schedule = schedules_[receivers[i]];
    auto plan = schedule.plan_receiver_window(placements.timings[i], std::move(placements.windows[i]), offset, payload);
    if (!plan) return plan.error();
    if (auto failed = timelines_[receivers[i]].trial_receiver(schedule, *plan)) return failed;
    plans[i] = std::move(*plan);
    return std::nullopt;
  };
  if (parallel) return first_failure_on_pool(*pool_, receivers.size(), trial);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto failed = trial(i)) return failed;
  }
  return std::nullopt;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.horizons.reserve(schedules_.size());
  for (const TileProgramSchedule& schedule : schedules_) result.horizons.push_back(schedule.horizon);
  result.maximum_horizon = event_cycles();
  // Tiles encode and validate independently, on the pool the calling thread works in (as the
  // receivers' work of an append does); the error is the one of the lowest failing tile, as one
  // tile after another would meet it.
  result.programs.resize(schedules_.size());
  const auto encode = [&](std::size_t tile) -> std::optional<ExchangeError> {
    const TileProgramSchedule& schedule = schedules_[tile];
    if (schedule.horizon == 0) return std::nullopt;
    auto words = timelines_[tile].encode(schedule);
    if (!words) return std::move(words).error();
    if (auto checked = diagnostic::check_tile_program(tile, schedule, *words); !checked) {
      return std::move(checked).error();
    }
    result.programs[tile] = std::move(*words);
    return std::nullopt;
  };
  if (auto failed = first_failure_on_pool(*pool_, schedules_.size(), encode))
    return std::unexpected(std::move(*failed));
  return result;
}

}  // namespace txu_exchange
