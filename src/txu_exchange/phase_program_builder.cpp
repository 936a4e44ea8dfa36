// Phase program builder: transfer timing, transactional placement, the forward offset search and
// the encoding of every tile's program.
#include "txu_exchange/phase_program_builder.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "txu_exchange/diagnostic/validator.hpp"
#include "txu_exchange/row_timing.hpp"

namespace txu_exchange {
namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected(ExchangeError::schedule(rule_name));
}

std::uint64_t raise_by_difference(std::uint64_t current, std::uint64_t target, std::uint64_t lead) {
  return target > lead ? std::max(current, target - lead) : current;
}

bool mux_kind(std::uint8_t kind) { return kind == receive_kind::source || kind == receive_kind::teardown; }

// Whether a receive window may join the receiver's schedule at its offset without a forbidden
// coincidence: no event on the first two cycles of a send, and no event sharing a cycle with an
// existing one unless the two can be issued together or appending the window removes the old one.
bool window_fits(const TileProgramSchedule& schedule, const ReceiveRowTiming& timing,
                 const ScheduledReceiverWindow& window) {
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

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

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
  if (receivers.size() != rows.receiver_rows.size()) return fail(rule::receiver_row_count);
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(sender));
  auto const send = sender_row_timing(rows.sender_row, offset);
  if (!send) return std::unexpected(send.error());

  PhaseTransferTiming timing;
  timing.send_start = send->send_start;
  timing.send_end = send->send_end;
  timing.sender_end = send->end;
  timing.end = send->end;
  timing.pointer_cycles.reserve(receivers.size());
  timing.payload_ends.reserve(receivers.size());
  timing.receive_ends.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    std::uint16_t const receiver = receivers[i];
    if (receiver == sender) return std::unexpected(ExchangeError::duplicate_tile());
    if (receiver >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(receiver));
    auto const row = receive_row_timing(rows.receiver_rows[i], 0);
    if (!row) return std::unexpected(row.error());
    auto const window = scheduled_receive_window(*row, offset, payload, schedules_[receiver].open_stream);
    if (!window) return std::unexpected(window.error());
    timing.pointer_cycles.push_back(window->pointer_cycle);
    timing.payload_ends.push_back(window->payload_end);
    timing.receive_ends.push_back(window->end);
    timing.end = std::max(timing.end, window->end);
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t offset, std::uint32_t payload) {
  auto const timing = transfer_timing_at(sender, receivers, rows, offset, payload);
  if (!timing) return std::unexpected(timing.error());

  // Every change goes to copies that replace the tiles' schedules only when all succeed.
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> copies;
  copies.reserve(1 + held.size() + receivers.size());
  auto const copied = [&copies](std::uint16_t tile) {
    return std::ranges::any_of(copies, [tile](const auto& entry) { return entry.first == tile; });
  };
  copies.emplace_back(sender, schedules_[sender]);
  if (auto appended = copies.back().second.append_sender_at(rows.sender_row, offset); !appended) {
    return std::unexpected(appended.error());
  }
  for (std::uint16_t const tile : held) {
    if (copied(tile) || std::ranges::find(receivers, tile) != receivers.end()) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(tile));
    copies.emplace_back(tile, schedules_[tile]);
    TileProgramSchedule& schedule = copies.back().second;
    schedule.hold_until = std::max(schedule.hold_until, timing->sender_end);
    schedule.horizon = std::max(schedule.horizon, timing->sender_end);
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    std::uint16_t const tile = receivers[i];
    if (copied(tile)) return std::unexpected(ExchangeError::duplicate_tile());
    if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(tile));
    copies.emplace_back(tile, schedules_[tile]);
    if (auto appended = copies.back().second.append_receiver_at(rows.receiver_rows[i], offset, payload); !appended) {
      return std::unexpected(appended.error());
    }
  }
  for (auto& [tile, schedule] : copies) schedules_[tile] = std::move(schedule);
  return timing;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset) const {
  return search_offset(sender, held, receivers, rows, payload, minimum_offset, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset) const {
  return search_offset(sender, held, receivers, rows, payload, minimum_offset, false);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::search_offset(
    std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
    const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset, bool validate) const {
  if (receivers.size() != rows.receiver_rows.size()) return fail(rule::receiver_row_count);
  if (sender >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(sender));
  auto const send = sender_row_timing(rows.sender_row, 0);
  if (!send) return std::unexpected(send.error());
  std::uint64_t const lead = send->send_start;
  std::uint64_t const send_end = send->send_end;
  const TileProgramSchedule& sender_schedule = schedules_[sender];

  // Receive row timings at offset 0, computed on first use (in receiver order).
  std::vector<std::optional<ReceiveRowTiming>> row_timings(receivers.size());

  std::uint64_t offset = minimum_offset;
  while (true) {
    std::uint64_t const pass_start = offset;

    // Sender: after its hold, its placed sends, and not with a receive event on the first two
    // cycles of the new send.
    offset = raise_by_difference(offset, sender_schedule.hold_until, lead);
    bool moved = true;
    while (moved) {
      moved = false;
      for (const ScheduledSenderRow& row : sender_schedule.sender_rows) {
        if (offset + lead < row.end && row.start < offset + send_end) {
          if (row.end < lead) return fail(rule::send_offset_order);
          offset = row.end - lead;
          moved = true;
        }
      }
      while (std::ranges::any_of(sender_schedule.events, [&](const ReceiveEvent& e) {
        return e.cycle == offset + lead || e.cycle == offset + lead + 1;
      })) {
        ++offset;
        moved = true;
      }
      if (offset + send_end > u32_limit || offset + lead + 1 > u32_limit) return fail(rule::send_offset_overflow);
    }

    // Held tiles must be free.
    for (std::uint16_t const tile : held) {
      if (tile >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(tile));
      const TileProgramSchedule& schedule = schedules_[tile];
      offset = std::max<std::uint64_t>(offset, schedule.hold_until);
      for (const ScheduledSenderRow& row : schedule.sender_rows) offset = std::max<std::uint64_t>(offset, row.end);
    }

    // Receivers: after their open stream, and without forbidden coincidences.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      std::uint16_t const receiver = receivers[i];
      if (receiver >= schedules_.size()) return std::unexpected(ExchangeError::tile_out_of_range(receiver));
      if (!row_timings[i]) {
        auto timing = receive_row_timing(rows.receiver_rows[i], 0);
        if (!timing) return std::unexpected(timing.error());
        row_timings[i] = std::move(*timing);
      }
      const ReceiveRowTiming& timing = *row_timings[i];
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
        auto const window =
            scheduled_receive_window(timing, static_cast<std::uint32_t>(offset), payload, schedule.open_stream);
        if (!window) return std::unexpected(window.error());
        if (window_fits(schedule, timing, *window)) break;
        ++offset;
      }
    }

    if (offset != pass_start) continue;
    if (!validate) return static_cast<std::uint32_t>(offset);

    // Trial encoding of every affected tile; an unaligned SENDPICP moves the transfer on.
    auto const place = static_cast<std::uint32_t>(offset);
    std::optional<ExchangeError> failure;
    TileProgramSchedule trial = sender_schedule;
    if (auto appended = trial.append_sender_at(rows.sender_row, place); !appended) {
      failure = appended.error();
    } else if (auto finished = trial.finish(); !finished) {
      failure = finished.error();
    }
    for (std::size_t i = 0; i < receivers.size() && !failure; ++i) {
      TileProgramSchedule receiver_trial = schedules_[receivers[i]];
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

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.horizons.reserve(schedules_.size());
  for (const TileProgramSchedule& schedule : schedules_) result.horizons.push_back(schedule.horizon);
  result.maximum_horizon = event_cycles();
  result.programs.resize(schedules_.size());
  for (std::size_t tile = 0; tile < schedules_.size(); ++tile) {
    const TileProgramSchedule& schedule = schedules_[tile];
    if (schedule.horizon == 0) continue;
    auto words = schedule.finish();
    if (!words) return std::unexpected(words.error());
    if (auto valid = diagnostic::validate_tile_program(tile, schedule, *words); !valid) {
      return std::unexpected(valid.error());
    }
    result.programs[tile] = std::move(*words);
  }
  return result;
}

}  // namespace txu_exchange
