// The exchange row table of one tile: its timed exchange program of every phase placed in a compact
// table; rows equal up to their address fields are placed once and re-addressed before each phase
// by a setup patch, and rows rewritten per repeat iteration get per-iteration value tables.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/tile/placed_exchange.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::tile {

// Tiles at or above `scheduled_tiles` take part in no phase: they get the lone return word. With
// `check_row_conflicts`, a row that shares an SRAM element with the tile's own exchange data in its
// phase fails.
std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool check_row_conflicts = false);

// The largest row table of tiles 0 .. tiles - 1 laid out from address 0, the tiles laid out in
// parallel on `pool`.
std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tiles, std::uint16_t scheduled_tiles,
    zelvor::WorkerPool& pool);

}  // namespace txu_codegen::tile
