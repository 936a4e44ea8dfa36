// The reads or writes of one tile's memory placed in an exchange phase, by memory element and
// time, for the memory delay of a later access: the accesses it overlaps in time and memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange {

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

}  // namespace txu_codegen::exchange
