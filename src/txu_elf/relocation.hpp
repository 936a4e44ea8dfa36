// The Tessel relocation types: range checks and the bit fields they patch in an image.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "txu_elf/elf_error.hpp"

namespace txu_elf {

// Applies one relocation of `type` with value V = `value` and base B = `base` at `position` of
// `bytes`. After the type's value checks, a field that does not lie wholly inside `bytes` fails
// with "relocation outside section"; a type 1 byte outside `bytes` is reported as unrepresentable.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::uint64_t position,
                                               std::uint32_t type, std::uint64_t value, std::uint32_t base);

// The number of bytes a relocation type writes at its position: 0 for type 0 and unknown types.
std::uint64_t relocation_field_width(std::uint32_t type);

// One 32-bit little-endian word at `position`.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t position);
std::expected<void, ElfError> write(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint32_t word);

}  // namespace txu_elf
