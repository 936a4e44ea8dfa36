// The SDK's tile bootloader image: an executable Tessel ELF file with one loadable segment at
// 0x4C000 of at most 4096 bytes. The simulated device's autoloader takes it as the bootloader
// stream; its body is a routine body named "quarn_tile_bootloader".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quarn_sdk {

inline constexpr std::uint32_t bootloader_address = 0x4C000;
inline constexpr std::uint32_t bootloader_limit = 4096;

std::expected<std::vector<std::uint8_t>, std::string> bootloader_image();

}  // namespace quarn_sdk
