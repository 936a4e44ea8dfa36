// Independent checks of a placement for tests: every value inside its class's window and aligned
// as its kernel runs and copies need, whole-element values on element boundaries, and no two
// alias groups that are live together on a tile sharing a byte. Reports through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/disjoint_sets.hpp"
#include "txu_codegen/place/lifetimes.hpp"
#include "txu_codegen/place/placement.hpp"

namespace txu_codegen::place::testing {

using low::graph::BlockValueId;
using mid::layout::MemoryClass;

// Independent checks of a placement: every value inside its class's window and aligned as its
// kernel runs and copies need, whole-element values on element boundaries, and no two alias
// groups that are live together on a tile sharing a byte.
inline void check_placement(const low::LowProgram& program, const Placement& placement, std::uint32_t offset) {
  const low::graph::TileGraph& graph = *program.graph;
  auto const address = [&](BlockValueId id) { return placement.addresses.at(id); };
  auto const size = [&](BlockValueId id) {
    const low::graph::BlockValue& v = graph.values[id.index];
    std::uint32_t elements = 1;
    for (const auto& e : v.extents) elements *= e.physical_end - e.start;
    return elements * v.tensor.format.precision.element_size();
  };
  for (const auto& [id, at] : placement.addresses) {
    const low::graph::BlockValue& v = graph.values[id.index];
    if (v.tensor.format.layout.memory_class == MemoryClass::Txu21Interleaved) {
      EXPECT_GE(at, 0x80000u + offset);
      EXPECT_LE(at + size(id), 0xE0000u);
    } else {
      EXPECT_GE(at, 0x586E0u);
      EXPECT_LE(at + size(id), 0xE7BB0u);
    }
  }
  for (const low::graph::KernelRun& run : graph.kernel_runs) {
    const auto& needs = run.requirements();
    for (std::size_t i = 0; i < run.operands.size() && i < needs.accesses.size(); ++i) {
      for (const auto& view : run.operands[i].views) EXPECT_EQ(address(view.shard) % needs.accesses[i].alignment, 0u);
    }
    EXPECT_EQ(address(run.output.shard) % std::max(needs.alignment, 1u), 0u);
    for (const auto& group : needs.distinct_elements) {
      for (const auto& operand : group) {
        BlockValueId const id = operand.kind == mid::operators::MemoryOperand::Kind::Output
                                    ? run.output.shard
                                    : run.operands[operand.index].views[0].shard;
        bool const interleaved =
            graph.values[id.index].tensor.format.layout.memory_class == MemoryClass::Txu21Interleaved;
        std::uint32_t const element = interleaved ? 0x8000 : 0x4000;
        EXPECT_EQ((address(id) - (interleaved ? 0x80000 : 0)) % element, 0u);
      }
    }
  }
  for (const low::graph::LocalCopy& copy : graph.local_copies) {
    EXPECT_EQ(address(copy.source) % 8, 0u);
    EXPECT_EQ(address(copy.destination) % 8, 0u);
  }

  // Alias groups as the program defines them, and their lifetimes.
  DisjointSets sets(graph.values.size());
  for (const auto& v : graph.values) {
    if (v.origin.borrows_storage()) sets.unite(v.id.index, v.origin.payload);
  }
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const auto& c : run.carried) {
      for (BlockValueId const id : {c.argument, c.yielded, c.result}) sets.unite(c.initial.index, id.index);
    }
    for (const auto& i : run.invariants) sets.unite(i.source.index, i.argument.index);
    for (const auto& i : run.iterated) {
      sets.unite(i.blocks[0].index, i.argument.index);
      for (std::size_t k = 1; k < i.blocks.size(); ++k) sets.unite(i.blocks[0].index, i.blocks[k].index);
    }
  }
  std::vector<Lifetime> const lifetimes = collect_lifetimes(program);
  struct Extent {
    std::uint32_t start, end, first, last, root;
  };
  std::map<std::uint16_t, std::vector<Extent>> by_tile;
  std::map<std::uint32_t, Lifetime> group_life;
  for (std::size_t k = 0; k < graph.values.size(); ++k) {
    group_life[sets.find(static_cast<std::uint32_t>(k))].merge(lifetimes[k]);
  }
  for (const auto& [id, at] : placement.addresses) {
    std::uint32_t const root = sets.find(id.index);
    const Lifetime& life = group_life[root];
    by_tile[graph.values[id.index].tile].push_back({at, at + size(id), life.first, life.last, root});
  }
  for (auto& [tile, extents] : by_tile) {
    for (std::size_t i = 0; i < extents.size(); ++i) {
      for (std::size_t j = i + 1; j < extents.size(); ++j) {
        const Extent& a = extents[i];
        const Extent& b = extents[j];
        if (a.root == b.root) continue;
        bool const share_bytes = a.start < b.end && b.start < a.end;
        bool const live_together = a.first <= b.last && b.first <= a.last;
        ASSERT_FALSE(share_bytes && live_together) << "tile " << tile;
      }
    }
  }
}

}  // namespace txu_codegen::place::testing
