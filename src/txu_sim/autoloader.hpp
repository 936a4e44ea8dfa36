// The hardware autoloader of the simulated device: a data port that collects the bootloader, a
// command register, and a control register whose bit 8 stays set while a command runs.
#pragma once

#include <cstdint>

namespace txu_sim {

class Device;

inline constexpr std::uint32_t autoloader_control_register = 0x2068;
inline constexpr std::uint32_t autoloader_command_register = 0x206C;
inline constexpr std::uint32_t autoloader_data_register = 0x2070;
inline constexpr std::uint32_t autoloader_busy = 0x100;

void install_autoloader_hooks(Device& device);

}  // namespace txu_sim
