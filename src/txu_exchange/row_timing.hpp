// Timing of transfer rows: when a sender row's data leaves, the timed and classified receive
// events of a receiver row, which receive events may share a cycle, and the receive window of a
// receiver row placed at an offset after the stream its tile already has open.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_exchange/error.hpp"

namespace txu_exchange {

// A transfer row: Sync 3, the timed program of one endpoint, Return, zero words after it.
using TransferRow = std::array<std::uint32_t, 9>;

struct SenderRowTiming {
  std::uint32_t send_start = 0;  // start of the first SEND Explicit or SEND Offset
  std::uint32_t send_end = 0;    // end of the last of them
  std::uint32_t end = 0;         // cycle of the row's Return

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// Kinds of receive events.
namespace receive_kind {
inline constexpr std::uint8_t source = 0;           // XPIC selecting a source tile
inline constexpr std::uint8_t teardown = 1;         // XPIC disconnecting the multiplexer
inline constexpr std::uint8_t paired_source = 2;    // XPIC source of a paired receive
inline constexpr std::uint8_t paired_teardown = 3;  // XPIC teardown of a paired receive
inline constexpr std::uint8_t paired_pointer = 4;   // PIC receive pointer inside a paired format
inline constexpr std::uint8_t pointer = 5;          // PIC receive pointer: tile byte address / 4
inline constexpr std::uint8_t paired_format = 6;    // PIC marker: 1 or 2 opens the paired format, 0 closes it
}  // namespace receive_kind

struct ReceiveEvent {
  std::uint32_t cycle = 0;  // when the control takes effect
  std::uint32_t word = 0;   // the PIC or XPIC control word (its duration field has no meaning here)
  std::uint8_t kind = 0;    // receive_kind

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

void debug_format(std::string& out, const ReceiveEvent& event);

// The kind of a PIC or XPIC control word, outside a paired format.
std::uint8_t receive_event_kind(std::uint32_t control_word);

struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events = {};  // in row order
  std::optional<std::uint32_t> teardown = {};
  std::optional<std::uint32_t> source = {};
  std::optional<std::uint32_t> format_start = {};
  std::optional<std::uint32_t> format_end = {};
  std::optional<std::uint32_t> pointer = {};
  std::optional<std::uint32_t> pointer_address = {};  // tile byte address of the pointer
  std::uint32_t end = 0;                              // cycle of the row's Return
  bool paired = false;
};

// The last receive appended to a tile's schedule.
struct OpenReceiveStream {
  std::optional<std::uint32_t> format_value = {};  // value of its paired format start marker
  std::optional<std::uint32_t> format_end = {};    // cycle of its paired format end
  std::optional<std::uint32_t> next_address = {};  // where a contiguous continuation would write
  std::uint32_t stream_end = 0;
  std::uint32_t payload_end = 0;
  bool paired = false;

  friend bool operator==(const OpenReceiveStream&, const OpenReceiveStream&) = default;
};

// A receiver row placed at an offset.
struct ScheduledReceiverWindow {
  std::vector<ReceiveEvent> events = {};  // absolute cycles, sorted
  std::optional<std::uint32_t> pointer_address = {};
  std::uint32_t stream_start = 0;  // source control, or paired format start without a source
  std::uint32_t stream_end = 0;    // stream_start + payload
  std::uint32_t pointer_cycle = 0;
  std::uint32_t payload_end = 0;  // pointer_cycle + payload
  std::uint32_t end = 0;
  bool continues_format = false;  // continues the open paired format
};

struct ScheduledReceiverTiming {
  std::optional<std::uint32_t> pointer = {};
  std::uint32_t start = 0;  // source, or paired format start
  std::uint32_t stop = 0;   // teardown, or paired format end
  std::uint32_t end = 0;    // the row's Return

  friend bool operator==(const ScheduledReceiverTiming&, const ScheduledReceiverTiming&) = default;
};

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const TransferRow& row, std::uint32_t offset);

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const TransferRow& row, std::uint32_t offset);
// The same into `timing`, reusing its event buffer; on failure `timing` holds no meaning.
std::expected<void, ExchangeError> receive_row_timing_into(const TransferRow& row, std::uint32_t offset,
                                                           ReceiveRowTiming& timing);

// `timing` is a receive_row_timing at offset 0; `payload` is the stream's length in cycles.
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t payload,
    const std::optional<OpenReceiveStream>& open_stream);
// The same into `window`, reusing its event buffer; on failure `window` holds no meaning.
std::expected<void, ExchangeError> scheduled_receive_window_into(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                                 std::uint32_t payload,
                                                                 const std::optional<OpenReceiveStream>& open_stream,
                                                                 ScheduledReceiverWindow& window);

std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const TransferRow& row,
                                                                                std::uint32_t offset);

// The rule for receive events sharing a cycle, on events sorted by cycle: one per cycle, or a
// pointer together with a source or teardown (issued together by one SENDPICP).
std::expected<void, ExchangeError> check_simultaneous_receive_events(std::span<const ReceiveEvent> sorted_events);

// Whether two events at one cycle may be issued together.
bool compatible_receive_pair(std::uint8_t kind_a, std::uint8_t kind_b);

// Stable sort by cycle.
void sort_receive_events(std::vector<ReceiveEvent>& events);

}  // namespace txu_exchange
