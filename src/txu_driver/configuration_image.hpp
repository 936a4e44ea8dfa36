// The captured device configuration file ("TXUCFG1" image): its framing and its bounded reading.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "txu_driver/error.hpp"

namespace txu_driver {

// An image is the magic, a 32-bit little-endian record count and that many (register offset,
// value) records of two 32-bit little-endian words.
inline constexpr std::array<std::uint8_t, 8> configuration_magic{'T', 'X', 'U', 'C', 'F', 'G', '1', 0};
inline constexpr std::uint64_t configuration_header_bytes = 12;
inline constexpr std::uint64_t configuration_record_bytes = 8;

// A capture records the register writes of one configuration pass. Replay accepts 131,072
// register offsets (every fourth byte below 0x80000) besides the two mark registers; an image of
// more than eight writes for each of them, 2^20 records (8 MiB and 12 bytes), is no capture.
inline constexpr std::uint64_t max_configuration_records = std::uint64_t{1} << 20;

// Reads a whole image from the start of `fd`, header first: a header that is not an image's, a
// count above the largest capture, or a file whose size differs from what the count announces is
// refused before the records are read (DriverError::Invalid: "bad configuration image", "bad
// configuration image size", or the count), so no more than the announced size is ever read.
// A failed read gives DriverError::Io.
DriverResult<std::vector<std::uint8_t>> read_configuration_image(int fd);

}  // namespace txu_driver
