// The reference offset search of the phase program builder: it steps one cycle at a time, scans
// every row and event of a tile at each step and checks a candidate by copying and encoding the
// affected schedules. Kept for tests and benchmarks that compare the fast search against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/tile_program_schedule.hpp"
#include "txu_exchange/transfer_rows.hpp"

namespace txu_exchange::testing {
namespace stepping_detail {

// Wraps a rule name as a scheduling error.
inline std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// Raises current just enough that current + lead reaches target; e.g. current 10, target 50, lead
// 8 gives 42. When target is at most lead, every offset already meets it.
inline std::uint64_t raise_by_difference(std::uint64_t current, std::uint64_t target, std::uint64_t lead) {
  return target > lead ? std::max(current, target - lead) : current;
}

// Source and teardown events are the ones that may share a cycle with a pointer event.
inline bool mux_kind(std::uint8_t kind) { return kind == receive_kind::source || kind == receive_kind::teardown; }

// A window fails when any of its events lands on a sender row's first or second cycle, or shares a
// cycle with an existing event other than as a pointer beside a source or teardown, unless that
// existing event is one the back-to-back continuation drops.
inline bool window_fits(const TileProgramSchedule& schedule, const ReceiveRowTiming& timing,
                        const ScheduledReceiverWindow& window) {
  const std::optional<OpenReceiveStream>& open = schedule.open_stream;
  // Mirrors the events TileProgramSchedule::plan_receiver_window marks as dropped.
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
  for (const ReceiveEvent& event : window.events) {
    for (const ScheduledSenderRow& row : schedule.sender_rows) {
      if (event.cycle == row.start || std::uint64_t{event.cycle} == std::uint64_t{row.start} + 1) return false;
    }
    for (const ReceiveEvent& existing : schedule.events) {
      if (existing.cycle != event.cycle) continue;
      bool const pairable = (event.kind == receive_kind::pointer && mux_kind(existing.kind)) ||
                            (existing.kind == receive_kind::pointer && mux_kind(event.kind));
      if (!pairable && !removed_by_window(existing)) return false;
    }
  }
  return true;
}

}  // namespace stepping_detail

// The earliest offset as the builder's search defines it, found by stepping; `validate` selects
// the trial encoding.
inline std::expected<std::uint32_t, ExchangeError> stepping_earliest_offset(
    std::span<const TileProgramSchedule> schedules, std::uint16_t sender, std::span<const std::uint16_t> held,
    std::span<const std::uint16_t> receivers, const TransferRows& rows, std::uint32_t payload,
    std::uint32_t minimum_offset, bool validate) {
  using namespace stepping_detail;
  constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
  if (receivers.size() != rows.receiver_rows.size()) return fail(rule::receiver_row_count);
  if (sender >= schedules.size()) return std::unexpected(ExchangeError::Tile{sender});
  // Timing at offset 0 gives the send's start and end relative to the row, so lead is the cycles
  // before the first sent word.
  auto const send = sender_row_timing(rows.sender_row, 0);
  if (!send) return std::unexpected(send.error());
  std::uint64_t const lead = send->send_start;
  std::uint64_t const send_end = send->send_end;
  const TileProgramSchedule& sender_schedule = schedules[sender];
  std::vector<std::optional<ReceiveRowTiming>> row_timings(receivers.size());

  std::uint64_t offset = minimum_offset;
  // Each pass applies every constraint in turn; raising the offset for one tile can break another,
  // so passes repeat until one leaves the offset unchanged.
  while (true) {
    std::uint64_t const pass_start = offset;
    offset = raise_by_difference(offset, sender_schedule.hold_until, lead);
    bool moved = true;
    while (moved) {
      moved = false;
      for (const ScheduledSenderRow& row : sender_schedule.sender_rows) {
        // Half-open intervals: the new send [offset+lead, offset+send_end) overlaps a placed row
        // [start, end) and is moved to start at that row's end.
        if (offset + lead < row.end && row.start < offset + send_end) {
          if (row.end < lead) return fail(rule::send_offset_order);
          offset = row.end - lead;
          moved = true;
        }
      }
      // A sender's own receive event at the send's first or second cycle cannot be encoded inside
      // it, so the send slides one cycle at a time.
      while (std::ranges::any_of(sender_schedule.events, [&](const ReceiveEvent& e) {
        return e.cycle == offset + lead || e.cycle == offset + lead + 1;
      })) {
        ++offset;
        moved = true;
      }
      if (offset + send_end > u32_limit || offset + lead + 1 > u32_limit) return fail(rule::send_offset_overflow);
    }

    // Held tiles must be idle from the offset on: past their hold_until and the end of each of
    // their sender rows.
    for (std::uint16_t const tile : held) {
      if (tile >= schedules.size()) return std::unexpected(ExchangeError::Tile{tile});
      const TileProgramSchedule& schedule = schedules[tile];
      offset = std::max<std::uint64_t>(offset, schedule.hold_until);
      for (const ScheduledSenderRow& row : schedule.sender_rows) offset = std::max<std::uint64_t>(offset, row.end);
    }

    for (std::size_t i = 0; i < receivers.size(); ++i) {
      std::uint16_t const receiver = receivers[i];
      if (receiver >= schedules.size()) return std::unexpected(ExchangeError::Tile{receiver});
      // Each receiver's row timing is computed once and reused in later passes.
      if (!row_timings[i]) {
        auto timing = receive_row_timing(rows.receiver_rows[i], 0);
        if (!timing) return std::unexpected(timing.error());
        row_timings[i] = std::move(*timing);
      }
      const ReceiveRowTiming& timing = *row_timings[i];
      const TileProgramSchedule& schedule = schedules[receiver];
      // Keeps the new stream from starting before the open stream ends and its pointer from coming
      // before the open payload ends, the overlap rule TileProgramSchedule::plan_receiver_window
      // enforces.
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
      // Steps one cycle at a time until the window's events fit beside the tile's existing events.
      while (true) {
        if (offset > u32_limit) return fail(rule::receive_offset_overflow);
        auto const window =
            scheduled_receive_window(timing, static_cast<std::uint32_t>(offset), payload, schedule.open_stream);
        if (!window) return std::unexpected(window.error());
        if (window_fits(schedule, timing, *window)) break;
        ++offset;
      }
    }

    if (offset != pass_start) continue;
    if (!validate) return static_cast<std::uint32_t>(offset);

    auto const place = static_cast<std::uint32_t>(offset);
    std::optional<ExchangeError> failure;
    // Trial copies are encoded with finish; only a SENDPICP alignment failure is retried at the
    // next cycle, any other error is returned as it is.
    TileProgramSchedule trial = sender_schedule;
    if (auto appended = trial.append_sender_at(rows.sender_row, place); !appended) {
      failure = appended.error();
    } else if (auto finished = trial.finish(); !finished) {
      failure = finished.error();
    }
    for (std::size_t i = 0; i < receivers.size() && !failure; ++i) {
      TileProgramSchedule receiver_trial = schedules[receivers[i]];
      if (auto appended = receiver_trial.append_receiver_at(rows.receiver_rows[i], place, payload); !appended) {
        failure = appended.error();
      } else if (auto finished = receiver_trial.finish(); !finished) {
        failure = finished.error();
      }
    }
    if (!failure) return place;
    if (!failure->is_rule(rule::sendpicp_instruction_alignment)) return std::unexpected(*failure);
    if (offset + 1 > u32_limit) return fail(rule::receive_offset_overflow);
    ++offset;
  }
}

}  // namespace txu_exchange::testing
