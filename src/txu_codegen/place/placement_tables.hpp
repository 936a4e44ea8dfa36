// The working tables of one placement, built on the calling thread and lent read-only to every
// per-tile task: alias roots and group members, group requirements and lifetimes, iterated
// groups, and per tile the groups and iterated groups that live there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/arena.hpp"
#include "txu_codegen/place/lifetimes.hpp"
#include "txu_codegen/place/repeat_constraints.hpp"
#include "txu_codegen/place/requirements.hpp"

namespace txu_codegen::place {

struct PlacementTables {
  const low::LowProgram* program = nullptr;
  std::vector<std::uint32_t> roots;               // per block value: its alias root
  std::vector<std::uint32_t> member_starts;       // per root r: members are members[member_starts[r] ..
  std::vector<low::graph::BlockValueId> members;  // .. member_starts[r + 1]), ascending
  std::vector<Requirement> requirements;          // per root (entries of other values unused)
  std::vector<Lifetime> lifetimes;                // per root (entries of other values unused)
  std::vector<IteratedGroup> iterated;
  std::vector<std::vector<std::uint32_t>> tile_roots;   // per tile: roots of its groups, ascending
  std::vector<std::vector<std::size_t>> tile_iterated;  // per tile: its iterated groups, in list order
  std::vector<AddressRange> standard_ranges;
  std::uint32_t offset = 0;

  // The members of the group rooted at `root`, ascending.
  std::span<const low::graph::BlockValueId> group(std::uint32_t root) const {
    return std::span(members).subspan(member_starts[root], member_starts[root + 1] - member_starts[root]);
  }
  const low::graph::BlockValue& value(low::graph::BlockValueId id) const { return program->graph->values[id.index]; }
};

}  // namespace txu_codegen::place
