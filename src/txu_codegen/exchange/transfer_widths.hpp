// Transfer widths: the paired 64-bit alternative of a transfer (complete receiver pairs at equal
// 8-byte-aligned addresses, sent by a source whose pair partner's port is held), and the paired
// list of a phase, in which every transfer with an alternative is replaced by it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange {

// The paired alternative of one transfer, nothing when it has none.
std::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_transfer_alternative(
    const PendingTransfer& t, const txu_exchange::Topology& topology, std::uint16_t tile_count);

// The same for every transfer of a phase; the first failing transfer's error.
std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const txu_exchange::Topology& topology, std::uint16_t tile_count);

// Transfer i, or its alternative when it has one, in index order.
std::vector<PendingTransfer> select_transfer_widths(std::span<const PendingTransfer> transfers,
                                                    std::span<const std::optional<PendingTransfer>> alternatives);

}  // namespace txu_codegen::exchange
