// Liveness of block values on their tile: the first and last work positions that touch them,
// counted per tile from 1 (program inputs are live from 0, outputs to the end of the tile's list).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::place {

struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive
  bool present = false;

  void touch(std::uint32_t position);
  // The union of the two spans; absent only when both are.
  void merge(const Lifetime& other);

  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// The block values an exchange phase uses as a source or destination, as (tile, block value)
// pairs sorted by tile, then block value, without duplicates.
std::vector<std::pair<std::uint16_t, low::graph::BlockValueId>> shards_by_tile(const low::graph::TileGraph& graph,
                                                                               const low::graph::ExchangePhase& phase);

// Per exchange phase, shards_by_tile of it.
using PhaseShards = std::vector<std::vector<std::pair<std::uint16_t, low::graph::BlockValueId>>>;

// Touches the lifetimes of the block values that `item` uses at `position` (on `tile`); a repeat
// advances `position` over its body and touches its bindings before and after it. The caller
// advances `position` past the item.
void touch_work(const low::LowProgram& program, const PhaseShards& phase_shards, const low::TileWorkRef& item,
                std::uint16_t tile, std::uint32_t& position, std::span<Lifetime> lifetimes);

// The lifetime of every block value of the program's graph: inputs from 0, every work list item
// at its position, outputs to the end of their tile's list; untouched values other than view
// aliases are live at 0 only.
std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

}  // namespace txu_codegen::place
