// Lifetime collection over the per-tile work lists.
#include "txu_codegen/place/lifetimes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace txu_codegen::place {
namespace {

using low::graph::BlockValueId;

// Returns the lifetime of a block value by its index. An index beyond the graph's values is
// reported as an internal error and stops the process.
Lifetime& of(std::span<Lifetime> lifetimes, BlockValueId id) {
  if (id.index >= lifetimes.size()) {
    std::fprintf(stderr, "internal placement error: block value %u is not in the tile graph\n", id.index);
    std::abort();
  }
  return lifetimes[id.index];
}

// Saturates at the largest uint32 value, so a long list never wraps back to 0, the position kept
// for program inputs.
void advance(std::uint32_t& position) {
  if (position != std::numeric_limits<std::uint32_t>::max()) ++position;
}

// Touches every block value a repeat binds, all at the same position: carried, invariant and
// iterated bindings alike.
void touch_bindings(const low::RepeatRun& run, std::uint32_t position, std::span<Lifetime> lifetimes) {
  for (const low::graph::RepeatCarried& c : run.carried) {
    for (BlockValueId const id : {c.initial, c.argument, c.yielded, c.result}) of(lifetimes, id).touch(position);
  }
  for (const low::graph::RepeatInvariant& i : run.invariants) {
    of(lifetimes, i.source).touch(position);
    of(lifetimes, i.argument).touch(position);
  }
  for (const low::graph::RepeatIterated& i : run.iterated) {
    for (BlockValueId const id : i.blocks) of(lifetimes, id).touch(position);
    of(lifetimes, i.argument).touch(position);
  }
}

}  // namespace

void Lifetime::touch(std::uint32_t position) {
  // present tells an empty lifetime apart from [0, 0]. Without it, the default first of 0 would
  // survive every min.
  if (!present) {
    first = last = position;
    present = true;
    return;
  }
  first = std::min(first, position);
  last = std::max(last, position);
}

void Lifetime::merge(const Lifetime& other) {
  // An absent side adds nothing. Merging into an absent lifetime copies the other, and two absent
  // lifetimes stay absent.
  if (!other.present) return;
  if (!present) {
    *this = other;
    return;
  }
  first = std::min(first, other.first);
  last = std::max(last, other.last);
}

std::vector<std::pair<std::uint16_t, BlockValueId>> shards_by_tile(const low::graph::TileGraph& graph,
                                                                   const low::graph::ExchangePhase& phase) {
  std::vector<std::pair<std::uint16_t, BlockValueId>> shards;
  auto const add = [&](BlockValueId id) {
    if (id.index >= graph.values.size()) {
      std::fprintf(stderr, "internal placement error: block value %u is not in the tile graph\n", id.index);
      std::abort();
    }
    shards.emplace_back(graph.values[id.index].tile, id);
  };
  for (const low::graph::LogicalExchange& transfer : phase.transfers) {
    add(transfer.source.shard);
    for (const low::graph::ShardView& destination : transfer.destinations) add(destination.shard);
  }
  // Sorting by tile first lets touch_work find one tile's shards with equal_range. unique drops a
  // value named by more than one transfer, or as both a source and a destination.
  std::ranges::sort(shards);
  shards.erase(std::ranges::unique(shards).begin(), shards.end());
  return shards;
}

void touch_work(const low::LowProgram& program, const PhaseShards& phase_shards, const low::TileWorkRef& item,
                std::uint16_t tile, std::uint32_t& position, std::span<Lifetime> lifetimes) {
  switch (item.kind) {
    case low::TileWorkKind::Exchange: {
      // payload is the phase index, which matches the order phase_shards was built in; at() throws
      // on a phase past the end.
      const auto& shards = phase_shards.at(item.payload);
      // Only this tile's sources and destinations in the phase are touched, all at this one
      // position.
      auto const [begin, end] =
          std::ranges::equal_range(shards, tile, {}, &std::pair<std::uint16_t, BlockValueId>::first);
      for (auto it = begin; it != end; ++it) of(lifetimes, it->second).touch(position);
      break;
    }
    case low::TileWorkKind::LocalCopy:
      of(lifetimes, item.copy->source).touch(position);
      of(lifetimes, item.copy->destination).touch(position);
      break;
    case low::TileWorkKind::Kernel:
      for (const low::graph::KernelOperand& operand : item.kernel->operands) {
        for (const low::graph::ShardView& view : operand.views) of(lifetimes, view.shard).touch(position);
      }
      of(lifetimes, item.kernel->output.shard).touch(position);
      break;
    case low::TileWorkKind::Repeat:
      // Bindings are touched before and after the body so they stay live across it. For example, a
      // repeat at 5 with two body items touches its bindings at 5, the items at 6 and 7, and the
      // bindings again at 8; the caller then moves on to 9.
      touch_bindings(*item.repeat, position, lifetimes);
      advance(position);
      // Body items take consecutive positions. A nested repeat advances the shared position over
      // its own body.
      for (const low::TileWorkRef& inner : program.work(item.repeat->body)) {
        touch_work(program, phase_shards, inner, tile, position, lifetimes);
        advance(position);
      }
      touch_bindings(*item.repeat, position, lifetimes);
      break;
    // A checkpoint touches nothing but still takes a position, since the caller advances past it.
    case low::TileWorkKind::Checkpoint:
      break;
  }
}

std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<Lifetime> lifetimes(graph.values.size());
  for (const low::graph::ProgramInput& input : graph.inputs) {
    // Inputs are live from 0, before any work item.
    for (BlockValueId const id : input.blocks) of(lifetimes, id).touch(0);
  }

  PhaseShards phase_shards;
  phase_shards.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    // One entry per phase, in phase order, so an exchange item's payload indexes it directly.
    phase_shards.push_back(shards_by_tile(graph, phase));
  }
  // Output block values per tile.
  std::vector<std::vector<BlockValueId>> outputs(graph.tile_count);
  for (const low::graph::ValueBlocks& output : graph.outputs) {
    for (BlockValueId const id : output.blocks) {
      if (id.index >= graph.values.size()) {
        std::fprintf(stderr, "internal placement error: block value %u is not in the tile graph\n", id.index);
        std::abort();
      }
      std::uint16_t const tile = graph.values[id.index].tile;
      // A value whose tile is at or beyond tile_count has no slot and is skipped.
      if (tile < outputs.size()) outputs[tile].push_back(id);
    }
  }

  for (const low::TileWorkList& list : program.tiles) {
    // Positions restart at 1 on each tile's list, since 0 stays reserved for inputs.
    std::uint32_t position = 1;
    for (const low::TileWorkRef& item : program.work(list)) {
      touch_work(program, phase_shards, item, list.tile, position, lifetimes);
      advance(position);
    }
    if (list.tile < outputs.size()) {
      // position is now one past the last item, so outputs outlive all of the tile's work; a list
      // of three items touches its outputs at 4. These indexes were already checked when the
      // outputs were gathered.
      for (BlockValueId const id : outputs[list.tile]) lifetimes[id.index].touch(position);
    }
  }

  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    // A value that nothing touched gets the lifetime [0, 0]; view aliases stay absent.
    if (!lifetimes[i].present && graph.values[i].origin.kind != low::graph::BlockOrigin::Kind::ViewAlias) {
      lifetimes[i].touch(0);
    }
  }
  return lifetimes;
}

}  // namespace txu_codegen::place
