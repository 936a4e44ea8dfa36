// The step engine: starts the loaded tiles, runs every runnable tile until all block, runs exchange
// phases when every tile waits at one, and drives host phases from the host's marks on 0x3030.
#include <algorithm>
#include <functional>

#include "txu_sim/execution.hpp"
#include "txu_sim/loader.hpp"
#include "txu_sim/routines.hpp"
#include "txu_sim/state.hpp"
#include "zelvor/log.hpp"

namespace txu_sim {

namespace {

// The log target for events from this file.
constexpr std::string_view target = "txu_sim";
constexpr std::uint32_t exchange_return_word = 0x43A00000;
constexpr std::uint32_t exchange_sync_word = 0x41800003;
constexpr std::array<std::uint32_t, 3> idle_host_program = {0x40C00001, 0x41800001, 0x43A00000};

// Context 0 of a tile is treated as its supervisor throughout the engine.
Context& supervisor_of(State& state, const TileRun& run) { return state.contexts(run.tile).contexts[0]; }

// A tile counts as waiting only while its supervisor is not stopped by a debug request.
bool waits_at(State& state, const TileRun& run, Wait wait) {
  return run.wait == wait && supervisor_of(state, run).state == context_running;
}

bool completed(State& state, const TileRun& run) { return supervisor_of(state, run).state == context_completed; }

// Sets every tile to the latest tile's cycle count plus `added`. Tiles at 100, 250 and 180 with
// added 0 all become 250, so every participant enters a phase at the same cycle.
void synchronize_cycles(std::vector<TileRun>& tiles, std::uint64_t added) {
  std::uint64_t latest = 0;
  for (const TileRun& run : tiles) latest = std::max(latest, run.cycles);
  for (TileRun& run : tiles) run.cycles = latest + added;
}

void apply_faults(State& state, const std::vector<TileFault>& faults) {
  for (const TileFault& fault : faults) {
    // Faults for tiles that are not in the execution are dropped.
    if (TileRun* run = state.execution.find(fault.tile)) stop_with_fault(state, *run, fault);
  }
}

void record_exchange_state(State& state, const TileRun& run, std::uint32_t fault_cycle) {
  // exchange_state0 receives the number of exchange phases the tile has finished. exchange_state1
  // is written only for a nonzero fault cycle, so a fault at cycle 0 leaves its earlier value in
  // place.
  const std::uint32_t block = debug_base + debug_block_bytes * run.tile;
  state.registers[(block + debug_register::exchange_state0) / 4] = static_cast<std::uint32_t>(run.exchange_phases);
  if (fault_cycle != 0) state.registers[(block + debug_register::exchange_state1) / 4] = fault_cycle;
}

// Runs the exchange phase at which every loaded tile waits; returns whether one ran.
bool run_exchange_phase(State& state) {
  Execution& execution = state.execution;
  // A phase runs only when no tile is running, completed, stopped or at a host phase. One tile
  // that is not waiting at an exchange holds all the others. An empty execution never runs a
  // phase.
  if (execution.tiles.empty() || !std::all_of(execution.tiles.begin(), execution.tiles.end(), [&](const TileRun& run) {
        return waits_at(state, run, Wait::Exchange);
      })) {
    return false;
  }
  std::vector<ExchangeParticipant> participants;
  participants.reserve(execution.tiles.size());
  for (const TileRun& run : execution.tiles) {
    // Control slots 4, 1 and 3, written by the supervisor's slot words, become the fabric's preset
    // receive, paired partner and paired order.
    participants.push_back({.tile = run.tile,
                            .program = run.exchange_program,
                            .active = run.exchange_active,
                            .preset_receive = run.control_slots[4],
                            .paired_partner = run.control_slots[1],
                            .paired_order = run.control_slots[3]});
  }
  synchronize_cycles(execution.tiles, 0);
  PhaseOutcome outcome = execution.fabric->run_phase(state, participants);
  // After the phase, each tile gains the phase length in cycles and resumes at exchange_return.
  // That address is also written into the saved link register, so the program's own return lands
  // there too.
  for (TileRun& run : execution.tiles) {
    run.cycles += outcome.length;
    run.exchange_phases += 1;
    run.wait = Wait::None;
    Context& supervisor = supervisor_of(state, run);
    supervisor.m[run.exchange_link] = run.exchange_return;
    supervisor.pc = run.exchange_return;
    record_exchange_state(state, run, 0);
  }
  // Fault cycles are recorded over the state written just above, before apply_faults stops the
  // tiles, so the debug block shows both the phase count and the fault cycle.
  for (const TileFault& fault : outcome.faults) {
    if (const TileRun* run = execution.find(fault.tile))
      record_exchange_state(state, *run, static_cast<std::uint32_t>(fault.cycle));
  }
  apply_faults(state, outcome.faults);
  return true;
}

// One WARN event when the tiles wait at different kinds of synchronization.
void warn_on_mixed_waits(State& state) {
  Execution& execution = state.execution;
  const TileRun* exchange = nullptr;
  const TileRun* host = nullptr;
  for (const TileRun& run : execution.tiles) {
    if (waits_at(state, run, Wait::Exchange) && exchange == nullptr) exchange = &run;
    if (waits_at(state, run, Wait::HostPhase) && host == nullptr) host = &run;
  }
  // At most one warning per execution. mixed_warning stays set until start_loaded_tiles replaces
  // the Execution.
  if (exchange == nullptr || host == nullptr || execution.mixed_warning) return;
  execution.mixed_warning = true;
  zelvor::log::event(zelvor::log::Level::Warn, target, "tiles wait at different synchronizations",
                     {{"exchange_tile", exchange->tile}, {"host_phase_tile", host->tile}});
}

// Every tile that still runs waits at a host phase (with at least one waiting), or all completed.
bool all_at_host_phase(State& state) {
  // Completed tiles are skipped, and `any` makes an all-completed execution return false, leaving
  // that case to all_completed. A single tile that is running or stopped gives false.
  bool any = false;
  for (const TileRun& run : state.execution.tiles) {
    if (completed(state, run)) continue;
    if (!waits_at(state, run, Wait::HostPhase)) return false;
    any = true;
  }
  return any;
}

bool all_completed(State& state) {
  return std::all_of(state.execution.tiles.begin(), state.execution.tiles.end(),
                     [&](const TileRun& run) { return completed(state, run); });
}

void perform_host_phase(State& state) {
  Execution& execution = state.execution;
  std::vector<HostParticipant> participants;
  for (const TileRun& run : execution.tiles) {
    // Only tiles waiting at a host phase take part, but every tile is aligned and then gains
    // host_phase_cycles below.
    if (run.wait == Wait::HostPhase) participants.push_back({.tile = run.tile, .part = run.host});
  }
  synchronize_cycles(execution.tiles, 0);
  PhaseOutcome outcome = execution.host_link->perform(state, participants);
  apply_faults(state, outcome.faults);
  for (TileRun& run : execution.tiles) {
    run.cycles += host_phase_cycles;
    if (run.wait != Wait::HostPhase) continue;
    // A failed exit copy has already stopped the tile. It is skipped here, so its phase counters
    // stay unchanged and it does not resume.
    if (run.host.moves_data && !host_phase_exit_copy(state, run)) continue;
    run.host.remaining -= 1;
    run.host.phase += 1;
    // After its last phase the tile resumes at host.resume. Otherwise a data-moving tile stages
    // the next phase's input now, before the next mark. With remaining 2, the first phase stages
    // the next one and the second phase resumes the tile.
    if (run.host.remaining == 0) {
      run.wait = Wait::None;
      supervisor_of(state, run).pc = run.host.resume;
    } else if (run.host.moves_data) {
      host_phase_entry_copy(state, run);
    }
  }
  // The next mark must open a phase again before one is performed.
  execution.host_phase_opened = false;
}

void clear_host_mark(State& state) {
  // Clearing register 0x3030 is how the device acknowledges the host's mark.
  state.registers[exchange_mark_register / 4] = 0;
  state.execution.host_mark = HostMark::None;
}

// Acts on a mark that the host wrote to 0x3030, as far as the tiles let it.
void service_host_mark(State& state) {
  Execution& execution = state.execution;
  // Each host phase takes two marks. The first, with every remaining tile at a host phase, only
  // opens the phase and is acknowledged at once. The second performs the phase and runs the tiles
  // on. A mark that arrives while tiles still run stays Waiting with the register left set.
  if (execution.host_mark == HostMark::Waiting) {
    if (all_completed(state)) {
      clear_host_mark(state);
    } else if (all_at_host_phase(state) && !execution.host_phase_opened) {
      execution.host_phase_opened = true;
      clear_host_mark(state);
    } else if (all_at_host_phase(state)) {
      perform_host_phase(state);
      execution.host_mark = HostMark::Performed;
      run_until_blocked(state);
    }
  }
  // A performed mark is acknowledged only once the tiles complete or all wait at a host phase
  // again. Until then execution_unblocked retries this.
  if (execution.host_mark == HostMark::Performed && (all_completed(state) || all_at_host_phase(state))) {
    clear_host_mark(state);
  }
}

// A fabric without traffic. It accepts a program that consists of the return word, optionally
// preceded by one sync word; anything else faults the tile with exconf. Each phase lasts 1 cycle.
class IdleExchangeFabric final : public ExchangeFabric {
 public:
  PhaseOutcome run_phase(State& state, std::span<const ExchangeParticipant> participants) override {
    PhaseOutcome outcome{.length = 1, .faults = {}};
    for (const ExchangeParticipant& participant : participants) {
      std::uint32_t address = participant.program;
      if (state.sram.read_u32(participant.tile, address) == exchange_sync_word) address += 4;
      if (!TileSram::contains(address, 4) || state.sram.read_u32(participant.tile, address) != exchange_return_word) {
        outcome.faults.push_back({.tile = participant.tile,
                                  .exception = exception::exconf,
                                  .receive_error = receive_error::configuration,
                                  .pc = address,
                                  .what = "exchange program with traffic on a fabric without traffic"});
      }
    }
    return outcome;
  }
};

class IdleHostLink final : public HostLink {
 public:
  PhaseOutcome perform(State& state, std::span<const HostParticipant> participants) override {
    PhaseOutcome outcome;
    for (const HostParticipant& participant : participants) {
      // The 12-byte table must lie inside SRAM and the tile must move no data. The loop then
      // compares idle_host_program word by word and stops at the first mismatch.
      bool idle = !participant.part.moves_data && TileSram::contains(participant.part.table, 12);
      for (std::uint32_t i = 0; idle && i < idle_host_program.size(); ++i) {
        idle = state.sram.read_u32(participant.tile, participant.part.table + 4 * i) == idle_host_program[i];
      }
      if (!idle) {
        outcome.faults.push_back({.tile = participant.tile,
                                  .exception = exception::exconf,
                                  .receive_error = receive_error::configuration,
                                  .pc = participant.part.table,
                                  .what = "host phase with traffic on a link without traffic"});
      }
    }
    return outcome;
  }
};

}  // namespace

// start_loaded_tiles keeps whatever fabric and link are already installed, and falls back to the
// word and packet implementations otherwise.
std::unique_ptr<ExchangeFabric> idle_exchange_fabric() { return std::make_unique<IdleExchangeFabric>(); }
std::unique_ptr<HostLink> idle_host_link() { return std::make_unique<IdleHostLink>(); }

TileRun* Execution::find(std::uint32_t tile) {
  // A linear search by tile number; a tile that is not loaded gives nullptr.
  for (TileRun& run : tiles) {
    if (run.tile == tile) return &run;
  }
  return nullptr;
}

// Runs every runnable tile until it blocks. Between synchronizations tiles touch only their own
// registers, memory and counters, so they run in parallel; their log events follow in tile order.
void run_runnable_tiles(State& state) {
  std::vector<TileRun*> runnable;
  for (TileRun& run : state.execution.tiles) {
    // Only tiles with no wait and a running supervisor run; tiles that are stopped, completed or
    // waiting are left alone.
    if (run.wait == Wait::None && supervisor_of(state, run).state == context_running) {
      state.sram.tile(run.tile);  // made here, not by the parallel runs
      runnable.push_back(&run);
    }
  }
  zelvor::WorkerPool* pool = state.pool();
  // With no pool or fewer than two runnable tiles, they run one after another on the calling
  // thread and their events are emitted at once.
  if (pool == nullptr || runnable.size() < 2) {
    for (TileRun* run : runnable) run_supervisor(state, *run);
    return;
  }
  // Each tile gets its own event list, so parallel tile_event calls never share a vector.
  // Replaying the lists in index order gives the same log as a sequential run, whatever the thread
  // count.
  std::vector<std::vector<std::function<void()>>> events(runnable.size());
  pool->parallel_for(runnable.size(), [&](std::size_t i) {
    runnable[i]->deferred_events = &events[i];
    run_supervisor(state, *runnable[i]);
    runnable[i]->deferred_events = nullptr;
  });
  for (auto& tile_events : events) {
    for (auto& event : tile_events) event();
  }
}

void run_until_blocked(State& state) {
  // Alternates runs and exchange phases until a pass runs no phase. The loop ends once tiles sit
  // at a host phase or Start, are stopped or completed, or have run out of budget.
  do {
    run_runnable_tiles(state);
  } while (run_exchange_phase(state));
  warn_on_mixed_waits(state);
}

void start_loaded_tiles(State& state) {
  // Replaces the whole Execution but carries over the installed fabric and host link. Each loaded
  // tile, in loader order, gets fresh contexts and a running supervisor at entry_stub.
  Execution& execution = state.execution;
  std::unique_ptr<ExchangeFabric> fabric = std::move(execution.fabric);
  std::unique_ptr<HostLink> host_link = std::move(execution.host_link);
  execution = Execution{};
  execution.fabric = fabric ? std::move(fabric) : word_exchange_fabric();
  execution.host_link = host_link ? std::move(host_link) : packet_host_link();
  execution.started = true;
  for (const std::uint32_t tile : state.loader.loaded_tiles) {
    TileContexts& contexts = state.contexts(tile);
    contexts = TileContexts{};
    contexts.contexts[0].state = context_running;
    contexts.contexts[0].pc = entry_stub;
    TileRun run;
    run.tile = tile;
    execution.tiles.push_back(run);
  }
  run_until_blocked(state);
}

void initial_synchronization(State& state) {
  Execution& execution = state.execution;
  synchronize_cycles(execution.tiles, 0);
  for (TileRun& run : execution.tiles) {
    if (run.wait != Wait::Start || !run.start_body) continue;
    Context& supervisor = supervisor_of(state, run);
    // The low 16 bits of the start body's trap word are its name length, as in the supervisor's
    // trap.
    const std::uint32_t name_bytes = state.sram.read_u32(run.tile, *run.start_body) & 0xFFFF;
    // Takes the word after the body's return word. A 10-byte name pads to 12, so data is body + 4
    // + 12 + 4 = body + 20, and the word there becomes the pc. The stack pointer m11 restarts at
    // stack_end.
    const std::uint32_t data = *run.start_body + 4 + (name_bytes + 3) / 4 * 4 + 4;
    supervisor.m[11] = stack_end;
    supervisor.pc = state.sram.read_u32(run.tile, data);
    run.wait = Wait::None;
  }
  run_until_blocked(state);
}

bool host_mark_written(State& state) {
  // Returns true when the mark is acknowledged immediately, which leaves register 0x3030 clear.
  state.execution.host_mark = HostMark::Waiting;
  service_host_mark(state);
  return state.execution.host_mark == HostMark::None;
}

void execution_unblocked(State& state) {
  Execution& execution = state.execution;
  if (!execution.started) return;
  // Nothing happens before start. Tiles in Wait::Stopped whose supervisor runs again are released,
  // the tiles run on, and any mark still pending is serviced again.
  for (TileRun& run : execution.tiles) {
    if (run.wait == Wait::Stopped && supervisor_of(state, run).state == context_running) run.wait = Wait::None;
  }
  run_until_blocked(state);
  if (execution.host_mark != HostMark::None) service_host_mark(state);
}

}  // namespace txu_sim
