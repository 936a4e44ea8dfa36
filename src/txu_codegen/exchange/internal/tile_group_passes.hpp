// The greedy pass over a large phase without memory dependencies whose tiles fall into groups that
// exchange nothing with each other, made as passes over the groups side by side, merged into the
// pass over the whole phase.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "txu_codegen/exchange/internal/greedy_pass.hpp"
#include "txu_codegen/exchange/internal/ranked_runs.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange::internal {

// The ranks of each tile group (positions_by_tile_group) of a pass that may be passed group by
// group: one without multicasts or memory dependencies, of at least group_passes_transfers
// transfers, given a pool. Empty when it may not, or the phase is one group.
std::vector<std::vector<std::uint32_t>> pass_tile_groups(const GreedyPass& pass, const Ranking& ranking);

// The passes over `groups` side by side on the pass's pool, each with its own RankedRuns, and
// their appends merged by key into the pass over the whole phase: its schedule, or the error of
// the failing append that pass meets first.
PassResult tile_group_passes(GreedyPass& pass, const Ranking& ranking,
                             std::span<const std::vector<std::uint32_t>> groups);

}  // namespace txu_codegen::exchange::internal
