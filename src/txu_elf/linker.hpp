// The tile linker: keeps the sections reachable from the root symbols of relocatable Tessel
// objects, places them first-fit into the executable regions of tile memory, resolves symbols,
// applies relocations and returns one image with its segments, symbols and entry address.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "txu_elf/elf_error.hpp"
#include "txu_elf/object_file.hpp"

namespace txu_elf {

struct LinkOptions {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> executable_regions;  // [start, end)
  std::string entry_symbol;
  std::vector<std::string> root_symbols;
  // Symbols the caller defines; they take part in symbol resolution, not in reachability or layout.
  std::map<std::string, std::uint32_t> fixed_symbols;
  std::uint32_t relocation_base = 0;
};

struct LinkedSegment {
  std::uint64_t image_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t address = 0;

  bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t relocation_base = 0;
  std::uint32_t entry = 0;
};

// One retained section and where it was placed.
struct PlacedSection {
  std::uint32_t object_index = 0;
  std::uint32_t section_index = 0;
  std::uint64_t image_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
};

// A section of one of the linked objects.
struct SectionRef {
  std::uint32_t object_index = 0;
  std::uint32_t section_index = 0;
  bool operator==(const SectionRef&) const = default;
};

struct SectionRefHash {
  std::size_t operator()(const SectionRef& ref) const {
    return std::hash<std::uint64_t>()((std::uint64_t{ref.object_index} << 32) | ref.section_index);
  }
};

// Global (and weak) definitions in sections, by name. Names view into the objects' bytes.
using GlobalDefinitions = std::unordered_map<std::string_view, SectionRef>;

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

// The sections reachable through relocations from the sections that define the roots.
std::expected<std::unordered_set<SectionRef, SectionRefHash>, ElfError> reachable_sections(
    std::span<const ObjectFile> objects, const GlobalDefinitions& globals, std::span<const std::string> roots);

// The placed section of (object, section), or "symbol refers to discarded section".
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placed, std::uint32_t object_index,
                                                 std::uint32_t section_index);

}  // namespace txu_elf
