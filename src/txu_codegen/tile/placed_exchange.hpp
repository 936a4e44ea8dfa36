// Where one tile's exchange rows lie: per exchange phase, the placed row with its patches and
// setup, and the end of the tile's row table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen::tile {

struct PlacedExchange {
  std::vector<std::uint32_t> words;  // the program at `address` (a shared row: its first phase's words)
  std::uint32_t address = 0;         // 8-byte aligned
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup;
  std::uint32_t control_a4 = 0;
  bool active = false;
  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

struct ExchangeRowLayout {
  std::map<low::graph::ExchangePhaseId, PlacedExchange> placed;
  std::uint32_t end = 0;  // the first address after the tile's table
  friend bool operator==(const ExchangeRowLayout&, const ExchangeRowLayout&) = default;
};

}  // namespace txu_codegen::tile
