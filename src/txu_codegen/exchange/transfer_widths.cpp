// Paired alternatives of transfers.
#include "txu_codegen/exchange/transfer_widths.hpp"

#include <algorithm>
#include <map>

#include "zelvor/try.hpp"

namespace txu_codegen::exchange {

// A transfer qualifies only if it is Word32 with an even word count of at least 128, every source
// address is 8-aligned, and the source's pair partner lies within `tile_count`.
std::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_transfer_alternative(
    const PendingTransfer& t, const txu_exchange::Topology& topology, std::uint16_t tile_count) {
  if (t.width != ExchangeItemWidth::Word32 || t.words < 128 || t.words % 2 != 0) return std::nullopt;
  if (!std::ranges::all_of(t.source_addresses, [](std::uint32_t a) { return a % 8 == 0; })) return std::nullopt;
  auto const partner = topology.paired_logical(t.source);
  // A topology failure is returned as an error, not as the absence of an alternative.
  if (!partner) return std::unexpected(ExchangeLoweringError::Exchange{partner.error()});
  if (*partner >= tile_count) return std::nullopt;

  // Receiver pairs by the physical identifier with bit 1 cleared, in key order.
  std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> groups;
  for (const auto& destination : t.destinations) {
    auto const physical = topology.physical(destination.first);
    if (!physical) return std::unexpected(ExchangeLoweringError::Exchange{physical.error()});
    // Clearing bit 1 puts, for example, physical identifiers 5 and 7 under key 5.
    groups[static_cast<std::uint16_t>(*physical & ~2u)].push_back(destination);
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> ordered;
  for (const auto& [key, group] : groups) {
    // Every key must hold exactly two receivers. They must be each other's logical pair, neither
    // may be the source's partner, and both must share one 8-aligned address.
    if (group.size() != 2) return std::nullopt;
    auto const [d0, a0] = group[0];
    auto const [d1, a1] = group[1];
    auto const other = topology.paired_logical(d0);
    if (!other || *other != d1 || d0 == *partner || d1 == *partner || a0 % 8 != 0 || a1 % 8 != 0 || a0 != a1) {
      return std::nullopt;
    }
    ordered.insert(ordered.end(), group.begin(), group.end());
  }
  std::vector<std::uint16_t> receivers;
  for (const auto& destination : ordered) receivers.push_back(destination.first);
  // The destinations, reordered by key, must be encodable as a paired multicast of words / 2
  // items. Otherwise there is no alternative.
  if (!topology.paired_multicast(t.source, receivers, t.words / 2)) return std::nullopt;
  PendingTransfer alternative = t;
  alternative.destinations = std::move(ordered);
  alternative.partner = *partner;
  alternative.width = ExchangeItemWidth::Paired64;
  // The alternative is a copy of the transfer with its destinations, partner and width replaced.
  return alternative;
}

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const txu_exchange::Topology& topology, std::uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // ZELVOR_TRY_ASSIGN returns the first transfer's error and leaves the rest unexamined.
    ZELVOR_TRY_ASSIGN(alternatives[i], paired_transfer_alternative(transfers[i], topology, tile_count));
  }
  return alternatives;
}

std::vector<PendingTransfer> select_transfer_widths(std::span<const PendingTransfer> transfers,
                                                    std::span<const std::optional<PendingTransfer>> alternatives) {
  std::vector<PendingTransfer> out;
  out.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // An index with no alternative, or one beyond `alternatives`, keeps the original transfer.
    out.push_back(i < alternatives.size() && alternatives[i] ? *alternatives[i] : transfers[i]);
  }
  return out;
}

}  // namespace txu_codegen::exchange
