// The simulated device's receive pipeline: how long a word takes from a tile's incoming
// multiplexer into its SRAM, and when controls take effect. These are the device's own figures;
// the exchange encoder derives its row timing separately, so a disagreement between the two shows.
#pragma once

#include <cstdint>

namespace txu_sim::receive_pipeline {

// A word that reaches the multiplexer in cycle a is captured in a + capture_delay when the
// multiplexer selects its sender in that cycle.
inline constexpr std::int64_t capture_delay = 1;
// A word captured in cycle k is written in k + write_delay + cycles_per_row x R, R being the
// receiver's row (physical identifier >> row_shift).
inline constexpr std::int64_t write_delay = 52;
inline constexpr std::int64_t cycles_per_row = 2;
inline constexpr std::uint32_t row_shift = 6;
// Controls carried by a send (SEND with one control, SENDPICP) take effect this many cycles after
// the send starts; control words take effect at the end of their instruction.
inline constexpr std::int64_t send_control_delay = 1;
// A paired item is complete one cycle after the later of its arrivals at the two tiles of the pair.
inline constexpr std::int64_t paired_completion_delay = 1;
// A tile writes a paired item only when its paired format was open this many cycles earlier.
inline constexpr std::int64_t paired_format_lead = 2;

// Cycles from capture to write on the tile with physical identifier `receiver`.
constexpr std::int64_t write_latency(std::uint32_t receiver) {
  return write_delay + cycles_per_row * static_cast<std::int64_t>(receiver >> row_shift);
}

}  // namespace txu_sim::receive_pipeline
