// Test fixtures of the loader and the host session: bootloader ELF files and synthetic
// applications whose tile images are easy to recognise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "txu_elf/object_writer.hpp"
#include "txu_package/application.hpp"

namespace txu_driver::testing {

// An executable ELF file with the given program headers.
std::vector<std::uint8_t> elf_with_segments(std::vector<txu_elf::ProgramHeaderSpec> segments);
// A bootloader: one load segment of `bytes` file bytes at 0x4C000.
std::vector<std::uint8_t> bootloader_elf(std::size_t bytes = 1024);

// `tiles` tiles with physical numbers 0, 1, ...; tile t holds image_bytes(t) bytes of a pattern
// at 0x4C010. The host exchange has one 4096-byte command page and no calls.
std::vector<std::uint8_t> tile_pattern(std::uint32_t tile, std::size_t bytes);
txu_package::Application synthetic_application(std::size_t tiles, std::size_t (*image_bytes)(std::uint32_t tile));

}  // namespace txu_driver::testing
