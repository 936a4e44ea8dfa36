// Contiguous standard capacity and overflow.
#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"

#include <algorithm>
#include <optional>

#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::memory {

std::uint64_t contiguous_standard_capacity(std::uint64_t peak_interleaved_bytes) {
  // The rounded value is absent when rounding up would overflow, and the remaining window is then
  // taken as 0.
  const std::optional<std::uint64_t> reserved =
      zelvor::checked_round_up(peak_interleaved_bytes, interleaved_reservation_unit);
  // The subtraction floors at 0 when the reservation exceeds the interleaved window. For example,
  // 100,000 rounds up to 131,072, leaving 293,808.
  const std::uint64_t left = reserved ? zelvor::saturating_sub(interleaved_window_bytes, *reserved) : 0;
  // The standard window is a floor, so the capacity never drops below 162,080.
  return std::max(standard_window_bytes, left);
}

std::uint64_t standard_contiguous_overflow(std::uint64_t maximum_standard_allocation_bytes,
                                           std::uint64_t peak_interleaved_bytes) {
  // For example, 300,000 − 293,808 = 6,192; an allocation that fits gives 0.
  return zelvor::saturating_sub(maximum_standard_allocation_bytes,
                                contiguous_standard_capacity(peak_interleaved_bytes));
}

}  // namespace txu_codegen::estimate::memory
