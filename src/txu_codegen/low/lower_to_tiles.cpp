// Projection into per-tile work lists. Repeat bodies are projected once and each tile's body list
// is copied into that tile's repeat run; repeat bodies never carry checkpoints.
#include "txu_codegen/low/lower_to_tiles.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace txu_codegen::low::lower_to_tiles {

using graph::BlockOperation;

std::vector<TileWorkList> project(const graph::BlockRegion& region, std::uint16_t tile_count,
                                  std::vector<RepeatRun>& repeat_runs, bool include_checkpoints) {
  // Position t is tile t. Operations are visited in region order, so each list keeps the
  // schedule's relative order.
  std::vector<TileWorkList> lists(tile_count);
  for (std::uint16_t t = 0; t < tile_count; ++t) lists[t].tile = t;
  // Zero tiles disable checkpoints.
  const bool checkpoints = include_checkpoints && tile_count > 0;

  for (const BlockOperation& operation : region) {
    operation.visit(
        [&](const BlockOperation::Exchange& exchange) {
          // Every tile gets every exchange phase, including tiles with no transfer of their own.
          for (auto& list : lists) list.work.push_back(TileWork::exchange(exchange.phase));
        },
        [&](const BlockOperation::LocalCopy& copy) {
          assert(copy.tile < tile_count);
          lists[copy.tile].work.push_back(TileWork::local_copy(copy.copy));
        },
        [&](const BlockOperation::Kernel& kernel) {
          assert(kernel.tile < tile_count);
          lists[kernel.tile].work.push_back(TileWork::kernel(kernel.run));
        },
        [&](const BlockOperation::Repeat& repeat) {
          const graph::BlockRepeat& block = *repeat.repeat;
          // The body is projected once, before any run is appended. The recursion appends nested
          // runs first, giving them lower indices, and passes `false` so checkpoints never reach
          // bodies.
          const std::vector<TileWorkList> bodies = project(block.body, tile_count, repeat_runs, false);
          // Each binding gets its own run, so a tile with no binding gets no repeat item.
          for (const graph::BlockRepeatBinding& binding : block.bindings) {
            assert(binding.tile < tile_count);
            // Aborts before a run index could exceed the 32-bit payload.
            if (repeat_runs.size() > std::numeric_limits<std::uint32_t>::max()) {
              std::fputs("too many projected repeat instances\n", stderr);
              std::abort();
            }
            const auto index = static_cast<std::uint32_t>(repeat_runs.size());
            // The binding lists and the tile's body list are copied, so each run owns its own
            // body.
            repeat_runs.push_back(RepeatRun{binding.carried, binding.invariants, binding.iterated, bodies[binding.tile],
                                            block.provenance, block.count});
            lists[binding.tile].work.push_back(TileWork::repeat(index));
          }
        },
        [&](const BlockOperation::Checkpoint& checkpoint) {
          if (!checkpoints) return;
          for (auto& list : lists) list.work.push_back(TileWork::checkpoint(checkpoint.operation, checkpoint.parity));
        });
  }
  return lists;
}

LowProgram project(std::shared_ptr<const graph::TileGraph> graph, bool include_checkpoints) {
  LowProgram program;
  // Runs before the move below, because the call reads `graph`, which is null after being moved
  // from.
  program.tiles = project(graph->body, graph->tile_count, program.repeat_runs, include_checkpoints);
  program.graph = std::move(graph);
  return program;
}

}  // namespace txu_codegen::low::lower_to_tiles
