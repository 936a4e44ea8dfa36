// Debug block accesses: context states, stop requests, exception clears and debug instructions.
#include "txu_sim/debug_block.hpp"

#include "txu_sim/state.hpp"

namespace txu_sim {

namespace {

// Each tile owns a block of debug_block_bytes starting at debug_base; offset selects a register
// inside it, converted to a word index into registers.
std::uint32_t& reg(State& state, std::uint32_t tile, std::uint32_t offset) {
  return state.registers[(debug_base + debug_block_bytes * tile + offset) / 4];
}

// Bit c of mask covers context c. A set bit stops a running context unless it is listed in
// contexts_never_stopping. A clear bit resumes only a context stopped this way, so contexts
// stopped by an exception stay stopped.
void stop_requested(State& state, std::uint32_t tile, std::uint32_t mask) {
  TileContexts& tile_contexts = state.contexts(tile);
  for (std::uint32_t c = 0; c < contexts_per_tile; ++c) {
    Context& context = tile_contexts.contexts[c];
    if ((mask >> c & 1) != 0) {
      if (context.state == context_running && !state.faults.contexts_never_stopping.contains({tile, c})) {
        context.state = context_stopped;
        context.debug_stopped = true;
      }
    } else if (context.debug_stopped) {
      context.state = context_running;
      context.debug_stopped = false;
    }
  }
}

// A context stopped by an exception runs on once the exception is cleared.
void exceptions_cleared(State& state, std::uint32_t tile, std::uint32_t mask) {
  // Clears status bits 4 to 7 of each selected context, and selecting context 0 also clears the
  // tile's receive error. A context that had no exception, or that was stopped by debug, is not
  // resumed.
  TileContexts& tile_contexts = state.contexts(tile);
  for (std::uint32_t c = 0; c < contexts_per_tile; ++c) {
    if ((mask >> c & 1) == 0) continue;
    Context& context = tile_contexts.contexts[c];
    const bool had_exception = context.exception() != 0;
    context.status &= ~0xF0U;
    if (c == 0) tile_contexts.receive_error = 0;
    if (had_exception && context.state == context_stopped && !context.debug_stopped) context.state = context_running;
  }
}

// Word aligned, with all four bytes inside tile SRAM.
bool valid_word_address(std::uint32_t address) { return address % 4 == 0 && TileSram::contains(address, 4); }

// Runs one debug instruction; returns its error code.
std::uint32_t execute(State& state, std::uint32_t tile, std::uint32_t word) {
  // The context comes from context_select. An out-of-range index or a running context returns an
  // error before any register changes.
  const std::uint32_t selected = reg(state, tile, debug_register::context_select);
  if (selected >= contexts_per_tile) return instruction_bad_context;
  Context& context = state.contexts(tile).contexts[selected];
  if (context.state == context_running) return instruction_context_running;
  std::uint32_t& data = reg(state, tile, debug_register::data);
  // The mask leaves bits 20 to 23 free, and they pick the m register that is copied into the data
  // register; for example 0x43508070 reads m[5].
  if ((word & 0xFF0FFFFFU) == 0x43008070U) {
    data = context.m[(word >> 20) & 0xF];
    return 0;
  }
  switch (word) {
    case 0x41000070:
      context.m[0] = data;
      return 0;
    case 0x41010070:
      context.m[1] = data;
      return 0;
    case 0x41000000:
      context.m[0] = context.pc;
      return 0;
    case 0x41000001:
      context.m[0] = context.status;
      return 0;
    case 0x01F01000:
      // Loads and stores take their address from m[1] and their value from or into m[0], failing
      // with instruction_bad_address when it is unaligned or outside tile SRAM.
      if (!valid_word_address(context.m[1])) return instruction_bad_address;
      context.m[0] = state.sram.read_u32(tile, context.m[1]);
      return 0;
    case 0x4F10F000:
      if (!valid_word_address(context.m[1])) return instruction_bad_address;
      state.sram.tile(tile).write_u32(context.m[1], context.m[0]);
      return 0;
    default:
      return instruction_unknown;
  }
}

}  // namespace

void debug_block_written(State& state, std::uint32_t offset, std::uint32_t value) {
  // The block index gives the tile and the remainder gives the register; for example, debug_base +
  // 2 * debug_block_bytes + r is register r of tile 2.
  const std::uint32_t tile = (offset - debug_base) / debug_block_bytes;
  switch ((offset - debug_base) % debug_block_bytes) {
    case debug_register::stop_request:
      stop_requested(state, tile, value);
      // Stop and clear writes can both change context states, so execution_unblocked is called
      // after each of them.
      execution_unblocked(state);
      return;
    case debug_register::exception_clear:
      exceptions_cleared(state, tile, value);
      execution_unblocked(state);
      return;
    case debug_register::instruction: {
      std::uint32_t status = execute(state, tile, value);
      // Injected faults: a configured status word replaces the real result, and tiles marked busy
      // get instruction_busy added to the result whatever it was.
      if (auto fault = state.faults.instruction_status_words.find(tile);
          fault != state.faults.instruction_status_words.end()) {
        status = fault->second;
      }
      if (state.faults.busy_instruction_tiles.contains(tile)) status |= instruction_busy;
      reg(state, tile, debug_register::instruction_status) = status;
      return;
    }
    default:
      return;
  }
}

// Only context_states is computed; other registers return `stored`, and a tile with no entry reads
// as 0. Each context has two bits at 2c, and the receive error sits in bits 27 to 29; for example,
// context 0 in state 1 and context 1 in state 2 read as 0x9.
std::uint32_t debug_block_read(State& state, std::uint32_t offset, std::uint32_t stored) {
  if ((offset - debug_base) % debug_block_bytes != debug_register::context_states) return stored;
  const std::uint32_t tile = (offset - debug_base) / debug_block_bytes;
  const auto found = state.tiles.find(tile);
  if (found == state.tiles.end()) return 0;
  std::uint32_t word = (found->second.receive_error & 7) << 27;
  for (std::uint32_t c = 0; c < contexts_per_tile; ++c) word |= (found->second.contexts[c].state & 3) << (2 * c);
  return word;
}

}  // namespace txu_sim
