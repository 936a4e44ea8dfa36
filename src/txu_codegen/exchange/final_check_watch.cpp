// Final check watch: per tile the transfers still to come, where their appends can reach the
// tile's program, and the suspects whose programs fail.
//
// Why a failure can be final. A tile's program is encoded segment after segment (the gaps between
// its sender rows and the rows themselves), each segment's receive events in cycle order from the
// word-count parity the segments before it leave. An unaligned SENDPICP fails at one pair of
// receive controls at cycle c, and what the encoder did up to there depends only on the tile's rows
// and events at cycles up to c: the lengths of the instructions before the pair are bounded by
// events and rows at or before it, and the pair's alignment is checked before anything after it
// is read. The horizon, which closes the last gap, is read only after its last event. So once no
// later append can add or remove an event or a row of the tile at or before c, the tile's final
// program fails at c or earlier, and so does the final check of the complete schedule.
//
// What a later append can change on a tile: as a receiver, a window's events and the removal of
// the open stream's teardown or paired-format end (at its stream end and format end); as a
// sender, a row from its send start on (the gap it lands in keeps its events before the row);
// as a held partner, only its hold and horizon. Every append that succeeds places a receiver's
// window with its stream start at or after the open stream's end and its pointer at or after the
// open stream's payload end (anything else fails the append, and with it the candidate, so the
// decision to drop it is the same). Open streams only move later. So a transfer not yet appended
// is placed at an offset of at least the largest of (stream end − stream lead, payload end −
// pointer lead) over those receivers that have an open stream now; its sender row starts at that
// offset plus its send lead, and its window's events lie at or after that offset plus its
// earliest event's lead (a moved teardown lies at the stream end, later still). The least of these
// over the tile's transfers still to come, and its open stream's ends, is a cycle before which no
// append reaches the tile: the frontier. A failing pair before the frontier is final.
//
// Appends are not validated, so where each lands does not depend on whether a tile encodes: the
// watch only reads the schedule. A failing tile is checked 64 appends after it first fails, then
// at doubling intervals, since its frontier only moves on as receivers' open streams do.
#include "txu_codegen/exchange/final_check_watch.hpp"

#include <algorithm>
#include <limits>

#include "txu_exchange/row_timing.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::size_t first_check_interval = 64;

}  // namespace

FinalCheckWatch::FinalCheckWatch(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                                 const ReceiveConfiguration& receive, std::uint16_t tile_count)
    : topology_(topology),
      transfers_(transfers),
      receive_(receive),
      send_start_(std::size_t{tile_count} + 1, 0),
      receive_start_(std::size_t{tile_count} + 1, 0),
      routes_(transfers.size()),
      destination_start_(transfers.size() + 1, 0),
      suspected_(tile_count, 0) {
  std::size_t const n = transfers.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    if (t.source < tile_count) ++send_start_[t.source + 1u];
    for (auto const& destination : t.destinations) {
      if (destination.first < tile_count) ++receive_start_[destination.first + 1u];
    }
    destination_start_[i + 1] = destination_start_[i] + t.destinations.size();
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    send_start_[tile + 1] += send_start_[tile];
    receive_start_[tile + 1] += receive_start_[tile];
  }
  sends_.resize(send_start_.back());
  receives_.resize(receive_start_.back());
  std::vector<std::size_t> send_fill(send_start_.begin(), send_start_.end() - 1);
  std::vector<std::size_t> receive_fill(receive_start_.begin(), receive_start_.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    if (t.source < tile_count) sends_[send_fill[t.source]++] = static_cast<std::uint32_t>(i);
    for (std::size_t k = 0; k < t.destinations.size(); ++k) {
      std::uint16_t const tile = t.destinations[k].first;
      if (tile < tile_count) receives_[receive_fill[tile]++] = {static_cast<std::uint32_t>(i), k};
    }
  }
  receivers_.resize(destination_start_.back());
}

const FinalCheckWatch::Route& FinalCheckWatch::route(std::size_t i) {
  Route& r = routes_[i];
  if (r.known) return r;
  r.known = true;
  auto const routed = route_transfer(topology_, transfers_[i], receive_);
  if (!routed) return r;
  auto const send = txu_exchange::sender_row_timing(routed->rows.sender_row, 0);
  if (!send || routed->rows.receiver_rows.size() != transfers_[i].destinations.size()) return r;
  for (std::size_t k = 0; k < routed->rows.receiver_rows.size(); ++k) {
    auto const timing = txu_exchange::receive_row_timing(routed->rows.receiver_rows[k], 0);
    if (!timing) return r;
    std::optional<std::uint32_t> const stream = timing->source ? timing->source : timing->format_start;
    if (!stream || !timing->pointer) return r;
    std::uint32_t first = *stream;
    for (const txu_exchange::ReceiveEvent& event : timing->events) {
      if (event.kind != txu_exchange::receive_kind::teardown) first = std::min(first, event.cycle);
    }
    receivers_[destination_start_[i] + k] = ReceiverLeads{*stream, *timing->pointer, first};
  }
  r.send = send->send_start;
  r.routed = true;
  return r;
}

std::uint64_t FinalCheckWatch::least_offset(const MaterializedSchedule& partial, std::size_t i) {
  const PendingTransfer& t = transfers_[i];
  std::span<const txu_exchange::TileProgramSchedule> const schedules = partial.builder.schedules();
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < t.destinations.size(); ++k) {
    std::uint16_t const tile = t.destinations[k].first;
    if (tile >= schedules.size() || !schedules[tile].open_stream) continue;
    const txu_exchange::OpenReceiveStream& open = *schedules[tile].open_stream;
    const ReceiverLeads& leads = receivers_[destination_start_[i] + k];
    offset = std::max(
        {offset, std::int64_t{open.stream_end} - leads.stream, std::int64_t{open.payload_end} - leads.pointer});
  }
  return static_cast<std::uint64_t>(offset);
}

std::uint64_t FinalCheckWatch::frontier(const MaterializedSchedule& partial, std::uint16_t tile, std::uint64_t enough) {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  auto const appended = [&](std::size_t i) { return partial.timings[i].has_value(); };
  const txu_exchange::TileProgramSchedule& schedule = partial.builder.schedules()[tile];
  for (std::size_t e = receive_start_[tile]; e < receive_start_[tile + 1]; ++e) {
    auto const [i, k] = receives_[e];
    if (appended(i)) continue;
    if (!schedule.open_stream || !route(i).routed) return 0;
    const txu_exchange::OpenReceiveStream& open = *schedule.open_stream;
    least = std::min<std::uint64_t>({least, open.stream_end, open.format_end.value_or(open.stream_end)});
    least = std::min(least, least_offset(partial, i) + receivers_[destination_start_[i] + k].first);
    if (least <= enough) return least;
  }
  for (std::size_t e = send_start_[tile]; e < send_start_[tile + 1]; ++e) {
    std::uint32_t const i = sends_[e];
    if (appended(i)) continue;
    const Route& r = route(i);
    if (!r.routed) return 0;
    least = std::min(least, least_offset(partial, i) + r.send);
    if (least <= enough) return least;
  }
  return least;
}

bool FinalCheckWatch::doomed(const MaterializedSchedule& partial) {
  ++appends_;
  if (partial.order.empty()) return false;
  const PendingTransfer& t = transfers_[partial.order.back()];
  // Only a transfer's source and receivers get rows and events.
  auto const consider = [&](std::uint16_t tile) {
    if (tile >= suspected_.size() || suspected_[tile] || partial.builder.tile_encodes(tile)) return;
    suspected_[tile] = 1;
    suspects_.push_back(Suspect{tile, appends_ + first_check_interval, first_check_interval});
  };
  consider(t.source);
  for (auto const& destination : t.destinations) consider(destination.first);
  for (std::size_t s = 0; s < suspects_.size();) {
    Suspect& suspect = suspects_[s];
    if (suspect.next_check > appends_) {
      ++s;
      continue;
    }
    if (partial.builder.tile_encodes(suspect.tile)) {
      suspected_[suspect.tile] = 0;
      suspect = suspects_.back();
      suspects_.pop_back();
      continue;
    }
    std::optional<std::uint32_t> const cycle = partial.builder.unaligned_sendpicp_cycle(suspect.tile);
    if (cycle && *cycle < frontier(partial, suspect.tile, *cycle)) return true;
    suspect.interval *= 2;
    suspect.next_check = appends_ + suspect.interval;
    ++s;
  }
  return false;
}

}  // namespace txu_codegen::exchange
