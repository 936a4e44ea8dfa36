// Builder of small ELF32 little-endian files: sections with data (optionally compressed), a symbol
// table, REL/RELA relocations and optional program headers. Used for test objects and by the
// stand-in tile compiler.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "txu_elf/elf_error.hpp"
#include "txu_elf/elf_format.hpp"

namespace txu_elf {

enum class Compression { None, Zlib, Zstd };

struct SectionSpec {
  std::string name{};
  std::uint32_t type = elf::sht_progbits;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t alignment = 1;
  std::uint32_t entry_size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::vector<std::uint8_t> data{};  // the content; ignored for SHT_NOBITS
  std::uint32_t nobits_size = 0;     // the size of an SHT_NOBITS section
  // Stored compressed with SHF_COMPRESSED set; `alignment` then goes into the compression header.
  Compression compression = Compression::None;
};

struct SymbolSpec {
  std::string name{};
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t binding = elf::stb_global;
  std::uint8_t type = elf::stt_notype;
  std::uint16_t section = elf::shn_undef;  // a section index or SHN_ABS, SHN_COMMON, SHN_UNDEF
  std::uint8_t other = 0;
};

struct RelocationSpec {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;              // a symbol index returned by add_symbol, or 0
  std::optional<std::int32_t> addend{};  // written to a RELA section when present, else to a REL section
};

struct ProgramHeaderSpec {
  std::uint32_t type = elf::pt_load;
  std::uint32_t flags = elf::pf_r | elf::pf_x;
  std::uint32_t virtual_address = 0;
  std::uint32_t physical_address = 0;
  std::vector<std::uint8_t> data{};  // the file content of the segment
  std::uint32_t memory_size = 0;     // at least data.size(); 0 means data.size()
  std::uint32_t alignment = 4;
};

class ObjectWriter {
 public:
  explicit ObjectWriter(std::uint16_t machine = elf::em_tessel, std::uint16_t file_type = elf::et_rel);

  // Returns the index the section will have (sections are numbered from 1 in the order added).
  std::uint32_t add_section(SectionSpec section);
  // Returns the symbol's index (from 1, in the order added). Add local symbols before global ones
  // for a conforming symbol table.
  std::uint32_t add_symbol(SymbolSpec symbol);
  void add_relocation(std::uint32_t section, RelocationSpec relocation);
  void add_program_header(ProgramHeaderSpec header);
  void set_entry(std::uint32_t entry) { entry_ = entry; }
  void set_flags(std::uint32_t flags) { flags_ = flags; }

  // The file bytes: header, program headers, segment contents, section contents, then the symbol
  // table, string tables, relocation sections and the section header table. ElfError::Write when
  // the file would exceed 4 GiB, need 0xFF00 or more section headers, relocate a section that was
  // not added, or a compression fails.
  std::expected<std::vector<std::uint8_t>, ElfError> finish() const;

 private:
  std::uint16_t machine_;
  std::uint16_t file_type_;
  std::uint32_t entry_ = 0;
  std::uint32_t flags_ = 0;
  std::vector<SectionSpec> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<std::pair<std::uint32_t, RelocationSpec>> relocations_;
  std::vector<ProgramHeaderSpec> program_headers_;
};

}  // namespace txu_elf
