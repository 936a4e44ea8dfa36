// The records that exchange lowering hands to tile code generation: per exchange phase every
// tile's encoded row, preset receive address, horizon, activities and per-iteration row patches,
// with the exchange-schedule snapshot of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/low/graph/ids.hpp"

namespace txu_codegen::exchange {

// The words of one row position that change from repeat iteration to repeat iteration.
struct ExchangeRowPatch {
  std::vector<std::uint32_t> words;  // per iteration; entry 0 is the word in the row
  std::uint32_t word_index = 0;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

struct PhysicalExchangePhase {
  low::graph::ExchangePhaseId phase;
  std::vector<bool> active;                                // per tile: it has an exchange program
  std::vector<std::vector<std::uint32_t>> rows;            // per tile: its program, or the inactive one
  std::vector<std::uint32_t> receive_addresses;            // per tile: its preset receive address, 0 for none
  std::vector<std::uint32_t> tile_horizons;                // per tile
  std::vector<std::vector<ExchangeActivity>> activities;   // per tile, in append order
  std::vector<std::vector<ExchangeRowPatch>> row_patches;  // per tile, in row order
  std::uint32_t horizon = 0;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

struct LoweredExchanges {
  std::vector<PhysicalExchangePhase> phases;  // in phase order
  ExchangeScheduleSnapshot snapshot;

  friend bool operator==(const LoweredExchanges&, const LoweredExchanges&) = default;
};

void debug_format(std::string& out, const ExchangeRowPatch& patch);

// The exchange program of a tile that takes no part in a phase: Return alone.
std::vector<std::uint32_t> inactive_exchange_program();

}  // namespace txu_codegen::exchange
