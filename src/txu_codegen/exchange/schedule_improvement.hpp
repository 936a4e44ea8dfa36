// Improving a greedy phase schedule: a wave order of maximum sender-receiver matchings for
// balanced point-to-point phases, then repeated re-list-scheduling around the critical chain; a
// candidate replaces the schedule only when its horizon is strictly smaller. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/growing_order.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/scheduled_pending.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// `dependencies` are the phase's dependency lists when the caller has found them already.
OptimizedSchedule improve_pending_schedule(const txu_exchange::Topology& topology,
                                           std::span<const PendingTransfer> transfers,
                                           const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                           MaterializedSchedule schedule, zelvor::WorkerPool& pool,
                                           std::optional<DependencyLists> dependencies = std::nullopt);

// The wave order of a balanced point-to-point phase, each wave a maximum matching of ready
// senders to receivers; nothing when the phase does not qualify. `order` is the current append
// order.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> order);
// The same with the phase's dependency lists found by the caller.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(std::span<const PendingTransfer> transfers,
                                                                           std::uint16_t tile_count,
                                                                           std::span<const std::size_t> order,
                                                                           const DependencyLists& dependencies);

// The matching of one round of the wave search.
struct WaveMatching {
  std::vector<std::vector<std::size_t>> buckets;              // per sender tile: its ready transfers
  std::vector<std::optional<std::size_t>> sender_transfer;    // per tile as sender: its matched transfer
  std::vector<std::optional<std::uint16_t>> receiver_sender;  // per tile as receiver: its matched sender
  std::vector<std::uint64_t> distance;                        // per sender tile; unreached is the maximum
};

// Finds and applies an augmenting path from `sender` along the breadth-first layers.
bool augment_ready_matching(std::uint16_t sender, WaveMatching& matching, std::span<const PendingTransfer> transfers);

// A queue entry of the critical-neighbourhood re-list-scheduling: a transfer with the cycle its
// ports were free and the endpoint work and continuing receives when the entry was made, the
// fields that break ties, and its endpoints, so that it can be checked again without reading the
// transfer.
struct RepairReady {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint64_t work = 0;
  std::uint32_t bucket = 0;
  std::uint32_t position = 0;
  std::uint32_t index = 0;
  std::uint32_t start = 0;
  // With one destination its address; with more, where their tiles and addresses start in the
  // step's lists of the destinations of all transfers.
  std::uint32_t destination = 0;
  std::uint16_t continuations = 0;
  std::uint16_t destinations = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;  // the paired sender, if any
  std::uint16_t tile = 0;           // the tile of a lone destination
  bool marked = false;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  // Lower priority: a later start, a later bucket, fewer continuations, unmarked, less work, a
  // later position, a higher index.
  friend bool operator<(const RepairReady& a, const RepairReady& b) {
    if (a.start != b.start) return a.start > b.start;
    if (a.bucket != b.bucket) return a.bucket > b.bucket;
    if (a.continuations != b.continuations) return a.continuations < b.continuations;
    if (a.marked != b.marked) return !a.marked;
    if (a.work != b.work) return a.work < b.work;
    if (a.position != b.position) return a.position > b.position;
    return a.index > b.index;
  }
};

// The order the port model proposes around the `marked` transfers (one byte per transfer, 0 or
// 1), or `current` when the port model overflows, cannot order every transfer, or the phase is
// too large for its entries (2^32 transfers, 2^16 destinations of one). Each transfer the port
// model takes is also appended to `growing`, if given, as it is taken; `current` too once
// `growing` is abandoned.
std::vector<std::size_t> repair_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                      std::span<const std::size_t> current, std::span<const std::uint8_t> marked,
                                      const DependencyLists& dependencies, GrowingOrder* growing = nullptr);

// The order that one critical-neighbourhood step proposes for a complete schedule: its critical
// chain and their neighbours re-list-scheduled in the port model; nothing when fewer than two
// transfers are marked.
std::optional<std::vector<std::size_t>> critical_neighbourhood_order(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count,
                                                                     const MaterializedSchedule& schedule);
std::optional<std::vector<std::size_t>> critical_neighbourhood_order(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count,
                                                                     const MaterializedSchedule& schedule,
                                                                     const DependencyLists& dependencies);

// The critical chain of a complete schedule: from the timing record with the largest end (the
// higher index on ties) back along the predecessor links.
std::vector<std::size_t> critical_chain(const MaterializedSchedule& schedule);

}  // namespace txu_codegen::exchange
