// The groups of tiles of a phase that exchange nothing with each other: tiles one transfer connects
// (its source, pair partner and destinations) are in one group, so transfers of two groups share no tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange {

// The positions of `order` (a permutation of the transfers' indices), ascending, split by the
// group of each transfer's tiles: one list per group, the largest first (ties by first position).
// Empty when the transfers form one group or none.
std::vector<std::vector<std::uint32_t>> positions_by_tile_group(std::span<const PendingTransfer> transfers,
                                                                std::uint16_t tile_count,
                                                                std::span<const std::uint32_t> order);

}  // namespace txu_codegen::exchange
