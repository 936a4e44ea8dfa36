// The port-model state of the tiles in the critical-neighbourhood re-list-scheduling, and what
// the tiles held before the pops of one start cycle changed them.
#pragma once

#include <cstdint>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"

namespace txu_codegen::exchange {

// One tile in the port model: when its ports are free, the work left on it, and where a receive
// continuing its last one writes.
struct RepairTileState {
  EndpointFree free;
  std::uint64_t work = 0;
  std::uint64_t continuation = 0;
};

// Per tile, the states it had before the pops (numbered from 0 within one start cycle) that
// changed it, so that it can be read as it was before any pop of the cycle.
class RepairTileHistory {
 public:
  explicit RepairTileHistory(std::uint16_t tile_count) : first_(tile_count, none), last_(tile_count, none) {}

  // Records `before`, the state of `tile` before pop `pop` changes it, unless that pop already
  // changed it once.
  void record(std::uint16_t tile, std::uint32_t pop, const RepairTileState& before) {
    std::uint32_t const last = last_[tile];
    if (last != none && changes_[last].pop == pop) return;
    auto const at = static_cast<std::uint32_t>(changes_.size());
    changes_.push_back(Change{before, pop, none});
    if (last == none) {
      first_[tile] = at;
      touched_.push_back(tile);
    } else {
      changes_[last].next = at;
    }
    last_[tile] = at;
  }

  // The state of `tile` before the first pop that changed it and for which `from(pop)` holds;
  // nothing when there is none. `from` holds from some pop on and not before it, so this is the
  // state before that pop, found without locating it.
  template <class From>
  const RepairTileState* before_first(std::uint16_t tile, From&& from) const {
    for (std::uint32_t c = first_[tile]; c != none; c = changes_[c].next) {
      if (from(changes_[c].pop)) return &changes_[c].state;
    }
    return nullptr;
  }

  // Forgets every change, for the next start cycle.
  void clear() {
    for (std::uint16_t const tile : touched_) first_[tile] = last_[tile] = none;
    touched_.clear();
    changes_.clear();
  }

 private:
  static constexpr std::uint32_t none = 0xFFFFFFFFu;
  struct Change {
    RepairTileState state;  // before the pop
    std::uint32_t pop = 0;
    std::uint32_t next = none;  // the tile's next change
  };

  std::vector<Change> changes_;
  std::vector<std::uint32_t> first_;  // per tile: its first change, or none
  std::vector<std::uint32_t> last_;   // per tile: its last change, or none
  std::vector<std::uint16_t> touched_;
};

}  // namespace txu_codegen::exchange
