// The receive configuration of an exchange phase: per tile how many destination entries of the
// phase name it and its preset receive address, which a lone point-to-point receive uses instead
// of an address in its row.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange {

struct ReceiveConfiguration {
  std::vector<std::uint64_t> receive_counts;    // per tile: destination entries of the phase naming it
  std::vector<std::uint32_t> preset_addresses;  // per tile: its preset receive address, 0 for none

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

// The receive configuration of `transfers`: a tile has a preset address when exactly one
// destination entry names it and that entry's transfer has no other destination. A destination
// outside the tile count fails with InvalidDestination.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace txu_codegen::exchange
