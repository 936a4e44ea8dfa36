// Repeat constraint collection.
#include "txu_codegen/place/repeat_constraints.hpp"

namespace txu_codegen::place {

std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, std::uint16_t tile,
                                                               const AliasUnion& unite,
                                                               std::vector<IteratedGroup>& iterated) {
  for (const low::TileWorkRef& item : program.work(list)) {
    if (item.kind != low::TileWorkKind::Repeat) continue;
    const low::RepeatRun& run = *item.repeat;
    for (const low::graph::RepeatCarried& c : run.carried) {
      if (auto done = unite(c.initial, c.argument); !done) return done;
      if (auto done = unite(c.initial, c.yielded); !done) return done;
      if (auto done = unite(c.initial, c.result); !done) return done;
    }
    for (const low::graph::RepeatInvariant& i : run.invariants) {
      if (auto done = unite(i.source, i.argument); !done) return done;
    }
    for (const low::graph::RepeatIterated& i : run.iterated) {
      if (i.blocks.empty()) return std::unexpected(PlacementError::IteratedStride{});
      if (auto done = unite(i.blocks.front(), i.argument); !done) return done;
      iterated.push_back(IteratedGroup{i.blocks, i.stride, i.alignment, tile});
    }
    if (auto done = collect_repeat_constraints(program, run.body, tile, unite, iterated); !done) return done;
  }
  return {};
}

}  // namespace txu_codegen::place
