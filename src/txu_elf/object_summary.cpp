// The machine check of compiled kernel objects and their summary.
#include "txu_elf/object_summary.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "txu_elf/elf_format.hpp"
#include "txu_elf/internal/symbol_rules.hpp"
#include "txu_elf/object_file.hpp"

namespace txu_elf {

// The magic, class, data encoding and machine are checked by hand before the full parse, so these
// failures are reported as Link errors. Any failure inside ObjectFile::parse is reported as an
// Object error instead.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // Bytes 18 and 19 hold e_machine, so 20 bytes is the least this check needs. A longer file that
  // is still too short for a whole header passes here and fails in parse.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != elf::elfclass32 || bytes[5] != elf::elfdata2lsb) {
    return std::unexpected(ElfError::Link{"kernel object is not little-endian ELF32"});
  }
  // Little-endian assembly: byte 18 is the low byte.
  std::uint16_t const machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != elf::em_tessel)
    return std::unexpected(ElfError::Link{fmt::format("ELF machine 0x{:x} is not Tessel", machine)});
  auto parsed = ObjectFile::parse(bytes);
  if (!parsed) return std::unexpected(ElfError::Object{std::move(parsed.error())});
  ObjectFile const& file = *parsed;

  ObjectSummary summary;
  summary.machine = "Tessel";
  // Index 0 is the null symbol. Symbols that cannot be read or named are skipped silently instead
  // of failing the summary.
  for (std::uint32_t index = 1; index < file.symbol_count(); ++index) {
    auto const symbol = file.symbol(index);
    if (!symbol) continue;
    auto const name = file.symbol_name(*symbol);
    if (!name || name->empty() || symbol->type() == elf::stt_file) continue;
    if (symbol->is_undefined()) {
      summary.undefined_symbols.emplace_back(*name);
    } else if (internal::is_definition(*symbol, *name)) {
      summary.defined_symbols.emplace_back(*name);
    }
  }
  // std::string comparison orders the names by bytes; duplicate names are kept.
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const RelocationTable& table : file.all_relocations()) {
    for (std::size_t i = 0; i < table.size(); ++i) summary.relocation_types.push_back(table[i].type);
  }
  // Sorting first lets std::unique remove every duplicate, leaving distinct types in ascending
  // order.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());

  // This starts past the null section. It includes the tables the writer generates, and any
  // section whose name cannot be read is left out.
  for (std::uint32_t index = 1; index < file.section_count(); ++index) {
    auto const name = file.section_name(index);
    if (name) summary.section_names.emplace_back(*name);
  }
  return summary;
}

}  // namespace txu_elf
