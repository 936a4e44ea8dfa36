// place_with_offset: argument checks, alias groups, requirements, lifetimes and the parallel
// per-tile placement.
#include "txu_codegen/place/placement.hpp"

#include <algorithm>

#include "txu_codegen/place/disjoint_sets.hpp"
#include "txu_codegen/place/place_tile.hpp"
#include "txu_codegen/place/placement_tables.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::place {
namespace {

using low::graph::BlockValueId;

// Accepts the ranges only if there is at least one, each is non-empty and inside [standard_floor,
// standard_ceiling), and each starts no earlier than the previous one ends. The test is start <
// previous end, so touching ranges such as [0x60000, 0x68000) then [0x68000, 0x70000) pass.
bool valid_standard_ranges(std::span<const AddressRange> ranges) {
  if (ranges.empty()) return false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto const [start, end] = ranges[i];
    if (start >= end || start < standard_floor || end > standard_ceiling) return false;
    if (i > 0 && start < ranges[i - 1].second) return false;
  }
  return true;
}

}  // namespace

// Works in stages on the calling thread: it checks the arguments, unites storage-borrowing values
// into alias groups, and gathers repeat constraints, requirements and lifetimes per group root. It
// then places each tile on the pool and merges the per-tile results. Any failure before the pool
// run returns at once, so no tile is placed.
std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const AddressRange> standard_ranges,
                                                           std::uint32_t offset, zelvor::WorkerPool& pool) {
  // 0x7FFF is the largest accepted offset; 0x8000 and above are reported as Overflow.
  if (offset >= 0x8000) return std::unexpected(PlacementError::Overflow{});
  // Bad standard ranges are reported as a zero-byte standard-class OutOfMemory on tile 0 rather
  // than as a case of their own.
  if (!valid_standard_ranges(standard_ranges)) {
    return std::unexpected(
        PlacementError::OutOfMemory{.tile = 0, .memory_class = mid::layout::MemoryClass::Txu21Standard, .bytes = 0});
  }
  const low::graph::TileGraph& graph = *program.graph;
  std::span<const low::graph::BlockValue> const values = graph.values;
  std::size_t const count = values.size();

  // Alias groups.
  DisjointSets sets(count);
  // Shared by the storage-borrowing loop below and by repeat-constraint collection through
  // alias_union. Both indices are range-checked before `values` is indexed, and the two values
  // must lie on one tile.
  auto const unite = [&](BlockValueId v, BlockValueId t) -> std::expected<void, PlacementError> {
    if (v.index >= count) return std::unexpected(PlacementError::InvalidAlias{v.index});
    if (t.index >= count) return std::unexpected(PlacementError::InvalidAlias{t.index});
    if (values[v.index].tile != values[t.index].tile) return std::unexpected(PlacementError::IncompatibleAlias{});
    sets.unite(v.index, t.index);
    return {};
  };
  for (const low::graph::BlockValue& value : values) {
    if (!value.origin.borrows_storage()) continue;
    // The origin's payload is read as the index of the value whose storage this value borrows.
    ZELVOR_TRY(unite(value.id, BlockValueId{value.origin.payload}));
  }

  PlacementTables tables;
  tables.program = &program;
  tables.offset = offset;
  tables.standard_ranges.assign(standard_ranges.begin(), standard_ranges.end());
  // Wraps the same lambda, so repeat constraints can still add unions; `sets` must stay unchanged
  // only from the reading of roots below.
  AliasUnion const alias_union = unite;
  for (const low::TileWorkList& list : program.tiles) {
    ZELVOR_TRY(collect_repeat_constraints(program, list, list.tile, alias_union, tables.iterated));
  }

  // Requirements per block value, then per group.
  std::vector<Requirement> requirements(count);
  for (const low::TileWorkList& list : program.tiles) collect_requirements(program, list, requirements);

  tables.roots.resize(count);
  // Roots are read only after every union, so all members of a group map to the same final root.
  for (std::size_t k = 0; k < count; ++k) tables.roots[k] = sets.find(static_cast<std::uint32_t>(k));
  tables.requirements.assign(count, Requirement{});
  // Each value's requirement is folded into its root's entry; entries of non-root values stay
  // default.
  for (std::size_t k = 0; k < count; ++k) tables.requirements[tables.roots[k]].merge(requirements[k]);

  // Group members, ascending, by counting sort on the root.
  tables.member_starts.assign(count + 1, 0);
  // Counting sort: member_starts[root + 1] first counts members per root, and the prefix sum then
  // turns the counts into start offsets. For example, roots {0, 0, 2} give counts [0, 2, 0, 1] and
  // starts [0, 2, 2, 3].
  for (std::uint32_t const root : tables.roots) ++tables.member_starts[root + 1];
  for (std::size_t r = 0; r < count; ++r) tables.member_starts[r + 1] += tables.member_starts[r];
  tables.members.resize(count);
  {
    // `next` is each root's write cursor; because k rises, each group's members come out
    // ascending.
    std::vector<std::uint32_t> next(tables.member_starts.begin(), tables.member_starts.end() - 1);
    for (std::size_t k = 0; k < count; ++k) {
      tables.members[next[tables.roots[k]]++] = BlockValueId{static_cast<std::uint32_t>(k)};
    }
  }
  tables.tile_roots.resize(graph.tile_count);
  // Only roots (roots[r] == r) are visited. Each member must match the first member's tile and
  // memory class, which catches in-place aliases of different classes on one tile. Roots whose
  // tile is not below tile_count stay out of tile_roots.
  for (std::size_t r = 0; r < count; ++r) {
    if (tables.roots[r] != r) continue;
    std::span<const BlockValueId> const group = tables.group(static_cast<std::uint32_t>(r));
    const low::graph::BlockValue& first = values[group.front().index];
    for (BlockValueId const member : group) {
      const low::graph::BlockValue& value = values[member.index];
      if (value.tile != first.tile ||
          value.tensor.format.layout.memory_class != first.tensor.format.layout.memory_class) {
        return std::unexpected(PlacementError::IncompatibleAlias{});
      }
    }
    if (first.tile < tables.tile_roots.size()) tables.tile_roots[first.tile].push_back(static_cast<std::uint32_t>(r));
  }
  tables.tile_iterated.resize(graph.tile_count);
  // Iterated groups are bucketed per tile in list order; entries with out-of-range tiles are
  // dropped.
  for (std::size_t i = 0; i < tables.iterated.size(); ++i) {
    std::uint16_t const tile = tables.iterated[i].tile;
    if (tile < tables.tile_iterated.size()) tables.tile_iterated[tile].push_back(i);
  }

  // Lifetimes per block value, then per group.
  std::vector<Lifetime> const lifetimes = collect_lifetimes(program);
  tables.lifetimes.assign(count, Lifetime{});
  for (std::size_t k = 0; k < count; ++k) tables.lifetimes[tables.roots[k]].merge(lifetimes[k]);

  // Each task only reads `tables`, and its result depends on its tile alone, which is why the
  // outcome does not depend on the worker count.
  ZELVOR_TRY_ASSIGN(auto tiles,
                    (pool.ordered_map<TilePlacement, PlacementError>(
                        graph.tile_count, [&tables](std::size_t tile) { return place_tile(tables, tile); })));

  Placement placement;
  std::vector<std::pair<BlockValueId, std::uint32_t>> all;
  for (const TilePlacement& tile : tiles) all.insert(all.end(), tile.addresses.begin(), tile.addresses.end());
  // Sorting by id first lets every emplace_hint append at the map's end.
  std::ranges::sort(all);
  for (const auto& entry : all) placement.addresses.emplace_hint(placement.addresses.end(), entry);
  placement.free_ranges.reserve(tiles.size());
  for (TilePlacement& tile : tiles) placement.free_ranges.push_back(std::move(tile.free_ranges));
  return placement;
}

}  // namespace txu_codegen::place
