// The Tessel relocation types: range checks and the bit fields they patch in an image.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "txu_elf/elf_error.hpp"

namespace txu_elf {

// Applies one relocation of `type` with value V = `value` and base B = `base` at `position` of
// `bytes`; fields that do not lie wholly inside `bytes` fail with "relocation outside section".
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint32_t type,
                                               std::uint64_t value, std::uint32_t base);

// One 32-bit little-endian word at `position`.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t position);
std::expected<void, ElfError> write(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint32_t word);

}  // namespace txu_elf
