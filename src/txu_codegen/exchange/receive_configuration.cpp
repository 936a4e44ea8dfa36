// Receive counts and preset receive addresses of a phase.
#include "txu_codegen/exchange/receive_configuration.hpp"

namespace txu_codegen::exchange {

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration configuration;
  configuration.receive_counts.assign(tile_count, 0);
  configuration.preset_addresses.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (const auto& destination : t.destinations) {
      // Rejects any destination tile outside the phase before it indexes the per-tile arrays.
      if (destination.first >= tile_count) return std::unexpected(ExchangeLoweringError::InvalidDestination{});
      ++configuration.receive_counts[destination.first];
    }
  }
  // The second pass needs the full counts of the first.
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) continue;
    auto const [tile, address] = t.destinations.front();
    // Only a tile that receives exactly one transfer, from a single-destination transfer, gets a
    // preset address. Multicast receipts count but preset nothing, and other tiles keep 0.
    if (configuration.receive_counts[tile] == 1) configuration.preset_addresses[tile] = address;
  }
  return configuration;
}

}  // namespace txu_codegen::exchange
