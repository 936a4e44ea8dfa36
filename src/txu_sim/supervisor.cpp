// The supervisor interpreter: exactly the word vocabulary of the tile code emitter, on the
// supervisor context's registers (r0 to r15 are m0 to m15), with traps into routine bodies.
#include <string>

#include <fmt/core.h>

#include "txu_sim/routines.hpp"
#include "txu_sim/state.hpp"
#include "zelvor/log.hpp"

namespace txu_sim {

namespace {

constexpr std::string_view target = "txu_sim";

// Opcode fields: bits 31..24 hold the opcode, 23..20 register a and 19..16 register b. code_target
// turns the low 19 bits from a word index into a byte address, so 0x100 becomes 0x400.
constexpr std::uint32_t op(std::uint32_t word) { return word >> 24; }
constexpr std::uint32_t field_a(std::uint32_t word) { return (word >> 20) & 0xF; }
constexpr std::uint32_t field_b(std::uint32_t word) { return (word >> 16) & 0xF; }
constexpr std::uint32_t code_target(std::uint32_t word) { return (word & 0x7FFFF) * 4; }

constexpr std::uint32_t shift_left_12 = 0x4200A00C;
constexpr std::uint32_t active_sync = 0x41800003;
constexpr std::uint32_t inactive_word = 0x40C00000;
constexpr std::uint32_t inactive_sync = 0x41800001;
constexpr std::uint32_t checkpoint = 0x41801000;

// The pc must be word-aligned and lie inside [code_base, code_end).
bool fetchable(std::uint32_t pc) { return pc % 4 == 0 && pc >= code_base && pc < code_end; }

// Control-slot writes: 0x438080A0 + slot from r8 (slots 0, 1, 3, 4, 6) and 0x43F080A7 from r15.
std::optional<std::pair<std::uint32_t, std::uint32_t>> control_slot(std::uint32_t word) {
  // Maps each control-slot word to its (slot, source register) pair. Any other word gives nullopt
  // and so falls through to the vocabulary fault.
  switch (word) {
    case 0x438080A0:
      return std::pair(0u, 8u);
    case 0x438080A1:
      return std::pair(1u, 8u);
    case 0x438080A3:
      return std::pair(3u, 8u);
    case 0x438080A4:
      return std::pair(4u, 8u);
    case 0x438080A6:
      return std::pair(6u, 8u);
    case 0x43F080A7:
      return std::pair(7u, 15u);
    default:
      return std::nullopt;
  }
}

enum class Step : std::uint8_t { Next, Blocked };

// A routine body at `pc`: the trap word, the name, then the return word.
Step trap(State& state, TileRun& run, Context& supervisor, std::uint32_t trap_word) {
  // The trap word's low 16 bits give the name length. The name follows, padded to a multiple of 4,
  // then the return word; a 9-byte name pads to 12, which puts the return word at pc + 16.
  const std::uint32_t pc = supervisor.pc;
  const std::uint32_t length = trap_word & 0xFFFF;
  const std::uint32_t padded = (length + 3) / 4 * 4;
  const std::uint32_t return_word = pc + 4 + padded;
  // Faults on an empty name, any bit set in 23..16, or a return word that would pass code_end.
  if (length == 0 || (trap_word & 0x00FF0000) != 0 || return_word + 4 > code_end) {
    stop_with_fault(state, run,
                    {.tile = run.tile, .exception = exception::invalid_op, .pc = pc, .what = "malformed trap"});
    return Step::Blocked;
  }
  std::string name(length, '\0');
  // The name is read directly from the tile's SRAM bytes after the trap word.
  state.sram.read(run.tile, pc + 4, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
  const Routine* routine = device_routines().find(name);
  if (routine == nullptr) {
    stop_with_fault(state, run,
                    {.tile = run.tile, .exception = exception::invalid_op, .pc = pc, .what = "unknown routine"});
    return Step::Blocked;
  }
  RoutineCall call{
      .state = state, .run = run, .supervisor = supervisor, .name = name, .body = pc, .return_word = return_word};
  // Only Return moves the pc, to the return word. For Blocked and Stopped the pc stays as the
  // routine left it, and the interpreter returns.
  switch ((*routine)(call)) {
    case RoutineResult::Return:
      supervisor.pc = return_word;
      return Step::Next;
    case RoutineResult::Blocked:
    case RoutineResult::Stopped:
      return Step::Blocked;
  }
  return Step::Blocked;
}

// A phase-entry synchronization at `pc`: the program is the one the tile stands in when a call
// entered it here, or else the one the next word calls.
Step exchange_sync(State& state, TileRun& run, Context& supervisor, bool active, bool entered_by_call) {
  const std::uint32_t pc = supervisor.pc;
  // When the sync is the first word of a called program, the program starts here and returns
  // through the link register the call wrote. Otherwise the next word must be a call (0x18): its
  // target is the program, its register is the link, and the return is pc + 8.
  if (entered_by_call && active) {
    run.exchange_program = pc;
    run.exchange_link = run.call_link;
    run.exchange_return = supervisor.m[run.call_link];
  } else {
    const std::uint32_t next = state.sram.read_u32(run.tile, pc + 4);
    if (op(next) != 0x18) {
      stop_with_fault(
          state, run,
          {.tile = run.tile, .exception = exception::invalid_instr, .pc = pc + 4, .what = "sync without its call"});
      return Step::Blocked;
    }
    run.exchange_program = code_target(next);
    run.exchange_link = field_a(next);
    run.exchange_return = pc + 8;
  }
  run.exchange_active = active;
  // Always blocks; run_exchange_phase resumes the tile at exchange_return.
  run.wait = Wait::Exchange;
  return Step::Blocked;
}

}  // namespace

void stop_with_fault(State& state, TileRun& run, const TileFault& fault) {
  // The supervisor stops without a debug stop, and the exception goes into status bits 7..4. The
  // pc is set to the fault address, and a nonzero receive error is kept to 3 bits. Wait::Stopped
  // removes the tile from the runnable set and from every synchronization.
  Context& supervisor = state.contexts(run.tile).contexts[0];
  supervisor.state = context_stopped;
  supervisor.debug_stopped = false;
  supervisor.status = (supervisor.status & ~0xF0U) | (fault.exception & 0xF) << 4;
  supervisor.pc = fault.pc;
  if (fault.receive_error != 0) state.contexts(run.tile).receive_error = fault.receive_error & 7;
  run.wait = Wait::Stopped;
  tile_event(run, [tile = run.tile, fault] {
    ZELVOR_EVENT(zelvor::log::Level::Debug, target, "tile fault", {"tile", tile}, {"exception", fault.exception},
                 {"pc", fmt::format("0x{:x}", fault.pc)}, {"what", fault.what});
  });
}

void tile_event(TileRun& run, std::function<void()> event) {
  // During parallel runs the event is queued for replay in tile order; otherwise it runs
  // immediately.
  if (run.deferred_events != nullptr) {
    run.deferred_events->push_back(std::move(event));
  } else {
    event();
  }
}

void run_supervisor(State& state, TileRun& run) {
  Context& supervisor = state.contexts(run.tile).contexts[0];
  auto& r = supervisor.m;
  // Executes at most run_budget words and returns at the first block, stop or fault. If the budget
  // runs out, the tile is left runnable at its pc for a later run.
  for (std::uint64_t budget = run_budget; budget > 0; --budget) {
    if (supervisor.state != context_running || run.wait != Wait::None) return;
    const std::uint32_t pc = supervisor.pc;
    if (!fetchable(pc)) {
      stop_with_fault(state, run,
                      {.tile = run.tile, .exception = exception::invalid_pc, .pc = pc, .what = "fetch outside code"});
      return;
    }
    const std::uint32_t word = state.sram.read_u32(run.tile, pc);
    // The flag holds only for the word right after a call. It is cleared on each step, but a trap
    // passes it on to the word after the routine returns.
    const bool entered_by_call = run.entered_by_call;
    run.entered_by_call = false;
    run.cycles += 1;
    std::uint32_t next = pc + 4;
    const std::uint32_t a = field_a(word);
    const std::uint32_t b = field_b(word);
    if (op(word) == trap_opcode) {
      run.entered_by_call = entered_by_call;
      if (trap(state, run, supervisor, word) == Step::Blocked) return;
      continue;
    }
    if (op(word) == 0x19) {
      // Sets r[a] to the low 20 bits, zero-extended.
      r[a] = word & 0xFFFFF;
    } else if ((word & 0xFF00FFFF) == shift_left_12 && a == b) {
      // Shifts only when both register fields name the same register.
      r[a] <<= 12;
    } else if (op(word) == 0x22) {
      // Adds the low 16 bits sign-extended, so 0xFFFF adds -1.
      r[a] = r[b] + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
    } else if ((word & 0xFFF0F000) == 0x01B0F000 || (word & 0xFFFFF000) == 0x4FB0F000) {
      // The low 12 bits count words from r11. With r11 = stack_base and offset 3, the address is
      // stack_base + 12. The sum is 64-bit so it cannot wrap. Loads fill r[b], while stores always
      // take r0.
      const std::uint64_t address = std::uint64_t{r[11]} + 4 * std::uint64_t{word & 0xFFF};
      if (address < stack_base || address + 4 > stack_end) {
        stop_with_fault(state, run,
                        {.tile = run.tile,
                         .exception = exception::invalid_addr,
                         .pc = pc,
                         .what = "stack access outside its window"});
        return;
      }
      if (op(word) == 0x01) {
        r[b] = state.sram.read_u32(run.tile, static_cast<std::uint32_t>(address));
      } else {
        state.sram.tile(run.tile).write_u32(static_cast<std::uint32_t>(address), r[0]);
      }
    } else if (op(word) == 0x18) {
      // A call costs 4 cycles in total, and it records its link register so a sync at the target
      // can find the return.
      r[a] = pc + 4;
      next = code_target(word);
      run.cycles += 3;
      run.entered_by_call = true;
      run.call_link = a;
    } else if (op(word) == 0x13) {
      // Branches only when r0 is zero; an untaken branch costs 1 cycle.
      if (r[0] == 0) {
        next = code_target(word);
        run.cycles += 3;
      }
    } else if ((word & 0xFF0FFFFF) == 0x43000000) {
      next = r[a];
      run.cycles += 3;
    } else if (word == active_sync) {
      if (exchange_sync(state, run, supervisor, true, entered_by_call) == Step::Blocked) return;
    } else if (word == inactive_word) {
      // The inactive tail that follows is the synchronization.
    } else if (word == inactive_sync) {
      if (exchange_sync(state, run, supervisor, false, entered_by_call) == Step::Blocked) return;
    } else if ((word & 0xFFFFFFFE) == checkpoint) {
      supervisor.state = context_stopped;
      supervisor.status = (supervisor.status & ~0xF0U) | (exception::pbrk0 + (word & 1)) << 4;
      run.wait = Wait::Stopped;
      return;
    } else if (auto slot = control_slot(word)) {
      run.control_slots[slot->first] = r[slot->second];
    } else {
      stop_with_fault(
          state, run,
          {.tile = run.tile, .exception = exception::invalid_instr, .pc = pc, .what = "word outside the vocabulary"});
      return;
    }
    supervisor.pc = next;
  }
  // Reached only when the budget is exhausted.
  tile_event(run, [tile = run.tile] {
    ZELVOR_EVENT(zelvor::log::Level::Warn, target, "tile runs past its budget", {"tile", tile});
  });
}

}  // namespace txu_sim
