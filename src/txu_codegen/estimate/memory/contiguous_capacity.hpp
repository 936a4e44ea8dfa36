// The contiguous standard capacity of a tile: the largest standard-memory block placement can give
// once the interleaved peak is reserved, and the overflow of a standard allocation beyond it.
#pragma once

#include <cstdint>

namespace txu_codegen::estimate::memory {

// The standard placement window of a tile (162,080 bytes) and its interleaved window (424,880).
inline constexpr std::uint64_t standard_window_bytes = 162'080;
inline constexpr std::uint64_t interleaved_window_bytes = 424'880;
// Interleaved memory is reserved in units of this many bytes.
inline constexpr std::uint64_t interleaved_reservation_unit = 32'768;

// max(162,080, 424,880 - R), with R the interleaved peak rounded up to a multiple of 32,768 and the
// difference 0 when R exceeds 424,880 (also when R is too large to represent).
std::uint64_t contiguous_standard_capacity(std::uint64_t peak_interleaved_bytes);

// max(0, largest standard allocation - contiguous standard capacity).
std::uint64_t standard_contiguous_overflow(std::uint64_t maximum_standard_allocation_bytes,
                                           std::uint64_t peak_interleaved_bytes);

}  // namespace txu_codegen::estimate::memory
