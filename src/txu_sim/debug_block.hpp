// The per-tile debug block of the simulated device at 0x30000 + 64 x tile: seven contexts per tile
// with run state, program counter, status and sixteen M registers, stop requests, single debug
// instructions on stopped or inactive contexts, and exception clears.
#pragma once

#include <array>
#include <cstdint>

namespace txu_sim {

struct State;

inline constexpr std::uint32_t debug_base = 0x30000;
inline constexpr std::uint32_t debug_block_bytes = 64;
inline constexpr std::uint32_t contexts_per_tile = 7;

namespace debug_register {
inline constexpr std::uint32_t context_states = 0x00;
inline constexpr std::uint32_t stop_request = 0x04;
inline constexpr std::uint32_t instruction = 0x0C;
inline constexpr std::uint32_t context_select = 0x10;
inline constexpr std::uint32_t exception_clear = 0x18;
inline constexpr std::uint32_t data = 0x1C;
inline constexpr std::uint32_t instruction_status = 0x20;
inline constexpr std::uint32_t control = 0x24;
inline constexpr std::uint32_t exchange_state0 = 0x28;
inline constexpr std::uint32_t exchange_state1 = 0x2C;
}  // namespace debug_register

// Run states of a context.
inline constexpr std::uint32_t context_inactive = 0;
inline constexpr std::uint32_t context_running = 1;
inline constexpr std::uint32_t context_stopped = 2;
inline constexpr std::uint32_t context_completed = 3;

// Error codes in bits 0 to 2 of the instruction status; bit 3 is busy.
inline constexpr std::uint32_t instruction_busy = 0x8;
inline constexpr std::uint32_t instruction_unknown = 1;
inline constexpr std::uint32_t instruction_context_running = 2;
inline constexpr std::uint32_t instruction_bad_address = 3;
inline constexpr std::uint32_t instruction_bad_context = 4;

struct Context {
  std::uint32_t state = context_inactive;
  std::uint32_t pc = 0;
  std::uint32_t status = 0;  // the exception in bits 4 to 7
  std::array<std::uint32_t, 16> m{};
  // Stopped by a stop request; clearing the request lets it run again.
  bool debug_stopped = false;

  std::uint32_t exception() const { return (status >> 4) & 0xF; }
};

struct TileContexts {
  std::array<Context, contexts_per_tile> contexts{};
  std::uint32_t receive_error = 0;  // 3 bits, shown in bits 27 to 29 of the context-state word
};

// Reactions to accesses of the debug block; `offset` lies in [debug_base, window end).
void debug_block_written(State& state, std::uint32_t offset, std::uint32_t value);
std::uint32_t debug_block_read(State& state, std::uint32_t offset, std::uint32_t stored);

}  // namespace txu_sim
