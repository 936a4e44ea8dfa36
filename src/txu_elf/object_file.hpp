// Read-only view of an ELF32 little-endian file: headers, sections (compressed ones expanded),
// symbols, REL and RELA relocations and program headers. Every offset is checked against the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_elf/reader_error.hpp"

namespace txu_elf {

struct FileHeader {
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint32_t version = 0;
  std::uint32_t entry = 0;
  std::uint32_t program_header_offset = 0;
  std::uint32_t section_header_offset = 0;
  std::uint32_t flags = 0;
  std::uint16_t program_header_entry_size = 0;
  std::uint16_t section_header_entry_size = 0;
  std::uint32_t program_header_count = 0;  // after the extended-numbering escape
  std::uint32_t section_count = 0;         // after the extended-numbering escape
  std::uint32_t section_name_table = 0;    // after the extended-numbering escape
};

struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t alignment = 0;
  std::uint32_t entry_size = 0;
};

// The header of an SHF_COMPRESSED section's content.
struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct Section {
  SectionHeader header;
  std::optional<CompressionHeader> compression;

  // The size and alignment of the content as a program sees it (expanded when compressed).
  std::uint64_t size() const { return compression ? compression->size : header.size; }
  std::uint64_t alignment() const { return compression ? compression->alignment : header.alignment; }
};

struct Symbol {
  std::uint32_t name = 0;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t info = 0;
  std::uint8_t other = 0;
  std::uint16_t shndx = 0;    // as stored
  std::uint32_t section = 0;  // shndx, or the extended index when shndx is SHN_XINDEX

  std::uint8_t binding() const { return static_cast<std::uint8_t>(info >> 4); }
  std::uint8_t type() const { return static_cast<std::uint8_t>(info & 0xF); }
  bool is_local() const;
  bool is_undefined() const;
  bool is_absolute() const;
  // Whether the symbol lies in a section of the file (not undefined, absolute, common or another
  // reserved index).
  bool in_section() const;
};

struct Relocation {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;            // 0: no symbol (an absolute relocation)
  std::optional<std::int32_t> addend;  // present for RELA entries
};

// The entries of one SHT_REL or SHT_RELA section (bounds checked when the file was parsed).
class RelocationTable {
 public:
  RelocationTable(std::uint32_t section, std::span<const std::uint8_t> entries, bool explicit_addends,
                  std::uint32_t entry_size);
  std::uint32_t section() const { return section_; }
  std::size_t size() const { return count_; }
  Relocation operator[](std::size_t index) const;

 private:
  std::uint32_t section_;
  std::span<const std::uint8_t> entries_;
  bool explicit_addends_;
  std::uint32_t entry_size_;
  std::size_t count_;
};

struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t physical_address = 0;
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 0;
};

// A section's content: a view into the file, or the expanded bytes of a compressed section.
class SectionData {
 public:
  explicit SectionData(std::span<const std::uint8_t> view) : view_(view) {}
  explicit SectionData(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), is_owned_(true) {}
  std::span<const std::uint8_t> bytes() const { return is_owned_ ? std::span<const std::uint8_t>(owned_) : view_; }

 private:
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool is_owned_ = false;
};

// A parsed ELF32 little-endian file. It borrows the bytes it was parsed from, which must outlive it.
class ObjectFile {
 public:
  static std::expected<ObjectFile, ReaderError> parse(std::span<const std::uint8_t> bytes);

  const FileHeader& header() const { return header_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  std::uint32_t section_count() const { return static_cast<std::uint32_t>(sections_.size()); }
  // index < section_count().
  const Section& section(std::uint32_t index) const;
  std::expected<std::string_view, ReaderError> section_name(std::uint32_t index) const;
  // The content of a section: empty for SHT_NOBITS, expanded for SHF_COMPRESSED.
  std::expected<SectionData, ReaderError> section_data(std::uint32_t index) const;

  std::span<const ProgramHeader> program_headers() const { return program_headers_; }
  // The file bytes of a segment (checked when the file was parsed).
  std::span<const std::uint8_t> segment_data(const ProgramHeader& header) const;

  // Symbols of the SHT_SYMTAB section, index 0 being the null symbol; 0 when there is none.
  std::uint32_t symbol_count() const { return symbol_count_; }
  std::expected<Symbol, ReaderError> symbol(std::uint32_t index) const;
  std::expected<std::string_view, ReaderError> symbol_name(const Symbol& symbol) const;

  // The relocation tables that apply to a section, in section-table order.
  std::span<const RelocationTable> relocations(std::uint32_t section) const;
  // Every relocation table of the file, grouped by the section they apply to.
  std::span<const RelocationTable> all_relocations() const { return relocation_tables_; }

 private:
  ObjectFile() = default;

  std::span<const std::uint8_t> bytes_;
  FileHeader header_;
  std::vector<Section> sections_;
  std::vector<ProgramHeader> program_headers_;
  std::optional<std::uint32_t> symbol_table_;
  std::optional<std::uint32_t> extended_index_table_;
  std::uint32_t symbol_count_ = 0;
  std::vector<RelocationTable> relocation_tables_;  // sorted by the section they apply to
  std::vector<std::uint32_t> first_table_;          // per section, index into relocation_tables_
};

}  // namespace txu_elf
