// Execution of the loaded tiles on the simulated device: every loaded tile's supervisor runs its
// code from the execute sentinel on, until it waits at a synchronization or stops. Runtime routines
// and kernels run in C++ when control reaches their trap words. Exchange phases and host phases
// run through two seams, the exchange fabric and the host link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace txu_sim {

struct State;

// Exceptions of a context's status register (bits 4 to 7).
namespace exception {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t rbrk = 1;
inline constexpr std::uint32_t pbrk0 = 2;
inline constexpr std::uint32_t pbrk1 = 3;
inline constexpr std::uint32_t exconf = 7;
inline constexpr std::uint32_t invalid_addr = 8;
inline constexpr std::uint32_t invalid_op = 9;
inline constexpr std::uint32_t invalid_pc = 10;
inline constexpr std::uint32_t invalid_instr = 12;
inline constexpr std::uint32_t exerr = 13;
}  // namespace exception

// Exchange receive error codes.
namespace receive_error {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t instruction_clash = 1;
inline constexpr std::uint32_t address = 3;
inline constexpr std::uint32_t configuration = 6;
inline constexpr std::uint32_t modification = 7;
}  // namespace receive_error

// Code is fetched from [code_base, code_end) only; stack accesses lie in [stack_base, stack_end).
inline constexpr std::uint32_t code_base = 0x4C000;
inline constexpr std::uint32_t code_end = 0x80000;
inline constexpr std::uint32_t stack_base = 0x586E0;
inline constexpr std::uint32_t stack_end = 0x5C000;
inline constexpr std::uint32_t entry_stub = 0x4C010;
inline constexpr std::uint32_t trap_opcode = 0x0E;
inline constexpr std::uint32_t host_phase_cycles = 1000;
// The supervisor words one engine run executes on a tile at most; a tile that runs longer stays
// running and is picked up again by the next run.
inline constexpr std::uint64_t run_budget = std::uint64_t{1} << 26;

// What a loaded tile waits for.
enum class Wait : std::uint8_t {
  None,       // runnable
  Start,      // in zelvor_static_start, for the initial synchronization
  Exchange,   // at a phase-entry synchronization
  HostPhase,  // in a host phase of zelvor_static_host_run or zelvor_static_repeat_call
  Stopped,    // checkpoint, fault or completion: the context's state says which
};

// One tile's part in the host phase it waits in.
struct HostPart {
  bool moves_data = false;      // zelvor_static_host_run; otherwise zelvor_static_repeat_call
  std::uint32_t remaining = 0;  // phases of the routine call left, this one included
  std::uint32_t phase = 0;      // index within the routine call
  std::uint32_t table = 0;      // r3: the first descriptor, or the idle program
  std::uint32_t operation = 0;  // r4 of zelvor_static_host_run
  std::uint32_t resume = 0;     // the routine's return word
  std::uint32_t body = 0;       // the routine's entry, where its faults stop the tile
};

struct TileRun {
  std::uint32_t tile = 0;
  std::uint64_t cycles = 0;
  Wait wait = Wait::None;
  // zelvor_static_start's body, whose data words name the program and the completion word.
  std::optional<std::uint32_t> start_body;
  // Exchange: the program the phase runs and where the tile continues afterwards.
  std::uint32_t exchange_program = 0;
  std::uint32_t exchange_return = 0;
  std::uint32_t exchange_link = 0;
  bool exchange_active = false;
  HostPart host;
  // Exchange control slots A0 to A7 as the code last wrote them; A4 is the preset receive address.
  std::array<std::uint32_t, 8> control_slots{};
  std::uint64_t exchange_phases = 0;
  // The previous word was a call to the current one.
  bool entered_by_call = false;
  std::uint32_t call_link = 0;
  // While tiles run in parallel, the tile's log events wait here to be emitted in tile order.
  std::vector<std::function<void()>>* deferred_events = nullptr;
};

// Emits a tile's log event now, or queues it while the tile runs in parallel with others.
void tile_event(TileRun& run, std::function<void()> event);

// A tile that takes part in an exchange phase.
struct ExchangeParticipant {
  std::uint32_t tile = 0;
  std::uint32_t program = 0;
  bool active = false;
  // Control slot A4: where a receive pointer of value 0 points (0: no preset address).
  std::uint32_t preset_receive = 0;
  // Control slots A1 and A3, the explicit paired-receive settings: with A3 at 1 or 2 the tile
  // takes the paired items of the sending pair that holds the tile named by A1 on its own.
  std::uint32_t paired_partner = 0;
  std::uint32_t paired_order = 0;
};

// A fault that stops one tile's supervisor.
struct TileFault {
  std::uint32_t tile = 0;
  std::uint32_t exception = 0;
  std::uint32_t receive_error = 0;
  std::uint32_t pc = 0;
  std::string_view what;
  // Exchange faults: the phase cycle the fault happened in.
  std::uint64_t cycle = 0;
};

struct PhaseOutcome {
  std::uint64_t length = 0;
  std::vector<TileFault> faults;
};

// Runs one exchange phase for every loaded tile.
class ExchangeFabric {
 public:
  virtual ~ExchangeFabric() = default;
  virtual PhaseOutcome run_phase(State& state, std::span<const ExchangeParticipant> participants) = 0;
};

// A tile that takes part in a host phase.
struct HostParticipant {
  std::uint32_t tile = 0;
  HostPart part;
};

// Performs one host phase for every loaded tile.
class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual PhaseOutcome perform(State& state, std::span<const HostParticipant> participants) = 0;
};

// Seams for tests: an exchange phase of lone Returns only, host phases of the idle program only.
std::unique_ptr<ExchangeFabric> idle_exchange_fabric();
std::unique_ptr<HostLink> idle_host_link();
// The device's word-level exchange fabric and packet-level host link.
std::unique_ptr<ExchangeFabric> word_exchange_fabric();
std::unique_ptr<HostLink> packet_host_link();

// Where the host's last mark on 0x3030 stands.
enum class HostMark : std::uint8_t {
  None,       // acknowledged
  Waiting,    // written; nothing done yet
  Performed,  // the phase ran; cleared once every tile waits again or has completed
};

struct Execution {
  bool started = false;
  std::vector<TileRun> tiles;  // the loaded tiles, in load order
  bool host_phase_opened = false;
  HostMark host_mark = HostMark::None;
  bool mixed_warning = false;
  std::unique_ptr<ExchangeFabric> fabric = word_exchange_fabric();
  std::unique_ptr<HostLink> host_link = packet_host_link();

  TileRun* find(std::uint32_t tile);
};

// The execute sentinel: every loaded tile's supervisor starts at the entry stub and runs into
// zelvor_static_start.
void start_loaded_tiles(State& state);
// The final mark: every tile leaves zelvor_static_start for its program and runs until it blocks.
void initial_synchronization(State& state);
// A nonzero mark on 0x3030 while tiles are loaded; returns whether it is acknowledged now.
bool host_mark_written(State& state);
// After an access that can unblock a tile (an exception clear, a released stop request).
void execution_unblocked(State& state);

// Runs every runnable tile until all are blocked, then the exchange phases that are due.
void run_until_blocked(State& state);
// Runs one tile's supervisor until it blocks (or its budget runs out).
void run_supervisor(State& state, TileRun& run);
// Stops a tile's supervisor with a fault.
void stop_with_fault(State& state, TileRun& run, const TileFault& fault);

}  // namespace txu_sim
