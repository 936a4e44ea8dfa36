// Serialization of ELF32 little-endian files from section, symbol and relocation lists.
#include "txu_elf/object_writer.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <zlib.h>
#include <zstd.h>

#include "txu_elf/object_file.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_elf {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) { zelvor::little_endian::append(out, value); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { zelvor::little_endian::append(out, value); }

// Only grows the buffer with zero bytes; asking for an offset behind the current end trips the
// assert.
void pad_to(std::vector<std::uint8_t>& out, std::size_t offset) {
  assert(offset >= out.size());
  out.resize(offset, 0);
}

// An alignment of 0 or 1 leaves the value as it is. For example, round_up(53, 4) = (53 + 3) / 4 *
// 4 = 56.
std::size_t round_up(std::size_t value, std::size_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// Every offset and size in the file lies within the file, so `finish` checks the file's length
// once at the end instead of every value here.
std::uint32_t to_u32(std::size_t value) { return static_cast<std::uint32_t>(value); }

// Appends a name to a string table and returns its offset.
std::uint32_t add_string(std::vector<std::uint8_t>& table, const std::string& name) {
  // The returned offset is where the name's first byte lands. Callers start each table with one
  // zero byte, so offset 0 always reads as the empty name.
  std::uint32_t const offset = to_u32(table.size());
  table.insert(table.end(), name.begin(), name.end());
  table.push_back(0);
  return offset;
}

// The compression header and the compressed content; nothing when the library fails.
std::optional<std::vector<std::uint8_t>> compress(const SectionSpec& section) {
  // The 12-byte prefix is an ELF32 compression header: the algorithm, the uncompressed size and
  // the section's original alignment.
  std::vector<std::uint8_t> out;
  put_u32(out, section.compression == Compression::Zlib ? elf::elfcompress_zlib : elf::elfcompress_zstd);
  put_u32(out, to_u32(section.data.size()));
  put_u32(out, section.alignment);
  std::size_t const header = out.size();
  if (section.compression == Compression::Zlib) {
    // compressBound gives the worst-case output size. compress2 then overwrites length with the
    // bytes actually written, and the buffer is cut back to that size.
    uLongf length = compressBound(static_cast<uLong>(section.data.size()));
    out.resize(header + length);
    int const rc = compress2(out.data() + header, &length, section.data.data(), static_cast<uLong>(section.data.size()),
                             Z_BEST_COMPRESSION);
    if (rc != Z_OK) return std::nullopt;
    out.resize(header + length);
  } else {
    std::size_t const bound = ZSTD_compressBound(section.data.size());
    out.resize(header + bound);
    // Zstandard level 3; ZSTD_compress returns either the written length or an error code, which
    // ZSTD_isError tells apart.
    std::size_t const length = ZSTD_compress(out.data() + header, bound, section.data.data(), section.data.size(), 3);
    if (ZSTD_isError(length) != 0) return std::nullopt;
    out.resize(header + length);
  }
  return out;
}

}  // namespace

ObjectWriter::ObjectWriter(std::uint16_t machine, std::uint16_t file_type) : machine_(machine), file_type_(file_type) {}

std::uint32_t ObjectWriter::add_section(SectionSpec section) {
  sections_.push_back(std::move(section));
  // Returns the count after the push, so the first section gets 1, matching its slot after the
  // null section header.
  return static_cast<std::uint32_t>(sections_.size());
}

std::uint32_t ObjectWriter::add_symbol(SymbolSpec symbol) {
  symbols_.push_back(std::move(symbol));
  // Same numbering as sections: the null symbol occupies entry 0, so the first added symbol is 1.
  return static_cast<std::uint32_t>(symbols_.size());
}

void ObjectWriter::add_relocation(std::uint32_t section, RelocationSpec relocation) {
  // The section index is stored unchecked here; finish rejects indices outside 1..sections_.size()
  // before writing anything.
  relocations_.emplace_back(section, relocation);
}

void ObjectWriter::add_program_header(ProgramHeaderSpec header) { program_headers_.push_back(std::move(header)); }

// Layout is built in one forward pass. The file header and program headers are filled in last,
// once every offset is known; until then they are zeroed space.
std::expected<std::vector<std::uint8_t>, ElfError> ObjectWriter::finish() const {
  for (const auto& [section, relocation] : relocations_) {
    if (section < 1 || section > sections_.size()) {
      return std::unexpected(
          ElfError::Write{"relocations for section " + std::to_string(section) + ", which was not added"});
    }
  }
  std::vector<std::uint8_t> out(elf::file_header_size, 0);
  // e_phoff stays 0 when there are no segments.
  std::size_t const program_header_offset = program_headers_.empty() ? 0 : out.size();
  out.resize(out.size() + program_headers_.size() * elf::program_header_size, 0);

  // Segment contents, each at a file offset congruent to its address modulo its alignment.
  std::vector<std::uint32_t> segment_offsets;
  for (const ProgramHeaderSpec& segment : program_headers_) {
    std::size_t offset = out.size();
    if (segment.alignment > 1) {
      std::size_t const a = segment.alignment;
      // For example, offset 60, address 0x1004 and alignment 16 give (4 + 16 - 12) % 16 = 8, so
      // the offset becomes 68. Then 68 % 16 = 4, which matches the address.
      offset += (segment.virtual_address % a + a - offset % a) % a;
    }
    pad_to(out, offset);
    segment_offsets.push_back(to_u32(offset));
    out.insert(out.end(), segment.data.begin(), segment.data.end());
  }

  // The leading zero byte gives the null section, and any unnamed section, name offset 0.
  std::vector<std::uint8_t> section_names(1, 0);
  // Header positions equal section indices, so the user section added with number n lands in
  // headers[n].
  std::vector<SectionHeader> headers(1);  // the null section

  // User sections.
  for (const SectionSpec& section : sections_) {
    SectionHeader h;
    h.name = add_string(section_names, section.name);
    h.type = section.type;
    h.flags = section.flags;
    h.address = section.address;
    h.link = section.link;
    h.info = section.info;
    h.entry_size = section.entry_size;
    h.alignment = section.alignment;
    // NOBITS sections take no file bytes: the offset is just the current end and the size comes
    // from nobits_size.
    if (section.type == elf::sht_nobits) {
      h.offset = to_u32(out.size());
      h.size = section.nobits_size;
    } else if (section.compression != Compression::None) {
      std::optional<std::vector<std::uint8_t>> const compressed = compress(section);
      if (!compressed) {
        return std::unexpected(
            ElfError::Write{fmt::format("{} compression of section {} failed",
                                        section.compression == Compression::Zlib ? "zlib" : "zstd", section.name)});
      }
      const std::vector<std::uint8_t>& content = *compressed;
      h.flags |= elf::shf_compressed;
      // The section's own alignment was written into the compression header; the stored bytes only
      // need 4-byte alignment for that header.
      h.alignment = 4;
      pad_to(out, round_up(out.size(), 4));
      h.offset = to_u32(out.size());
      h.size = to_u32(content.size());
      out.insert(out.end(), content.begin(), content.end());
    } else {
      // File offsets follow the alignment only up to 64 bytes; the address alignment is in the header.
      pad_to(out, round_up(out.size(), std::min<std::uint32_t>(section.alignment, 64)));
      h.offset = to_u32(out.size());
      h.size = to_u32(section.data.size());
      out.insert(out.end(), section.data.begin(), section.data.end());
    }
    headers.push_back(h);
  }

  // Symbol table and its string table.
  std::uint32_t const symtab_index = static_cast<std::uint32_t>(headers.size());
  // The symbol table follows the user sections, at index sections_.size() + 1, and its string
  // table comes right after it.
  std::uint32_t const strtab_index = symtab_index + 1;
  std::vector<std::uint8_t> strings(1, 0);
  // Starts with one all-zero entry, the null symbol, so spec i becomes entry i + 1.
  std::vector<std::uint8_t> symbols(elf::symbol_size, 0);
  std::uint32_t locals_end = 1;
  for (std::size_t index = 0; index < symbols_.size(); ++index) {
    const SymbolSpec& symbol = symbols_[index];
    put_u32(symbols, symbol.name.empty() ? 0 : add_string(strings, symbol.name));
    put_u32(symbols, symbol.value);
    put_u32(symbols, symbol.size);
    symbols.push_back(elf::symbol_info(symbol.binding, symbol.type));
    symbols.push_back(symbol.other);
    put_u16(symbols, symbol.section);
    // sh_info is one past the last local entry. For example, locals at specs 0..3 are entries
    // 1..4, so sh_info is 5.
    if (symbol.binding == elf::stb_local) locals_end = static_cast<std::uint32_t>(index + 2);
  }
  {
    pad_to(out, round_up(out.size(), 4));
    SectionHeader h;
    h.name = add_string(section_names, ".symtab");
    h.type = elf::sht_symtab;
    h.offset = to_u32(out.size());
    h.size = to_u32(symbols.size());
    h.link = strtab_index;
    h.info = locals_end;
    h.alignment = 4;
    h.entry_size = elf::symbol_size;
    out.insert(out.end(), symbols.begin(), symbols.end());
    headers.push_back(h);
  }
  {
    SectionHeader h;
    h.name = add_string(section_names, ".strtab");
    h.type = elf::sht_strtab;
    h.offset = to_u32(out.size());
    h.size = to_u32(strings.size());
    h.alignment = 1;
    out.insert(out.end(), strings.begin(), strings.end());
    headers.push_back(h);
  }

  // Relocation sections: per relocated section, a RELA table for the entries with addends and a
  // REL table for those without.
  std::map<std::pair<std::uint32_t, bool>, std::vector<std::uint8_t>> tables;
  for (const auto& [section, relocation] : relocations_) {
    // The key is (section, has no addend). std::map orders it by section, then RELA (false) before
    // REL (true), and one section's REL and RELA entries never share a table.
    std::vector<std::uint8_t>& table = tables[{section, !relocation.addend.has_value()}];
    put_u32(table, relocation.offset);
    // r_info packs the symbol into the upper 24 bits and the type's low 8 bits below. For example,
    // symbol 8 with type 4 gives 0x804.
    put_u32(table, (relocation.symbol << 8) | (relocation.type & 0xFF));
    // A negative addend is stored as its two's-complement 32-bit pattern.
    if (relocation.addend) put_u32(table, static_cast<std::uint32_t>(*relocation.addend));
  }
  for (const auto& [key, table] : tables) {
    auto const [section, rel] = key;
    pad_to(out, round_up(out.size(), 4));
    SectionHeader h;
    // Section numbers are 1-based; finish has already checked that each one names an added
    // section.
    h.name = add_string(section_names, (rel ? ".rel" : ".rela") + sections_[section - 1].name);
    h.type = rel ? elf::sht_rel : elf::sht_rela;
    h.flags = elf::shf_info_link;
    h.offset = to_u32(out.size());
    h.size = to_u32(table.size());
    h.link = symtab_index;
    h.info = section;
    h.alignment = 4;
    h.entry_size = rel ? elf::rel_size : elf::rela_size;
    out.insert(out.end(), table.begin(), table.end());
    headers.push_back(h);
  }

  // Section name table, then the section header table.
  std::uint32_t const shstrtab_index = static_cast<std::uint32_t>(headers.size());
  {
    SectionHeader h;
    // The name is added before the size is taken, so the table holds its own ".shstrtab" entry.
    h.name = add_string(section_names, ".shstrtab");
    h.type = elf::sht_strtab;
    h.offset = to_u32(out.size());
    h.size = to_u32(section_names.size());
    h.alignment = 1;
    out.insert(out.end(), section_names.begin(), section_names.end());
    headers.push_back(h);
  }
  // The count includes the null, .symtab, .strtab and .shstrtab headers. So 0xFF00 - 5 added
  // sections with no relocations give 65279 headers and fit, and one more section gives 65280 and
  // fails.
  if (headers.size() >= elf::shn_loreserve) {
    return std::unexpected(ElfError::Write{fmt::format("{} section headers, more than the {} the header can count",
                                                       headers.size(), elf::shn_loreserve - 1)});
  }
  pad_to(out, round_up(out.size(), 4));
  std::uint32_t const section_header_offset = to_u32(out.size());
  for (const SectionHeader& h : headers) {
    // Each header is written as ten 32-bit fields in ELF32 order, 40 bytes in all.
    for (std::uint32_t value :
         {h.name, h.type, h.flags, h.address, h.offset, h.size, h.link, h.info, h.alignment, h.entry_size}) {
      put_u32(out, value);
    }
  }

  // Program headers and the file header, now that every offset is known.
  std::vector<std::uint8_t> program_header_bytes;
  for (std::size_t index = 0; index < program_headers_.size(); ++index) {
    const ProgramHeaderSpec& segment = program_headers_[index];
    std::uint32_t const file_size = to_u32(segment.data.size());
    put_u32(program_header_bytes, segment.type);
    put_u32(program_header_bytes, segment_offsets[index]);
    put_u32(program_header_bytes, segment.virtual_address);
    put_u32(program_header_bytes, segment.physical_address);
    put_u32(program_header_bytes, file_size);
    // A memory size of 0 means the segment takes exactly its file bytes.
    put_u32(program_header_bytes, segment.memory_size == 0 ? file_size : segment.memory_size);
    put_u32(program_header_bytes, segment.flags);
    put_u32(program_header_bytes, segment.alignment);
  }
  // Fills the space reserved right after the file header. It is empty when there are no segments.
  std::copy(program_header_bytes.begin(), program_header_bytes.end(), out.begin() + elf::file_header_size);

  // e_ident: the magic number, the 32-bit class, little-endian data and the version, then
  // zero-padded to 16 bytes.
  std::vector<std::uint8_t> header = {0x7F, 'E', 'L', 'F', elf::elfclass32, elf::elfdata2lsb, elf::ev_current};
  header.resize(16, 0);
  put_u16(header, file_type_);
  put_u16(header, machine_);
  put_u32(header, elf::ev_current);
  put_u32(header, entry_);
  put_u32(header, to_u32(program_header_offset));
  put_u32(header, section_header_offset);
  put_u32(header, flags_);
  put_u16(header, static_cast<std::uint16_t>(elf::file_header_size));
  put_u16(header, static_cast<std::uint16_t>(elf::program_header_size));
  put_u16(header, static_cast<std::uint16_t>(program_headers_.size()));
  put_u16(header, static_cast<std::uint16_t>(elf::section_header_size));
  put_u16(header, static_cast<std::uint16_t>(headers.size()));
  put_u16(header, static_cast<std::uint16_t>(shstrtab_index));
  // The fields appended after e_ident must add up to exactly the header size reserved at the start
  // of out.
  assert(header.size() == elf::file_header_size);
  std::copy(header.begin(), header.end(), out.begin());
  // The 4 GiB check runs once, on the finished file, as the comment on to_u32 describes.
  if (out.size() > 0xFFFFFFFFu) return std::unexpected(ElfError::Write{"the file would be larger than 4 GiB"});
  return out;
}

}  // namespace txu_elf
