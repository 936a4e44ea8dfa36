// The exchange-aware placement search: tries seven offsets of the interleaved tensors, lowers the
// exchanges of the best-scoring one, and keeps it only when it is strictly faster and its exchange
// rows still fit their reserved space.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/place/arena.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::package::placement {

// The size of one tile's exchange row table laid out from address 0 for `phases`, with
// `scheduled_tiles` scheduled tiles.
using RowTableBytes = std::function<std::expected<std::uint32_t, tile::TileLoweringError>(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles)>;

// The row layout of the package build.
RowTableBytes package_row_table_bytes();

struct PlacedExchanges {
  place::Placement placement;
  exchange::LoweredExchanges exchanges;
};

// An offset placement that scores below the baseline placement, with both scores.
struct PlacementCandidate {
  zelvor::u128 score;
  zelvor::u128 baseline_score;
  std::uint32_t offset;
  place::Placement placement;
};

// The part of the search that needs no exchange lowering: the best-scoring offset placement when
// it scores below the baseline (the smallest such offset among equal scores), else none. The
// offsets are placed on `pool`, as are the steps below.
std::expected<std::optional<PlacementCandidate>, PackageBuildError> choose_placement_candidate(
    const low::LowProgram& program, std::span<const place::AddressRange> standard_ranges,
    const place::Placement& baseline, zelvor::WorkerPool& pool);

// A candidate chosen away from the thread that takes it, with the events its search emitted, to be
// delivered where it is taken.
struct RecordedCandidate {
  std::expected<std::optional<PlacementCandidate>, PackageBuildError> candidate;
  zelvor::log::RecordedEvents events;
};

// choose_placement_candidate with the events it emits recorded instead of written.
RecordedCandidate choose_placement_candidate_recorded(const low::LowProgram& program,
                                                      std::span<const place::AddressRange> standard_ranges,
                                                      const place::Placement& baseline, zelvor::WorkerPool& pool);

// Lowers the candidate's exchanges with a copy of `cache` and keeps the candidate only when its
// exchanges take fewer cycles and its rows fit `row_capacity`; without a candidate, the baseline.
std::expected<PlacedExchanges, PackageBuildError> evaluate_placement_candidate(
    const low::LowProgram& program, const txu_exchange::Topology& topology, PlacedExchanges baseline,
    std::optional<PlacementCandidate> candidate, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool,
    const RowTableBytes& row_table_bytes = package_row_table_bytes());

// Both steps in turn.
std::expected<PlacedExchanges, PackageBuildError> improve_exchange_placement(
    const low::LowProgram& program, std::span<const place::AddressRange> standard_ranges,
    const txu_exchange::Topology& topology, PlacedExchanges baseline, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool,
    const RowTableBytes& row_table_bytes = package_row_table_bytes());

// Adds `multiplier` to the count of every exchange phase of `list`, recursing into repeat bodies
// with the multiplier times their iteration count; saturating.
void count_exchanges(const low::LowProgram& program, const low::TileWorkList& list, std::uint64_t multiplier,
                     std::vector<std::uint64_t>& counts);

}  // namespace txu_codegen::package::placement
