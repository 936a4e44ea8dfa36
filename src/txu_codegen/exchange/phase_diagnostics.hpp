// Scheduler diagnostics of one exchange phase: every scheduled transfer recorded with its timing
// in append order, then one event with traffic totals, the endpoint lower bound, the schedule's
// excess over it, waits and idle tails, the critical chain that ends last and the busiest tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/low/graph/work_provenance.hpp"
#include "txu_exchange/phase_program_builder.hpp"

namespace txu_codegen::exchange {

// What one tile did in the recorded transfers of a phase.
struct TilePressure {
  std::optional<std::size_t> last_transfer;  // record index of the last transfer it took part in
  std::uint64_t send_words = 0;
  std::uint64_t receive_words = 0;
  std::uint32_t sends = 0;
  std::uint32_t receives = 0;  // a tile named twice in one transfer's destinations counts twice

  friend bool operator==(const TilePressure&, const TilePressure&) = default;
};

struct ScheduledTransferDiagnostic {
  // The last transfer recorded before this one in which its critical tile took part.
  std::optional<std::size_t> predecessor;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  // (tile, address)
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t source = 0;
  std::uint16_t critical_tile = 0;

  friend bool operator==(const ScheduledTransferDiagnostic&, const ScheduledTransferDiagnostic&) = default;
};

struct PhaseDiagnostics {
  std::vector<TilePressure> tiles;                     // one per logical tile
  std::vector<ScheduledTransferDiagnostic> transfers;  // in recording order
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;  // words × destinations, summed
  std::uint64_t multicast_chunks = 0;   // transfers with at least two destinations
  std::uint64_t maximum_fanout = 0;
  std::uint64_t maximum_endpoint_roles = 0;  // set by the caller

  PhaseDiagnostics(std::uint16_t tile_count, std::uint64_t endpoint_roles)
      : tiles(tile_count), maximum_endpoint_roles(endpoint_roles) {}

  // Appends one scheduled transfer. Word counts are transfer words, also for paired transfers.
  void record(std::uint16_t source, std::uint32_t source_address,
              std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words,
              std::uint32_t start, std::uint32_t end, std::uint16_t critical_tile);

  // Emits INFO "exchange scheduler diagnostics" (target txu_codegen::exchange) when enabled.
  // `port_free` is the schedule's per-tile send- and receive-free cycles, `builder` its phase
  // program builder before finishing. Changes nothing.
  void emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const EndpointFree> port_free, const txu_exchange::PhaseProgramBuilder& builder) const;
};

}  // namespace txu_codegen::exchange
