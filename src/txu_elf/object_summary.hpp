// Inspection of a compiled kernel object: the machine check and a summary of its sections,
// symbols and relocation types.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "txu_elf/elf_error.hpp"

namespace txu_elf {

struct ObjectSummary {
  std::string machine;                          // always "Tessel"
  std::vector<std::string> section_names;       // section-table order, the null section excluded
  std::vector<std::string> defined_symbols;     // ascending by bytes
  std::vector<std::string> undefined_symbols;   // ascending by bytes
  std::vector<std::uint32_t> relocation_types;  // ascending, distinct
};

// Accepts only little-endian ELF32 objects for the Tessel machine that the reader can parse.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace txu_elf
