// Per-tile memory figures of a program: peaks by memory class and together, exchange-row bytes,
// the largest standard allocation and its overflow of the contiguous standard capacity.
#pragma once

#include <cstdint>
#include <string>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::memory {

struct MemoryPeaks {
  std::uint64_t peak_standard_bytes = 0;  // exchange rows included
  std::uint64_t peak_interleaved_bytes = 0;
  std::uint64_t peak_total_bytes = 0;  // both classes together, exchange rows included
  std::uint64_t exchange_row_bytes = 0;
  std::uint64_t maximum_standard_allocation_bytes = 0;  // the largest single standard block
  std::uint64_t standard_contiguous_overflow = 0;       // bytes beyond the contiguous standard capacity

  // The form of a missing estimate: the three peaks at u64::MAX, the other figures 0.
  static constexpr MemoryPeaks missing() {
    return MemoryPeaks{zelvor::u64_max, zelvor::u64_max, zelvor::u64_max, 0, 0, 0};
  }

  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};

inline void debug_format(std::string& out, const MemoryPeaks& peaks) {
  zelvor::DebugStruct(out, "MemoryPeaks")
      .field("peak_standard_bytes", peaks.peak_standard_bytes)
      .field("peak_interleaved_bytes", peaks.peak_interleaved_bytes)
      .field("peak_total_bytes", peaks.peak_total_bytes)
      .field("exchange_row_bytes", peaks.exchange_row_bytes)
      .field("maximum_standard_allocation_bytes", peaks.maximum_standard_allocation_bytes)
      .field("standard_contiguous_overflow", peaks.standard_contiguous_overflow)
      .finish();
}

}  // namespace txu_codegen::estimate::memory
