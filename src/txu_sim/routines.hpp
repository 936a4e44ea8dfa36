// The routines the simulated device runs in C++ when a supervisor reaches a routine body's trap
// word: the runtime routines by name, then kernels by name pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_sim/execution.hpp"

namespace txu_sim {

struct Context;

struct RoutineCall {
  State& state;
  TileRun& run;
  Context& supervisor;
  std::string_view name;
  std::uint32_t body;         // the trap word's address, the routine entry
  std::uint32_t return_word;  // the return through the routine's link register
};

enum class RoutineResult : std::uint8_t {
  Return,   // continue at the return word
  Blocked,  // the routine waits (start, host phases); the tile resumes it later
  Stopped,  // the supervisor stopped (completion, a fault)
};

using Routine = std::function<RoutineResult(RoutineCall&)>;

class RoutineRegistry {
 public:
  void add(std::string name, Routine routine);
  // Names that begin with `prefix`, tried in the order added, after every exact name.
  void add_pattern(std::string prefix, Routine routine);
  const Routine* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Routine>> exact_;
  std::vector<std::pair<std::string, Routine>> patterns_;
};

// Every runtime routine, and the kernels of the kernel build plan for every other name.
const RoutineRegistry& device_routines();

// The staging copies of zelvor_static_host_run around the phase a tile takes part in: on entering,
// the descriptor's data block goes to the request window; after the phase, the staging window's
// words go to the descriptor's destination. A copy outside SRAM stops the tile and returns false.
bool host_phase_entry_copy(State& state, TileRun& run);
bool host_phase_exit_copy(State& state, TileRun& run);

// Checked data accesses of a routine: inside SRAM, aligned to `alignment`.
bool data_range_ok(std::uint32_t address, std::uint64_t bytes, std::uint32_t alignment);

}  // namespace txu_sim
