// The precedence between the transfers of a phase that their tile memory accesses impose:
// read-after-write, write-after-write and write-after-read on overlapping byte ranges of one tile,
// always from the lower transfer index to the higher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange {

// One byte range a transfer reads or writes on one tile, [start, end).
struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

// Per tile, the byte ranges the transfers read and write there, in transfer order.
std::vector<std::vector<TransferAccess>> tile_accesses(std::span<const PendingTransfer> transfers,
                                                       std::uint16_t tile_count);

// The state of one elementary address segment of a tile: its last writer and the readers since.
struct AccessFrontier {
  std::optional<std::size_t> writer;
  std::vector<std::size_t> readers;
};

// The pairs (earlier, later), ascending and without duplicates.
std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count);

// The memory dependencies of a phase as list schedules and replays read them, found once for all
// their passes over the phase: each transfer's successors in one array, in ascending order, and
// how many predecessors each has.
struct DependencyLists {
  std::vector<std::size_t> successor_start;  // per transfer and one more: where its successors start
  std::vector<std::uint32_t> successors;
  std::vector<std::uint32_t> predecessors;  // per transfer

  std::span<const std::uint32_t> successors_of(std::size_t transfer) const {
    return std::span(successors)
        .subspan(successor_start[transfer], successor_start[transfer + 1] - successor_start[transfer]);
  }
};

// Nothing when the phase has 2^32 transfers or more.
std::optional<DependencyLists> dependency_lists(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace txu_codegen::exchange
