// The estimated cycles of a program: the total and the part spent in tile-to-tile exchange.
#pragma once

#include <cstdint>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::estimate::program {

struct ProgramCycles {
  std::uint64_t total = 0;     // exchange included
  std::uint64_t exchange = 0;  // the part of `total` spent exchanging data between tiles

  friend bool operator==(const ProgramCycles&, const ProgramCycles&) = default;
};

inline void debug_format(std::string& out, const ProgramCycles& cycles) {
  zelvor::DebugStruct(out, "ProgramCycles").field("total", cycles.total).field("exchange", cycles.exchange).finish();
}

}  // namespace txu_codegen::estimate::program
