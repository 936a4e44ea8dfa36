// Register offsets in the device's register window that the driver uses.
#pragma once

#include <cstdint>

namespace txu_driver::registers {

// Read back after every replayed configuration write; saved and restored around loading.
inline constexpr std::uint32_t control = 0x2000;
// Host synchronization mark registers: the loader's, and the host exchange's.
inline constexpr std::uint32_t loader_mark = 0x302C;
inline constexpr std::uint32_t exchange_mark = 0x3030;
// The hardware autoloader: control and status (bit 8 busy), command, data port.
inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_command = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t autoloader_busy = 0x100;
// Written with 2048 before loading, at host-session start and before each host page is attached.
inline constexpr std::uint32_t host_buffer_setup = 0x3044;
inline constexpr std::uint32_t host_buffer_setup_value = 2048;
// The two sets of exchange-buffer descriptor words, eight each, 1024 bytes apart.
inline constexpr std::uint32_t exchange_descriptor_first = 0x5404;
inline constexpr std::uint32_t exchange_descriptor_second = 0x1B804;
inline constexpr std::uint32_t exchange_descriptor_stride = 1024;
inline constexpr std::uint32_t exchange_descriptor_count = 8;
// The highest register offset in the window.
inline constexpr std::uint32_t last = 0x7FFFC;

}  // namespace txu_driver::registers
