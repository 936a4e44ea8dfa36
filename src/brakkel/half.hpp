// Conversion between 32-bit floats and IEEE 754 binary16 bit patterns (the device's F16 format),
// round to nearest, ties to even, exact to the bit for every input including NaNs.
#pragma once

#include <cstdint>

namespace brakkel {

std::uint16_t f32_to_half(float value);
float half_to_f32(std::uint16_t half);

}  // namespace brakkel
