// One tile's exchange program as the fabric runs it: read from the tile's SRAM up to its Return,
// decoded with the exchange decoder, and reduced to its outgoing send runs and its incoming
// controls, each timed from the phase-entry synchronization.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace txu_sim {
class Sram;
}

namespace txu_sim::internal {

inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// Consecutive units of one send instruction: unit j leaves in start + j and is read from
// address + j x unit in that cycle.
struct SendRun {
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::uint32_t unit = 4;       // bytes: 4, or 8 for paired items
  std::uint8_t directions = 0;  // send-control bits 0-1
};

// An incoming control and the cycle it takes effect in.
struct Control {
  std::uint64_t cycle = 0;
  bool xpic = false;
  std::uint32_t value = 0;  // 14-bit XPIC or 19-bit PIC value
};

// A fault that stops the tile in cycle `cycle`.
struct ExchangeFault {
  std::uint64_t cycle = never;
  std::uint32_t exception = 0;
  std::uint32_t receive_error = 0;
  std::string_view what;
  std::optional<std::uint32_t> pc = std::nullopt;  // the word at fault; else the word running in `cycle`
};

// Keeps the earlier of two faults (the one held on a tie).
void keep_earliest(ExchangeFault& held, const ExchangeFault& candidate);

struct ExchangeProgram {
  std::uint32_t first = 0;  // address of the program's first word, a leading sync included
  std::uint32_t end = 0;    // address after its last word
  std::uint64_t horizon = 0;
  // Every instruction: its start and end cycle and address.
  struct Instruction {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t address = 0;
  };
  std::vector<Instruction> instructions;
  std::vector<SendRun> sends;     // in start order
  std::vector<Control> controls;  // in cycle order, program order within a cycle
  // A word that may not stand in the program: the program runs up to its start.
  std::optional<ExchangeFault> fault;

  // The address of the instruction running in `cycle` (the Return once the program has ended).
  std::uint32_t address_at(std::uint64_t cycle) const;
};

// Reads and decodes the program at `address` of `tile`. An active tile's program may begin with
// the phase-entry synchronization; a tile that does not take part may only run a lone Return.
ExchangeProgram read_exchange_program(const Sram& sram, std::uint32_t tile, std::uint32_t address, bool active);

}  // namespace txu_sim::internal
