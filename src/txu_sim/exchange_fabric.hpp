// The exchange fabric of the simulated device: runs one exchange phase at word level. Every
// participating tile's program is read from its SRAM and decoded; sends leave one unit per cycle,
// reach each tile at the topology's arrival time in their direction, are captured where the
// incoming multiplexer selects their sender and written, after the receive pipeline, at the
// receive pointer. Words land in cycle order, writes before reads within a cycle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "txu_sim/execution.hpp"

namespace txu_sim {

// One word or paired item a phase wrote, for tests that look at cycles.
struct FabricWrite {
  std::uint32_t tile = 0;
  std::uint64_t cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const FabricWrite&, const FabricWrite&) = default;
};

struct FabricTrace {
  std::vector<FabricWrite> writes;  // per receiving tile in participant order, in cycle order
  bool ordered = false;             // the data moved in cycle order on one thread
};

// How a phase moves its data. `Checked` lets every receiver take its words on its own, in
// parallel, when no byte the phase reads is written in the same phase, and moves them in cycle
// order otherwise; `Ordered` always moves them in cycle order (the reference the other is held to).
enum class DataPath : std::uint8_t { Checked, Ordered };

// Runs one exchange phase on the participants' SRAM; `trace`, when given, receives every write.
PhaseOutcome run_exchange_phase(State& state, std::span<const ExchangeParticipant> participants,
                                FabricTrace* trace = nullptr, DataPath path = DataPath::Checked);

}  // namespace txu_sim
