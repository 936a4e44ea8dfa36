// Tile groups by union-find over every transfer's tiles.
#include "txu_codegen/exchange/tile_groups.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

namespace txu_codegen::exchange {

// Tiles are joined by union-find. A transfer's group is the set of its source tile, and positions
// are handed out in the order of `order`.
std::vector<std::vector<std::uint32_t>> positions_by_tile_group(std::span<const PendingTransfer> transfers,
                                                                std::uint16_t tile_count,
                                                                std::span<const std::uint32_t> order) {
  assert(order.size() == transfers.size());
  std::vector<std::uint16_t> parent(tile_count);
  std::iota(parent.begin(), parent.end(), std::uint16_t{0});
  auto const find = [&](std::uint16_t tile) {
    while (parent[tile] != tile) tile = parent[tile] = parent[parent[tile]];
    return tile;
  };
  auto const unite = [&](std::uint16_t a, std::uint16_t b) {
    a = find(a);
    b = find(b);
    // The smaller root becomes the parent, so every set's root is its lowest tile.
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  for (const PendingTransfer& t : transfers) {
    assert(t.source < tile_count && "every endpoint of a pending transfer is a tile of the phase");
    if (t.partner) unite(t.source, *t.partner);
    for (const auto& destination : t.destinations) unite(t.source, destination.first);
  }
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  std::vector<std::uint32_t> group_of_root(tile_count, none);
  std::vector<std::vector<std::uint32_t>> groups;
  // Groups are created at their first position, and positions grow with p, so each list is
  // ascending.
  for (std::size_t p = 0; p < order.size(); ++p) {
    std::uint16_t const root = find(transfers[order[p]].source);
    if (group_of_root[root] == none) {
      group_of_root[root] = static_cast<std::uint32_t>(groups.size());
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(static_cast<std::uint32_t>(p));
  }
  // One group or none gives an empty result, as the header states.
  if (groups.size() < 2) return {};
  // Groups are made in order of their first position; a stable sort keeps that order among equals.
  std::ranges::stable_sort(groups, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

}  // namespace txu_codegen::exchange
