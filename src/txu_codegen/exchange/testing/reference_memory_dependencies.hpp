// Memory dependencies as first computed, kept as the reference of tests and benchmarks: every
// tile's range cut at every access's ends, one frontier per elementary segment, the accesses in
// order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/memory_dependencies.hpp"

namespace txu_codegen::exchange::testing {

// Returns sorted, deduplicated (earlier, later) pairs of transfers whose accesses to one tile's
// memory overlap with at least one write. Accesses are taken in list order per tile.
inline std::vector<std::pair<std::size_t, std::size_t>> reference_memory_dependencies(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> const accesses = tile_accesses(transfers, tile_count);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const std::vector<TransferAccess>& list : accesses) {
    if (list.empty()) continue;
    std::vector<std::uint64_t> boundaries;
    for (const TransferAccess& access : list) {
      boundaries.push_back(access.start);
      boundaries.push_back(access.end);
    }
    std::ranges::sort(boundaries);
    boundaries.erase(std::ranges::unique(boundaries).begin(), boundaries.end());
    // k distinct boundaries give k - 1 elementary segments. An access [start, end) covers segments
    // first to last - 1, and an empty access covers none.
    std::vector<AccessFrontier> frontiers(boundaries.size() - 1);
    for (const TransferAccess& access : list) {
      auto const first = std::ranges::lower_bound(boundaries, access.start) - boundaries.begin();
      auto const last = std::ranges::lower_bound(boundaries, access.end) - boundaries.begin();
      for (auto k = first; k < last; ++k) {
        AccessFrontier& frontier = frontiers[static_cast<std::size_t>(k)];
        // Any later access to a segment after its last writer depends on that writer.
        if (frontier.writer && *frontier.writer != access.transfer)
          pairs.emplace_back(*frontier.writer, access.transfer);
        // A write depends on every reader since the previous write, then becomes the only record
        // of the segment. Consecutive reads by the same transfer are recorded once.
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
  }
  // One pair may be found on several segments or tiles; sort and unique leave one copy.
  std::ranges::sort(pairs);
  pairs.erase(std::ranges::unique(pairs).begin(), pairs.end());
  return pairs;
}

}  // namespace txu_codegen::exchange::testing
