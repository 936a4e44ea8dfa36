// Memory dependencies over elementary address segments per tile.
#include "txu_codegen/exchange/memory_dependencies.hpp"

#include <algorithm>

namespace txu_codegen::exchange {

std::vector<std::vector<TransferAccess>> tile_accesses(std::span<const PendingTransfer> transfers,
                                                       std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t const bytes = std::uint64_t{t.words} * 4;
    for (std::uint32_t const s : t.source_addresses) {
      if (t.source < tile_count) accesses[t.source].push_back({i, s, s + bytes, false});
    }
    for (auto const& [tile, address] : t.destinations) {
      if (tile < tile_count) accesses[tile].push_back({i, address, address + bytes, true});
    }
  }
  return accesses;
}

std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> const accesses = tile_accesses(transfers, tile_count);

  // Only accesses that overlap, directly or through others, can depend on each other: each tile's
  // accesses fall into groups of overlapping address ranges, and a group of one (most of them
  // when every access has memory of its own) has no pairs. Within a group, the accesses in their
  // order split the group's range into elementary segments, each with its frontier.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::size_t> by_start;
  std::vector<std::size_t> group;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> frontiers;
  auto const group_pairs = [&](const std::vector<TransferAccess>& list) {
    std::ranges::sort(group);  // back to the accesses' order
    boundaries.clear();
    for (std::size_t const g : group) {
      boundaries.push_back(list[g].start);
      boundaries.push_back(list[g].end);
    }
    std::ranges::sort(boundaries);
    boundaries.erase(std::ranges::unique(boundaries).begin(), boundaries.end());
    frontiers.assign(boundaries.size() - 1, AccessFrontier{});
    for (std::size_t const g : group) {
      const TransferAccess& access = list[g];
      auto const first =
          static_cast<std::size_t>(std::ranges::lower_bound(boundaries, access.start) - boundaries.begin());
      auto const last = static_cast<std::size_t>(std::ranges::lower_bound(boundaries, access.end) - boundaries.begin());
      for (std::size_t k = first; k < last; ++k) {
        AccessFrontier& frontier = frontiers[k];
        if (frontier.writer && *frontier.writer != access.transfer)
          pairs.emplace_back(*frontier.writer, access.transfer);
        if (access.write) {
          for (std::size_t const reader : frontier.readers) {
            if (reader != access.transfer) pairs.emplace_back(reader, access.transfer);
          }
          frontier.readers.clear();
          frontier.writer = access.transfer;
        } else if (frontier.readers.empty() || frontier.readers.back() != access.transfer) {
          frontier.readers.push_back(access.transfer);
        }
      }
    }
  };
  for (const std::vector<TransferAccess>& list : accesses) {
    by_start.resize(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) by_start[k] = k;
    std::ranges::sort(by_start, {}, [&list](std::size_t k) { return list[k].start; });
    // Empty ranges touch no segment and stay out of every group.
    group.clear();
    std::uint64_t group_end = 0;
    for (std::size_t const k : by_start) {
      const TransferAccess& access = list[k];
      if (access.start >= access.end) continue;
      if (!group.empty() && access.start >= group_end) {
        if (group.size() > 1) group_pairs(list);
        group.clear();
      }
      if (group.empty()) group_end = access.end;
      group.push_back(k);
      group_end = std::max(group_end, access.end);
    }
    if (group.size() > 1) group_pairs(list);
  }
  std::ranges::sort(pairs);
  pairs.erase(std::ranges::unique(pairs).begin(), pairs.end());
  return pairs;
}

std::optional<DependencyLists> dependency_lists(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::size_t const n = transfers.size();
  if (n > 0xFFFFFFFFu) return std::nullopt;
  auto const pairs = memory_dependencies(transfers, tile_count);
  DependencyLists d;
  d.successor_start.assign(n + 1, 0);
  d.predecessors.assign(n, 0);
  for (auto const& [a, b] : pairs) {
    ++d.successor_start[a + 1];
    ++d.predecessors[b];
  }
  for (std::size_t i = 0; i < n; ++i) d.successor_start[i + 1] += d.successor_start[i];
  // The pairs come ascending, so each transfer's successors keep their order.
  d.successors.resize(pairs.size());
  std::vector<std::size_t> fill(d.successor_start.begin(), d.successor_start.end() - 1);
  for (auto const& [a, b] : pairs) d.successors[fill[a]++] = static_cast<std::uint32_t>(b);
  return d;
}

}  // namespace txu_codegen::exchange
