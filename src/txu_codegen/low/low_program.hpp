// The projected program: one ordered work list per tile, the per-tile repeat runs, and the shared
// tile graph the work items index into.
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <string>
#include <vector>

#include "txu_codegen/low/graph/tile_graph.hpp"

namespace txu_codegen::low {

enum class TileWorkKind : std::uint8_t { Exchange = 0, LocalCopy = 1, Kernel = 2, Repeat = 3, Checkpoint = 4 };

void debug_format(std::string& out, TileWorkKind kind);

// One item of a work list. `payload`: the ExchangePhaseId, LocalCopyId, kernel-run index,
// repeat-run index or checkpoint OperationId; `parity`: the checkpoint's parity, else 0.
struct TileWork {
  TileWorkKind kind = TileWorkKind::Exchange;
  std::uint8_t parity = 0;
  std::uint32_t payload = 0;

  static TileWork exchange(graph::ExchangePhaseId phase) { return {TileWorkKind::Exchange, 0, phase.index}; }
  static TileWork local_copy(graph::LocalCopyId copy) { return {TileWorkKind::LocalCopy, 0, copy.index}; }
  static TileWork kernel(std::uint32_t run) { return {TileWorkKind::Kernel, 0, run}; }
  static TileWork repeat(std::uint32_t repeat_run) { return {TileWorkKind::Repeat, 0, repeat_run}; }
  static TileWork checkpoint(txu_codegen::graph::OperationId operation, std::uint8_t parity) {
    return {TileWorkKind::Checkpoint, parity, operation.index};
  }

  friend bool operator==(const TileWork&, const TileWork&) = default;
};
static_assert(sizeof(TileWork) == 8);

void debug_format(std::string& out, const TileWork& work);

struct TileWorkList {
  std::vector<TileWork> work;  // in execution order
  std::uint16_t tile = 0;

  friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

// One repeat on one tile: copies of that tile's binding lists and its own body work list.
struct RepeatRun {
  std::vector<graph::RepeatCarried> carried;
  std::vector<graph::RepeatInvariant> invariants;
  std::vector<graph::RepeatIterated> iterated;
  TileWorkList body;
  graph::WorkProvenance provenance;
  std::uint32_t count = 0;

  friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

// A work item resolved against its program: local copies, kernel runs and repeat runs carry a
// reference to the record they name (null for the other kinds).
struct TileWorkRef {
  TileWorkKind kind = TileWorkKind::Exchange;
  std::uint32_t payload = 0;
  std::uint8_t parity = 0;
  const graph::LocalCopy* copy = nullptr;
  const graph::KernelRun* kernel = nullptr;
  const RepeatRun* repeat = nullptr;
};

struct LowProgram {
  std::vector<TileWorkList> tiles;     // one per tile; position t has tile number t
  std::vector<RepeatRun> repeat_runs;  // indexed by the payload of Repeat work
  std::shared_ptr<const graph::TileGraph> graph;

  // One item resolved; an index beyond its table aborts.
  TileWorkRef resolve(const TileWork& item) const;

  // The items of `list` (a tile's list or a repeat run's body) resolved in order, lazily.
  auto work(const TileWorkList& list) const {
    return list.work | std::views::transform([this](const TileWork& item) { return resolve(item); });
  }
};

}  // namespace txu_codegen::low
