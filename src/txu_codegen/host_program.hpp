// A tile's part in the host phases: the phases run once before the invocation loop, and those run
// at the start and at the end of every invocation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace txu_codegen {

struct HostPhase {
  std::optional<std::uint32_t> run_table;  // the phase's host-exchange run table; needed when active
  std::uint32_t value = 0;                 // the phase's operand for the runtime routine
  bool active = false;                     // moves host data, or only follows the synchronisation
  friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

struct HostProgram {
  std::vector<HostPhase> prologue;
  std::vector<HostPhase> before;
  std::vector<HostPhase> after;
  friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

}  // namespace txu_codegen
