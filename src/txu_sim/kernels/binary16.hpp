// IEEE binary16 conversions of the simulated kernels: round to nearest, ties to even, overflow to
// infinity, NaNs stay quiet NaNs.
#pragma once

#include <cstdint>

namespace txu_sim::kernels {

std::uint16_t to_binary16(float value);
float from_binary16(std::uint16_t half);

}  // namespace txu_sim::kernels
