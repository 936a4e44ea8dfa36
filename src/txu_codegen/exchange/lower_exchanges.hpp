// The exchange lowering driver: every exchange phase of a placed, projected program resolved into
// pending transfers, scheduled through the schedule cache, finished into per-tile programs, with
// the row patches of structured repeats and the program's exchange-schedule snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/prepare_transfers.hpp"
#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// Lowers every exchange phase in phase order. The logical exchanges of a phase are prepared in
// parallel on `pool`, and so are the phases themselves; the result does not depend on the worker
// count. `diagnostics` adds the repeat-safety comparison and the scheduler diagnostics event.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(
    const low::LowProgram& program, const place::Placement& placement, const txu_exchange::Topology& topology,
    bool diagnostics, reuse::ExchangeScheduleCache& cache, zelvor::WorkerPool& pool);

// The patches of one tile's row: for every sending row that reads a repeat body argument, its
// source-address words re-addressed for every iteration. The tile's sends pair with its rows by
// send start cycle.
std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> row_patches(
    std::span<const std::uint32_t> row, std::span<const std::pair<low::graph::BlockValueId, std::uint32_t>> sent_chunks,
    std::span<const ExchangeActivity> activities, const RepeatIterations& iterations,
    const place::Placement& placement);

// The repeat iterations of a program, refusing two iterated inputs that give one body argument
// different element blocks.
std::expected<RepeatIterations, ExchangeLoweringError> checked_repeat_iterations(const low::LowProgram& program);

}  // namespace txu_codegen::exchange
