// The cycle estimate of a tile graph as bulk-synchronous supersteps: between exchange phases every
// tile computes on its own, and the slowest tile sets the pace; repeats are folded arithmetically.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/estimate/program/program_cycles.hpp"
#include "txu_codegen/estimate/traffic/exchange_endpoint_traffic.hpp"
#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"

namespace txu_codegen::low::superstep {

// The state of one region walk. All arithmetic saturates.
struct Timeline {
  bool synchronized = false;           // the region has passed an exchange phase
  std::uint64_t base = 0;              // completed supersteps from the first exchange phase on
  std::vector<std::uint64_t> prefix;   // per tile: compute before the first exchange phase
  std::vector<std::uint64_t> current;  // per tile: compute since the last exchange phase
  std::uint64_t exchange = 0;          // the exchange phases' cycles

  explicit Timeline(std::uint16_t tiles) : prefix(tiles, 0), current(tiles, 0) {}

  // max(prefix) + base (when synchronized) + max(current).
  std::uint64_t cycles() const;

  // Adds `cycles` of compute on `tile`.
  void add_compute(std::uint16_t tile, std::uint64_t cycles);
  // Passes an exchange phase of `cycles`.
  void add_exchange(std::uint64_t cycles);
  // Appends `count` iterations of a body whose single-iteration walk is `body`.
  void add_repeat(const Timeline& body, std::uint32_t count);
};

// The cycles of one local copy: 288 plus one per 8-byte word (strided: per six rows of six-word
// groups plus 5).
std::uint64_t copy_cycles(const low::graph::LocalCopy& copy);

// The cycles of one kernel run from its padded operand and output shapes and access formats.
std::uint64_t kernel_cycles(const low::graph::KernelRun& run);

// The per-endpoint traffic of one exchange phase; storage errors of its spans come back wrapped.
std::expected<estimate::traffic::ExchangeEndpointTraffic, low::expand::ExpansionError> phase_traffic(
    const low::graph::TileGraph& graph, const low::graph::ExchangePhase& phase);

// The walk of one region with the given per-phase cycles (indexed by ExchangePhaseId).
Timeline region(const low::graph::TileGraph& graph, const low::graph::BlockRegion& region,
                std::span<const std::uint64_t> phase_cycles);

// The estimated cycles of `graph`. With `phase_cycles` (one per exchange phase; a shorter list is a
// programming error) they are used as given; without, every phase is priced from its traffic.
std::expected<estimate::program::ProgramCycles, low::expand::ExpansionError> program_cycles(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles = std::nullopt);

}  // namespace txu_codegen::low::superstep
