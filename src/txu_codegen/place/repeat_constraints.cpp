// Repeat constraint collection.
#include "txu_codegen/place/repeat_constraints.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::place {

// Stops at the first failed union or empty iterated list and returns that error; any groups
// appended to `iterated` before that point stay there.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, std::uint16_t tile,
                                                               const AliasUnion& unite,
                                                               std::vector<IteratedGroup>& iterated) {
  for (const low::TileWorkRef& item : program.work(list)) {
    if (item.kind != low::TileWorkKind::Repeat) continue;
    const low::RepeatRun& run = *item.repeat;
    for (const low::graph::RepeatCarried& c : run.carried) {
      ZELVOR_TRY(unite(c.initial, c.argument));
      ZELVOR_TRY(unite(c.initial, c.yielded));
      ZELVOR_TRY(unite(c.initial, c.result));
    }
    for (const low::graph::RepeatInvariant& i : run.invariants) {
      ZELVOR_TRY(unite(i.source, i.argument));
    }
    for (const low::graph::RepeatIterated& i : run.iterated) {
      // An iterated input with no blocks has no first block to join to its argument, so it fails
      // before any union is made for it.
      if (i.blocks.empty()) return std::unexpected(PlacementError::IteratedStride{});
      ZELVOR_TRY(unite(i.blocks.front(), i.argument));
      iterated.push_back(IteratedGroup{i.blocks, i.stride, i.alignment, tile});
    }
    // Nested bodies run on the same tile, so `tile` passes down unchanged. Groups from inner
    // repeats are appended after the groups of the repeat that holds them.
    ZELVOR_TRY(collect_repeat_constraints(program, run.body, tile, unite, iterated));
  }
  return {};
}

}  // namespace txu_codegen::place
