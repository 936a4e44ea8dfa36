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

// The accesses of one tile's memory in time, per memory element, for the dependency check of a
// new access: which placed accesses overlap it in time and share an element with it.
class ElementAccessIntervals {
 public:
  // Records an access of `elements` during the cycles [start, end).
  void add(const std::vector<ExchangeMemoryElement>& elements, std::uint32_t start, std::uint32_t end);

  // The largest amount by which a recorded access that overlaps [start, end) in time and shares
  // an element with `elements` ends after `start`; none without such an access.
  std::optional<std::uint32_t> delay(const std::vector<ExchangeMemoryElement>& elements, std::uint32_t start,
                                     std::uint32_t end) const;

  friend bool operator==(const ElementAccessIntervals&, const ElementAccessIntervals&) = default;

 private:
  // An access by its start, with the largest end of the accesses up to it: those starting before a
  // query's end overlap it exactly when that largest end lies after the query's start.
  struct Interval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t largest_end = 0;

    friend bool operator==(const Interval&, const Interval&) = default;
  };
  struct Element {
    ExchangeMemoryElement element;
    std::vector<Interval> intervals;  // by start; accesses join mostly at the end

    friend bool operator==(const Element&, const Element&) = default;
  };
  std::vector<Element> elements_;  // by element; a tile has few
};

// The pairs (earlier, later), ascending and without duplicates.
std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                                     std::uint16_t tile_count);

}  // namespace txu_codegen::exchange
