// The fixed rule names that ExchangeError::Schedule carries. Callers compare them as whole strings
// (the offset search retries exactly on `sendpicp_instruction_alignment`), so every raiser uses
// these constants instead of spelling the text again.
#pragma once

#include <string_view>

namespace txu_exchange::rule {

// Decoder.
inline constexpr std::string_view truncated_sendpicp_payload = "truncated SENDPICP payload";
inline constexpr std::string_view diagnostic_row_address_overflow = "diagnostic row address overflow";
inline constexpr std::string_view diagnostic_event_horizon_overflow = "diagnostic event horizon overflow";

// Transfer rows.
inline constexpr std::string_view sender_delay = "sender delay";
inline constexpr std::string_view multicast_start_cycle = "multicast start cycle";
inline constexpr std::string_view multicast_receive_cycle = "multicast receive cycle";
inline constexpr std::string_view send_instruction_operand = "send instruction operand";
inline constexpr std::string_view paired_source_timing = "paired source timing";
inline constexpr std::string_view paired_receive_coincident_controls = "paired receive coincident controls";
inline constexpr std::string_view paired_receive_horizon_overflow = "paired receive horizon overflow";
inline constexpr std::string_view paired_receive_row_capacity = "paired receive row capacity";
// Raised by check_simultaneous_receive_events when three or more receive events share a cycle, or
// two that are not a pointer beside an unpaired source or teardown.
inline constexpr std::string_view incompatible_simultaneous_receive_controls =
    "incompatible simultaneous receive controls";
inline constexpr std::string_view point_receiver_patch_index = "point receiver patch index";
inline constexpr std::string_view send_control = "send control";
// Raised by sender_row_timing when no SEND Explicit or SEND Offset lies before the Return.
inline constexpr std::string_view sender_payload = "sender payload";
inline constexpr std::string_view sendpicp_precedes_initial_outgoing_send = "SENDPICP precedes initial outgoing SEND";
inline constexpr std::string_view sendpicp_outgoing_group = "SENDPICP outgoing group";
inline constexpr std::string_view sender_word_offset_overflow = "sender word offset overflow";
inline constexpr std::string_view sender_byte_offset_overflow = "sender byte offset overflow";

// Row timing and receive windows.
inline constexpr std::string_view sender_row_entry = "sender row entry";
// With sender_row_entry just above: word 0 of the row is not phase_entry_sync_word.
inline constexpr std::string_view receive_row_entry = "receive row entry";
// No Return among words 1 to 8 of a sender row; receive_row_return below is the same for a receive
// row.
inline constexpr std::string_view sender_row_return = "sender row return";
inline constexpr std::string_view receive_row_return = "receive row return";
// The running cycle, started at the offset, wraps while walking a sender row.
inline constexpr std::string_view sender_event_horizon_overflow = "sender event horizon overflow";
// Likewise for a receive row, including the one-cycle step to a SENDPICP's effect.
inline constexpr std::string_view receive_event_horizon_overflow = "receive event horizon overflow";
// Two controls of kind source or paired_source in one row; the next two rules do the same for
// teardowns and for pointers.
inline constexpr std::string_view multiple_receive_sources = "multiple receive sources";
inline constexpr std::string_view multiple_receive_teardowns = "multiple receive teardowns";
inline constexpr std::string_view multiple_receive_pointers = "multiple receive pointers";
// Two paired format markers with value 1 or 2; the next rule covers two with value 0.
inline constexpr std::string_view multiple_paired_format_starts = "multiple paired format starts";
inline constexpr std::string_view multiple_paired_format_ends = "multiple paired format ends";
// A paired format marker whose 18-bit value is not 0, 1 or 2.
inline constexpr std::string_view paired_receive_format_value = "paired receive format value";
// A format start with no end, or a paired source or teardown in a row without a format start.
inline constexpr std::string_view incomplete_paired_receive_format = "incomplete paired receive format";
// A row without a format start lacks its source or its teardown.
inline constexpr std::string_view incomplete_ordinary_receive_mux = "incomplete ordinary receive mux";
// Adding the window offset to an event, a stored time or the row end wraps.
inline constexpr std::string_view receive_offset_overflow = "receive offset overflow";
// Neither a source nor a format start to begin the stream from, in a window or a summary.
inline constexpr std::string_view receive_source_timing = "receive source timing";
// stream_start + payload wraps.
inline constexpr std::string_view receive_source_timing_overflow = "receive source timing overflow";
// The row timing holds no pointer, so the window's payload has no start.
inline constexpr std::string_view receive_pointer_event = "receive pointer event";
// pointer_cycle + payload wraps.
inline constexpr std::string_view receive_payload_timing_overflow = "receive payload timing overflow";
// The latest of stream end, payload end and row end, taken in 64 bits, does not fit in 32.
inline constexpr std::string_view receive_horizon_overflow = "receive horizon overflow";
// Raised by scheduled_receiver_timing when a row has neither a teardown nor a format end.
inline constexpr std::string_view receive_teardown_timing = "receive teardown timing";

// Tile program schedule and encoder.
inline constexpr std::string_view overlapping_outgoing_messages = "overlapping outgoing messages";
inline constexpr std::string_view unencodable_initial_send_control = "unencodable initial send control";
inline constexpr std::string_view overlapping_receive_streams = "overlapping receive streams";
inline constexpr std::string_view receive_address_overflow = "receive address overflow";
inline constexpr std::string_view plan_delay_order = "plan delay order";
inline constexpr std::string_view receive_event_order = "receive event order";
inline constexpr std::string_view receive_control_issue_interval = "receive control issue interval";
inline constexpr std::string_view receive_timed_event = "receive timed event";
inline constexpr std::string_view zero_event_advance = "zero event advance";
inline constexpr std::string_view delay_advance_overflow = "delay advance overflow";
inline constexpr std::string_view pic_delay_advance_overflow = "PIC delay advance overflow";
inline constexpr std::string_view xpic_delay_advance_overflow = "XPIC delay advance overflow";
inline constexpr std::string_view first_scheduled_event_is_not_a_delay = "first scheduled event is not a delay";
inline constexpr std::string_view scheduled_offset_truncates_a_send = "scheduled offset truncates a send";
inline constexpr std::string_view receive_control_at_phase_entry = "receive control at phase entry";
inline constexpr std::string_view receive_control_order = "receive control order";
inline constexpr std::string_view empty_sendpicp_interval = "empty SENDPICP interval";
inline constexpr std::string_view sendpicp_pic_control = "SENDPICP PIC control";
inline constexpr std::string_view sendpicp_xpic_control = "SENDPICP XPIC control";
inline constexpr std::string_view sendpicp_event_time = "SENDPICP event time";
inline constexpr std::string_view sendpicp_instruction_alignment = "SENDPICP instruction alignment";
inline constexpr std::string_view multiple_initial_sends = "multiple initial sends";
inline constexpr std::string_view sender_payload_overflow = "sender payload overflow";
inline constexpr std::string_view initial_send_size = "initial send size";
inline constexpr std::string_view send_control_at_phase_entry = "send control at phase entry";
inline constexpr std::string_view send_control_order = "send control order";
inline constexpr std::string_view send_control_beyond_payload = "send control beyond payload";
inline constexpr std::string_view empty_receive_control_continuation = "empty receive-control continuation";
inline constexpr std::string_view sendpicp_source_overflow = "SENDPICP source overflow";
inline constexpr std::string_view sendpicp_operand = "SENDPICP operand";
inline constexpr std::string_view sender_payload_horizon = "sender payload horizon";

// Phase program builder and offset search.
inline constexpr std::string_view receiver_row_count = "receiver row count";
inline constexpr std::string_view send_offset_overflow = "send offset overflow";
inline constexpr std::string_view send_offset_order = "send offset order";

// Tile program validator.
inline constexpr std::string_view encoded_tile_horizon_mismatch = "encoded tile horizon mismatch";
inline constexpr std::string_view unknown_encoded_exchange_instruction = "unknown encoded exchange instruction";
inline constexpr std::string_view encoded_incoming_control_mismatch = "encoded incoming-control mismatch";
inline constexpr std::string_view encoded_sender_interval_mismatch = "encoded sender interval mismatch";
inline constexpr std::string_view unexpected_encoded_outgoing_interval = "unexpected encoded outgoing interval";

// Host-exchange operations.
inline constexpr std::string_view host_target_operation_return = "host target operation return";
inline constexpr std::string_view local_host_operation_prefix = "local host operation prefix";
inline constexpr std::string_view local_host_operation_return = "local host operation return";

// Tile instruction operands of the tile code emitter.
inline constexpr std::string_view setzi_operand = "setzi operand";
inline constexpr std::string_view call_operand = "call operand";
inline constexpr std::string_view brz_operand = "brz operand";
inline constexpr std::string_view ld32_operand = "ld32 operand";
inline constexpr std::string_view st32_operand = "st32 operand";
inline constexpr std::string_view add_immediate_operand = "add immediate operand";

}  // namespace txu_exchange::rule
