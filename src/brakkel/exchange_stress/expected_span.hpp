// A run of consecutive tile words that must hold known values after a hand-built package has run.
#pragma once

#include <cstdint>
#include <vector>

namespace brakkel::exchange_stress {

struct ExpectedSpan {
  std::vector<std::uint32_t> words;  // in address order
  std::uint32_t address = 0;         // of the first word
  std::uint16_t tile = 0;            // logical

  friend bool operator==(const ExpectedSpan&, const ExpectedSpan&) = default;
};

}  // namespace brakkel::exchange_stress
