// Register offsets in the device's register window that the driver uses.
#pragma once

#include <cstdint>

namespace txu_driver::registers {

// Read back after every replayed configuration write; saved and restored around loading.
inline constexpr std::uint32_t control = 0x2000;
// Host synchronization mark registers: the loader's, and the host exchange's.
inline constexpr std::uint32_t loader_mark = 0x302C;
inline constexpr std::uint32_t exchange_mark = 0x3030;
// The highest register offset in the window.
inline constexpr std::uint32_t last = 0x7FFFC;

}  // namespace txu_driver::registers
