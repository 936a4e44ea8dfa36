// The failures an unvalidated append and the final check can meet, by what they depend on.
//
// A transfer's own rules, the same wherever it is placed: the payload check, its route and the
// addresses patched into it (route_transfer), its tiles (below the tile count; sender, held
// partner and receivers all distinct), as many receiver rows as receivers, the timing of its rows
// at offset 0, a receiver row with a stream start and a pointer (the open stream's ends are fitted
// to them), the events of its receive window compatible with each other (a window elsewhere has
// the same events shifted, less those a continued stream drops, and fewer events never break the
// rule), none of them at the phase entry, a receive address range within 32 bits, and a sender
// row that encodes on its own: one SEND Explicit, a payload of one word per cycle of the send.
//
// Rules that depend on the placement and are not alignment:
// - Every u32 cycle overflow of the offset search, the timings, the memory-safe offset and the
//   validator's decoding. An unvalidated append places a transfer at most two cycles after the
//   phase's horizon H before it: the ready cycle is the end of an appended transfer, every step of
//   the search lands at most one cycle past a row, event, hold or open stream end of the
//   transfer's tiles (all within H), and the memory-safe offset moves a window start to the end
//   of an earlier access (within H too). Its rows then end by H + 2 + its span. So while the spans
//   of all transfers, three cycles each added, stay within 32 bits, no cycle overflows, in any
//   order of appends.
// - "SENDPICP operand" and "SENDPICP source overflow": a pair of receive controls that falls
//   inside a send is issued by a SENDPICP that carries the source address reached there, up to
//   the send's last word. A send whose last word's address fits the 18-bit field never fails.
// Every other rule of the append holds at an offset the search returns (a send overlapping
// another, a control on the first two cycles of a send, overlapping receive streams,
// incompatible controls at one cycle across windows), and so does every rule of the encoder but
// alignment: its events come in cycle order after the rows and events before them, a pair of
// controls is a pointer with a source or teardown, a control inside a send lies between its
// third cycle and its end, and nothing lies past the tile's horizon. The validator re-reads what
// the encoder wrote.
#include "txu_codegen/exchange/alignment_only_failures.hpp"

#include <algorithm>
#include <expected>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/tile_program_schedule.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

// Transfers per task of the phase check on the pool.
constexpr std::size_t transfer_grain = 64;

// A task of the phase check met a transfer without an alignment_only_span.
struct NoSpan {};

// The end of the sender row at offset 0 when it encodes on its own and the source address of its
// last word fits a SENDPICP, else nothing.
std::optional<std::uint32_t> sender_row_span(const txu_exchange::TransferRow& row) {
  auto const timing = txu_exchange::sender_row_timing(row, 0);
  if (!timing) return std::nullopt;
  txu_exchange::TileProgramSchedule alone;
  if (!alone.append_sender_at(row, 0) || !alone.finish()) return std::nullopt;
  auto const explicit_send = std::ranges::find_if(row, txu_exchange::is_send_explicit);
  if (explicit_send == row.end()) return std::nullopt;
  std::uint64_t const last_word =
      std::uint64_t{txu_exchange::send_address_field(*explicit_send)} + (timing->send_end - timing->send_start) - 1;
  if (last_word > txu_exchange::max_address_field) return std::nullopt;
  return timing->end;
}

// The end of the receive window at offset 0 when the receiver row keeps its own rules, else nothing.
std::optional<std::uint32_t> receiver_row_span(const txu_exchange::TransferRow& row, std::uint32_t payload) {
  auto const timing = txu_exchange::receive_row_timing(row, 0);
  if (!timing || !(timing->source || timing->format_start) || !timing->pointer) return std::nullopt;
  if (timing->pointer_address &&
      std::uint64_t{*timing->pointer_address} + std::uint64_t{payload} * (timing->paired ? 8 : 4) > 0xFFFFFFFFu) {
    return std::nullopt;
  }
  auto const window = txu_exchange::scheduled_receive_window(*timing, 0, payload, std::nullopt);
  if (!window) return std::nullopt;
  if (std::ranges::any_of(window->events, [](const txu_exchange::ReceiveEvent& e) { return e.cycle == 0; })) {
    return std::nullopt;
  }
  return window->end;
}

}  // namespace

std::optional<std::uint32_t> alignment_only_span(const txu_exchange::Topology& topology, const PendingTransfer& t,
                                                 const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  std::vector<std::uint16_t> tiles = t.tiles();
  if (std::ranges::any_of(tiles, [&](std::uint16_t tile) { return tile >= tile_count; })) return std::nullopt;
  std::ranges::sort(tiles);
  if (std::ranges::adjacent_find(tiles) != tiles.end()) return std::nullopt;
  auto const route = route_transfer(topology, t, receive);
  if (!route || route->rows.receiver_rows.size() != t.destinations.size()) return std::nullopt;
  std::optional<std::uint32_t> span = sender_row_span(route->rows.sender_row);
  for (const txu_exchange::TransferRow& row : route->rows.receiver_rows) {
    if (!span) break;
    std::optional<std::uint32_t> const window = receiver_row_span(row, route->count);
    span = window ? std::optional(std::max(*span, *window)) : std::nullopt;
  }
  return span;
}

bool fails_only_on_alignment(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                             const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  // Activities name a transfer with 32 bits.
  if (transfers.size() > 0xFFFFFFFFu) return false;
  std::size_t const tasks = (transfers.size() + transfer_grain - 1) / transfer_grain;
  // Per task, the sum of its transfers' spans and three cycles each; a task fails at a transfer
  // without a span.
  auto const sums =
      pool.ordered_map<std::uint64_t, NoSpan>(tasks, [&](std::size_t task) -> std::expected<std::uint64_t, NoSpan> {
        std::uint64_t sum = 0;
        std::size_t const end = std::min(transfers.size(), (task + 1) * transfer_grain);
        for (std::size_t i = task * transfer_grain; i < end; ++i) {
          std::optional<std::uint32_t> const span = alignment_only_span(topology, transfers[i], receive, tile_count);
          if (!span) return std::unexpected(NoSpan{});
          sum += std::uint64_t{*span} + 3;
        }
        return sum;
      });
  if (!sums) return false;
  std::uint64_t total = 0;
  for (std::uint64_t const sum : *sums) total += sum;
  return total <= 0xFFFFFFFFu;
}

}  // namespace txu_codegen::exchange
