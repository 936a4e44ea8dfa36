// One tile's part in one exchange phase: its sender rows at their offsets and its receive events,
// and the encoder that turns them into the tile's exchange program words.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"

namespace txu_exchange {

struct ScheduledSenderRow {
  TransferRow words{};
  std::uint32_t start = 0;  // send start cycle
  std::uint32_t end = 0;    // send end cycle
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
  std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(const TransferRow& row, std::uint32_t offset,
                                                                           std::uint32_t payload);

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

}  // namespace txu_exchange
