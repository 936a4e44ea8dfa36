// The bootloader image file: its bounded reading, before the loader parses it as an ELF file.
#pragma once

#include <cstdint>
#include <vector>

#include "txu_driver/error.hpp"
#include "txu_package/application.hpp"

namespace txu_driver {

// The bootloader runs from a tile's memory, so no image of it, headers and all, is larger.
inline constexpr std::uint64_t max_bootloader_image_bytes = txu_package::tile_memory_size;

// Reads a whole image from the start of `fd`. A regular file larger than
// `max_bootloader_image_bytes` is refused from its size without being read, and any other file, a
// stream or a device, after one byte more than that: DriverError::Invalid "bootloader image larger
// than the 638976 bytes of a tile's memory". A failed read gives DriverError::Io.
DriverResult<std::vector<std::uint8_t>> read_bootloader_image(int fd);

}  // namespace txu_driver
