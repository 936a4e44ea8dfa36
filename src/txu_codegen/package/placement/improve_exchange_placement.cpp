// Exchange-aware placement search over interleaved offsets.
#include "txu_codegen/package/placement/improve_exchange_placement.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <vector>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/place/exchange/exchange_conflicts.hpp"
#include "txu_codegen/tile/exchange_row_layout.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package::placement {

namespace {

// Log target for the search's events, which are tagged with it.
constexpr std::string_view target = "txu_codegen::package";
// Candidate offsets are (i + 1) × offset_step for i in 0..offset_count−1, so 4096, 8192, … 28672.
// Offset 0 is never tried here; the baseline passed in is judged against these seven.
constexpr std::uint32_t offset_step = 4096;
constexpr std::uint32_t offset_count = 7;

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) { return zelvor::saturating_mul(a, b); }

// Sums each lowered phase's horizon times how often its phase runs, saturating rather than
// wrapping. For example, a horizon of 120 run 3 times plus a horizon of 50 run once gives 410.
// `executions` must have an entry for every phase index that appears.
std::uint64_t exchange_cycles(const exchange::LoweredExchanges& lowered, const std::vector<std::uint64_t>& executions) {
  std::uint64_t total = 0;
  for (const exchange::PhysicalExchangePhase& phase : lowered.phases) {
    assert(phase.phase.index < executions.size());
    total = zelvor::saturating_add(total, saturating_multiply(phase.horizon, executions[phase.phase.index]));
  }
  return total;
}

// Builds the decimal text by prepending the lowest digit each round, so 305 goes "5", "05", "305".
// Zero is returned directly because the loop would otherwise leave the string empty.
std::string u128_text(zelvor::u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

// A tile's table size is the end of its exchange-row layout when laid out from base 0.
RowTableBytes package_row_table_bytes() {
  return [](std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
            std::uint16_t scheduled_tiles) -> std::expected<std::uint32_t, tile::TileLoweringError> {
    ZELVOR_TRY_ASSIGN(auto const layout, tile::layout_exchange_rows(phases, tile, scheduled_tiles, 0));
    return layout.end;
  };
}

// Each Exchange item adds `multiplier` to its phase's count, and a Repeat recurses with the
// multiplier scaled by its count. An exchange inside a repeat of 4 nested in a repeat of 3
// therefore counts 12. Saturation keeps deep nesting from wrapping.
void count_exchanges(const low::LowProgram& program, const low::TileWorkList& list, std::uint64_t multiplier,
                     std::vector<std::uint64_t>& counts) {
  for (const low::TileWorkRef item : program.work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::Exchange:
        assert(item.payload < counts.size());
        counts[item.payload] = zelvor::saturating_add(counts[item.payload], multiplier);
        break;
      case low::TileWorkKind::Repeat:
        count_exchanges(program, item.repeat->body, saturating_multiply(multiplier, item.repeat->count), counts);
        break;
      case low::TileWorkKind::LocalCopy:
      case low::TileWorkKind::Kernel:
      case low::TileWorkKind::Checkpoint:
        break;
    }
  }
}

// Nothing is proposed when the program has no exchange phases or the baseline already scores 0,
// since no candidate could score lower. Only a conflict-table failure or a placement error other
// than out-of-memory becomes an error.
std::expected<std::optional<PlacementCandidate>, PackageBuildError> choose_placement_candidate(
    const low::LowProgram& program, std::span<const place::AddressRange> standard_ranges,
    const place::Placement& baseline, zelvor::WorkerPool& pool) {
  if (program.graph->exchange_phases.empty()) return std::nullopt;
  ZELVOR_TRY_ASSIGN(auto conflicts, place::exchange::ExchangeConflicts::create(program));
  zelvor::u128 const baseline_score = conflicts.score(baseline);
  if (baseline_score == 0) return std::nullopt;

  // The offsets are placed and scored side by side; an offset out of memory has no candidate. The
  // pool hands on their events in offset order, up to the first offset that fails, as if the
  // offsets had been tried one after another.
  auto scored = pool.ordered_map<std::optional<PlacementCandidate>, PackageBuildError>(
      offset_count, [&](std::size_t i) -> std::expected<std::optional<PlacementCandidate>, PackageBuildError> {
        auto const offset = static_cast<std::uint32_t>(i + 1) * offset_step;
        auto placed = place::place_with_offset(program, standard_ranges, offset, pool);
        if (!placed) {
          // An offset that runs out of memory drops out as an empty result instead of failing the
          // whole search.
          if (std::holds_alternative<place::PlacementError::OutOfMemory>(placed.error().variant)) return std::nullopt;
          return std::unexpected(PackageBuildError(std::move(placed.error())));
        }
        zelvor::u128 const score = conflicts.score(*placed);
        ZELVOR_EVENT(zelvor::log::Level::Debug, target, "scored exchange placement", {"offset", offset},
                     {"score", u128_text(score)});
        return PlacementCandidate{score, baseline_score, offset, std::move(*placed)};
      });
  // The first error among the offsets ends the search with that error.
  ZELVOR_TRY(scored);
  std::optional<PlacementCandidate> best;
  for (std::optional<PlacementCandidate>& candidate : *scored) {
    // Offsets rise, so the first of equal scores is the smaller offset.
    if (candidate && candidate->score < baseline_score && (!best || candidate->score < best->score)) {
      best = std::move(candidate);
    }
  }
  return best;
}

RecordedCandidate choose_placement_candidate_recorded(const low::LowProgram& program,
                                                      std::span<const place::AddressRange> standard_ranges,
                                                      const place::Placement& baseline, zelvor::WorkerPool& pool) {
  RecordedCandidate recorded{std::nullopt, {}};
  {
    // Events logged by the search go into `recorded.events` while this recording lives. The inner
    // scope ends the recording before the result is returned, so the phase that takes the result
    // can deliver the events later.
    zelvor::log::Recording const recording(recorded.events);
    recorded.candidate = choose_placement_candidate(program, standard_ranges, baseline, pool);
  }
  return recorded;
}

std::expected<PlacedExchanges, PackageBuildError> evaluate_placement_candidate(
    const low::LowProgram& program, const txu_exchange::Topology& topology, PlacedExchanges baseline,
    std::optional<PlacementCandidate> candidate, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool,
    const RowTableBytes& row_table_bytes) {
  // With no candidate, the baseline comes back unchanged.
  if (!candidate) return baseline;
  const low::graph::TileGraph& graph = *program.graph;
  // The shared cache arrives const, so the candidate's lowering works on its own copy.
  exchange::reuse::ExchangeScheduleCache cache_copy = cache;
  auto lowered = exchange::lower_exchanges_cached(program, candidate->placement, topology, false, cache_copy, pool);
  // An unschedulable candidate is logged and the baseline kept; it is not an error.
  if (!lowered) {
    ZELVOR_EVENT(zelvor::log::Level::Info, target, "rejected unschedulable exchange placement",
                 {"offset", candidate->offset}, {"error", lowered.error().message()});
    return baseline;
  }

  // Each phase's run count is the largest count on any single tile, not the sum over tiles.
  std::vector<std::uint64_t> executions(graph.exchange_phases.size(), 0);
  for (const low::TileWorkList& list : program.tiles) {
    std::vector<std::uint64_t> counts(graph.exchange_phases.size(), 0);
    count_exchanges(program, list, 1, counts);
    for (std::size_t p = 0; p < counts.size(); ++p) executions[p] = std::max(executions[p], counts[p]);
  }
  std::uint64_t const baseline_cycles = exchange_cycles(baseline.exchanges, executions);
  std::uint64_t const candidate_cycles = exchange_cycles(*lowered, executions);

  // Every tile of a package has the table, including those the program does not schedule.
  std::size_t const tiles = txu_exchange::Topology::t1472().tile_count();
  // Tile indices are narrowed to uint16 below, so a larger count is refused first.
  if (tiles > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(IntegerConversionError{});
  std::span<const exchange::PhysicalExchangePhase> const phases = lowered->phases;
  auto const sizes = pool.ordered_map<std::uint32_t, tile::TileLoweringError>(tiles, [&](std::size_t tile) {
    return row_table_bytes(phases, static_cast<std::uint16_t>(tile), graph.tile_count);
  });
  ZELVOR_TRY(sizes);
  // The row size needed is the largest over all tiles, and 0 when there are none.
  std::uint32_t const row_bytes = sizes->empty() ? 0 : std::ranges::max(*sizes);

  // Equal cycles keep the baseline. A faster candidate is still refused if its rows exceed the
  // reserved table capacity.
  bool const accepted = candidate_cycles < baseline_cycles && row_bytes <= row_capacity;
  ZELVOR_EVENT(zelvor::log::Level::Info, target, "evaluated exchange placement finalist", {"offset", candidate->offset},
               {"baseline_score", u128_text(candidate->baseline_score)}, {"score", u128_text(candidate->score)},
               {"baseline_cycles", baseline_cycles}, {"candidate_cycles", candidate_cycles}, {"row_bytes", row_bytes},
               {"row_capacity", row_capacity}, {"accepted", accepted});
  if (!accepted) return baseline;
  return PlacedExchanges{std::move(candidate->placement), std::move(*lowered)};
}

// Runs the search and the evaluation back to back, without recording the search's events.
std::expected<PlacedExchanges, PackageBuildError> improve_exchange_placement(
    const low::LowProgram& program, std::span<const place::AddressRange> standard_ranges,
    const txu_exchange::Topology& topology, PlacedExchanges baseline, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool,
    const RowTableBytes& row_table_bytes) {
  ZELVOR_TRY_ASSIGN(auto candidate, choose_placement_candidate(program, standard_ranges, baseline.placement, pool));
  return evaluate_placement_candidate(program, topology, std::move(baseline), std::move(candidate), row_capacity, cache,
                                      pool, row_table_bytes);
}

}  // namespace txu_codegen::package::placement
