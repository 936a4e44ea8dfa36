/*
 * Builds one object with ObjectWriter, parses it back and checks the sections, symbols,
 * relocations and segment field by field. It then corrupts copies of that object at header offsets
 * located through a parse of the intact copy, and expects each to fail with a given ReaderError
 * case. Last, it parses every prefix and thousands of randomly altered copies, reading everything
 * a parse yields. All three tests start from the same sample() layout, so adding a section or
 * symbol there shifts the indices and offsets the later tests rely on.
 */
#include "txu_elf/object_file.hpp"

#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "txu_elf/object_writer.hpp"

namespace txu_elf {
namespace {

// Built from a string_view so embedded NULs are kept; callers pass explicit lengths (7, 14) so the
// final terminator is part of the content.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Distinct, deterministic content so any misplaced or wrongly expanded byte changes the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts later blocks, e.g. i = 0 gives 0
  // but i = 256 gives (1792 + 1) mod 256 = 1, so the long compressed contents are not one block
  // repeated.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

// The section indices returned by add_section, so tests name sections by index rather than by
// their position in the table.
struct Sample {
  std::vector<std::uint8_t> bytes;
  std::uint32_t text = 0, data = 0, rodata = 0, strings = 0, bss = 0, tdata = 0, comment = 0, note = 0, zlib = 0,
                zstd = 0;
};

// One object with every kind of section, symbol and relocation the reader distinguishes.
Sample sample() {
  ObjectWriter writer;
  Sample s;
  s.text = writer.add_section(
      {.name = ".text", .flags = elf::shf_alloc | elf::shf_execinstr, .alignment = 4, .data = pattern(32)});
  s.data = writer.add_section(
      {.name = ".data", .flags = elf::shf_alloc | elf::shf_write, .alignment = 8, .data = pattern(12)});
  s.rodata = writer.add_section({.name = ".rodata", .flags = elf::shf_alloc, .alignment = 16, .data = pattern(5)});
  // The 7 bytes "abc\0de\0" hold two terminated strings; the reader test expects size 7 and entry
  // size 1.
  s.strings = writer.add_section({.name = ".rodata.str1.1",
                                  .flags = elf::shf_alloc | elf::shf_merge | elf::shf_strings,
                                  .entry_size = 1,
                                  .data = bytes_of(std::string_view("abc\0de\0", 7))});
  // NOBITS with no data: its size (64) lives only in the header, and section_data is expected to
  // be empty for it.
  s.bss = writer.add_section({.name = ".bss",
                              .type = elf::sht_nobits,
                              .flags = elf::shf_alloc | elf::shf_write,
                              .alignment = 32,
                              .nobits_size = 64});
  s.tdata = writer.add_section(
      {.name = ".tdata", .flags = elf::shf_alloc | elf::shf_write | elf::shf_tls, .alignment = 4, .data = pattern(4)});
  s.comment = writer.add_section({.name = ".comment",
                                  .flags = elf::shf_merge | elf::shf_strings,
                                  .entry_size = 1,
                                  .data = bytes_of(std::string_view("tile compiler\0", 14))});
  s.note = writer.add_section({.name = ".note.tile", .type = elf::sht_note, .alignment = 4, .data = pattern(16)});
  // Stored compressed; the reader test checks that size() and alignment() report 5000 and 8 from
  // the compression header, not from the section header.
  s.zlib = writer.add_section(
      {.name = ".debug_zlib", .alignment = 8, .data = pattern(5000), .compression = Compression::Zlib});
  s.zstd = writer.add_section(
      {.name = ".debug_zstd", .alignment = 2, .data = pattern(7000), .compression = Compression::Zstd});
  // Index 0 is the null symbol, so this is symbol 1; the tests rely on this order, e.g. "start" is
  // 4, "table" 5, "external" 7, "limit" 8 and "shared" 9.
  writer.add_symbol({.name = "sample.S", .binding = elf::stb_local, .type = elf::stt_file, .section = elf::shn_abs});
  writer.add_symbol(
      {.name = "", .binding = elf::stb_local, .type = elf::stt_section, .section = static_cast<std::uint16_t>(s.text)});
  writer.add_symbol(
      {.name = "$loop", .value = 8, .binding = elf::stb_local, .section = static_cast<std::uint16_t>(s.text)});
  std::uint32_t const start = writer.add_symbol(
      {.name = "start", .value = 0, .size = 32, .type = elf::stt_func, .section = static_cast<std::uint16_t>(s.text)});
  writer.add_symbol(
      {.name = "table", .value = 4, .size = 8, .type = elf::stt_object, .section = static_cast<std::uint16_t>(s.data)});
  writer.add_symbol(
      {.name = "hook", .binding = elf::stb_weak, .type = elf::stt_func, .section = static_cast<std::uint16_t>(s.text)});
  // No section given, so the symbol is expected to read back as undefined.
  std::uint32_t const external = writer.add_symbol({.name = "external"});
  writer.add_symbol({.name = "limit", .value = 0x12345678, .section = elf::shn_abs});
  writer.add_symbol({.name = "shared", .value = 16, .size = 64, .type = elf::stt_object, .section = elf::shn_common});
  // These two carry addends; the reader test expects them in one table and the addend-less entry
  // below in a separate SHT_REL table after it.
  writer.add_relocation(s.text, {.offset = 4, .type = 4, .symbol = external, .addend = -8});
  writer.add_relocation(s.text, {.offset = 8, .type = 7, .symbol = start, .addend = 0x100});
  writer.add_relocation(s.text, {.offset = 12, .type = 2, .symbol = start});
  // Symbol 0 means no symbol: an absolute relocation against .data.
  writer.add_relocation(s.data, {.offset = 0, .type = 4, .symbol = 0, .addend = 5});
  // 24 file bytes but memory_size 40; the test checks that segment_data returns exactly the 24 and
  // that the file offset is 16-aligned.
  writer.add_program_header({.virtual_address = 0x4C000,
                             .physical_address = 0x4C000,
                             .data = pattern(24),
                             .memory_size = 40,
                             .alignment = 16});
  writer.set_entry(0x4C000);
  // value() throws if the writer failed, which aborts the test instead of parsing garbage.
  s.bytes = writer.finish().value();
  return s;
}

// Throws through value() when the name cannot be read, so a bad name fails the test loudly.
std::string name_of(const ObjectFile& file, std::uint32_t index) {
  return std::string(file.section_name(index).value());
}

TEST(ObjectFile, ReadsBackEverySectionKind) {
  Sample const s = sample();
  auto const parsed = ObjectFile::parse(s.bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ObjectFile const& file = *parsed;
  EXPECT_EQ(file.header().machine, elf::em_tessel);
  EXPECT_EQ(file.header().type, elf::et_rel);
  EXPECT_EQ(file.header().entry, 0x4C000u);

  struct Expect {
    std::uint32_t index;
    const char* name;
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t size;
    std::uint64_t alignment;
  };
  // Expected header type and flags, plus size and alignment as Section reports them: expanded
  // values for the two compressed sections.
  for (const Expect& e : {
           Expect{s.text, ".text", elf::sht_progbits, elf::shf_alloc | elf::shf_execinstr, 32, 4},
           Expect{s.data, ".data", elf::sht_progbits, elf::shf_alloc | elf::shf_write, 12, 8},
           Expect{s.rodata, ".rodata", elf::sht_progbits, elf::shf_alloc, 5, 16},
           Expect{s.strings, ".rodata.str1.1", elf::sht_progbits, elf::shf_alloc | elf::shf_merge | elf::shf_strings, 7,
                  1},
           Expect{s.bss, ".bss", elf::sht_nobits, elf::shf_alloc | elf::shf_write, 64, 32},
           Expect{s.tdata, ".tdata", elf::sht_progbits, elf::shf_alloc | elf::shf_write | elf::shf_tls, 4, 4},
           Expect{s.comment, ".comment", elf::sht_progbits, elf::shf_merge | elf::shf_strings, 14, 1},
           Expect{s.note, ".note.tile", elf::sht_note, 0, 16, 4},
           Expect{s.zlib, ".debug_zlib", elf::sht_progbits, elf::shf_compressed, 5000, 8},
           Expect{s.zstd, ".debug_zstd", elf::sht_progbits, elf::shf_compressed, 7000, 2},
       }) {
    SCOPED_TRACE(e.name);
    Section const& section = file.section(e.index);
    EXPECT_EQ(name_of(file, e.index), e.name);
    EXPECT_EQ(section.header.type, e.type);
    EXPECT_EQ(section.header.flags, e.flags);
    EXPECT_EQ(section.size(), e.size);
    EXPECT_EQ(section.alignment(), e.alignment);
    auto const data = file.section_data(e.index);
    ASSERT_TRUE(data) << data.error().message();
    // NOBITS has a size but no file bytes, so its data is empty while every other section yields
    // exactly its size.
    EXPECT_EQ(data->bytes().size(), e.type == elf::sht_nobits ? 0 : e.size);
  }
  // Compressed sections expand to their original bytes.
  auto const zlib = file.section_data(s.zlib).value();
  auto const zstd = file.section_data(s.zstd).value();
  EXPECT_EQ(std::vector<std::uint8_t>(zlib.bytes().begin(), zlib.bytes().end()), pattern(5000));
  EXPECT_EQ(std::vector<std::uint8_t>(zstd.bytes().begin(), zstd.bytes().end()), pattern(7000));
  // The stored size being below 5000 shows the content was really compressed, not stored plain
  // behind a header.
  EXPECT_LT(file.section(s.zlib).header.size, 5000u);
  auto const text = file.section_data(s.text).value();
  EXPECT_EQ(std::vector<std::uint8_t>(text.bytes().begin(), text.bytes().end()), pattern(32));

  // Symbols in order, with their names and section classification.
  ASSERT_EQ(file.symbol_count(), 10u);
  std::vector<std::string> names;
  // Starts at 1 to skip the null symbol, so nine names are collected from a count of 10.
  for (std::uint32_t i = 1; i < file.symbol_count(); ++i) {
    Symbol const symbol = file.symbol(i).value();
    names.emplace_back(file.symbol_name(symbol).value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sample.S", "", "$loop", "start", "table", "hook", "external", "limit",
                                             "shared"}));
  // Index 5 is "table", the fifth symbol added after the null one.
  Symbol const table = file.symbol(5).value();
  EXPECT_EQ(table.value, 4u);
  EXPECT_EQ(table.size, 8u);
  EXPECT_EQ(table.type(), elf::stt_object);
  EXPECT_EQ(table.binding(), elf::stb_global);
  EXPECT_EQ(table.section, s.data);
  EXPECT_TRUE(table.in_section());
  // 7 is "external", 8 is "limit" (SHN_ABS), 9 is "shared" (SHN_COMMON, which in_section
  // excludes), 6 is the weak "hook" and 3 is the local "$loop".
  EXPECT_TRUE(file.symbol(7).value().is_undefined());
  EXPECT_TRUE(file.symbol(8).value().is_absolute());
  EXPECT_FALSE(file.symbol(9).value().in_section());
  EXPECT_EQ(file.symbol(6).value().binding(), elf::stb_weak);
  EXPECT_TRUE(file.symbol(3).value().is_local());

  // Both relocation forms, in order; the absolute one has no symbol.
  auto const text_tables = file.relocations(s.text);
  // Two tables target .text: the RELA table with the two addend entries, then the REL table with
  // one entry.
  ASSERT_EQ(text_tables.size(), 2u);
  std::vector<Relocation> text_relocations;
  for (const RelocationTable& text_table : text_tables) {
    for (std::size_t i = 0; i < text_table.size(); ++i) text_relocations.push_back(text_table[i]);
  }
  ASSERT_EQ(text_relocations.size(), 3u);
  EXPECT_EQ(text_relocations[0].offset, 4u);
  EXPECT_EQ(text_relocations[0].type, 4u);
  // 7 is "external" and 4 below is "start", the indices add_symbol returned.
  EXPECT_EQ(text_relocations[0].symbol, 7u);
  EXPECT_EQ(text_relocations[0].addend, -8);
  EXPECT_EQ(text_relocations[1].addend, 0x100);
  EXPECT_EQ(text_relocations[2].type, 2u);
  EXPECT_EQ(text_relocations[2].symbol, 4u);
  // An entry from a REL table has no addend at all, which is different from an addend of 0.
  EXPECT_EQ(text_relocations[2].addend, std::nullopt);
  // The second .text table is the REL one, confirming that tables keep section-table order.
  EXPECT_EQ(file.section(text_tables[1].section()).header.type, elf::sht_rel);
  ASSERT_EQ(file.relocations(s.data).size(), 1u);
  EXPECT_EQ(file.relocations(s.data)[0][0].symbol, 0u);
  EXPECT_TRUE(file.relocations(s.rodata).empty());
  EXPECT_EQ(file.all_relocations().size(), 3u);

  // The program header and its content.
  ASSERT_EQ(file.program_headers().size(), 1u);
  ProgramHeader const& segment = file.program_headers()[0];
  EXPECT_EQ(segment.type, elf::pt_load);
  EXPECT_EQ(segment.virtual_address, 0x4C000u);
  EXPECT_EQ(segment.memory_size, 40u);
  EXPECT_EQ(segment.offset % 16, 0u);
  auto const content = file.segment_data(segment);
  EXPECT_EQ(std::vector<std::uint8_t>(content.begin(), content.end()), pattern(24));
}

// Locations of header fields in the sample, found through a parse of the intact file.
struct Fields {
  // File offset of the section header table, taken from the intact parse.
  std::size_t section_headers;
  const ObjectFile* file;
  std::size_t section_field(std::uint32_t index, std::size_t field) const {
    // Each ELF32 section header is 40 bytes and field is a byte offset within it; e.g. field 20
    // (size) of section 3 lies at section_headers + 140.
    return section_headers + index * 40 + field;
  }
  std::uint32_t find(std::uint32_t type) const {
    for (std::uint32_t i = 0; i < file->section_count(); ++i) {
      if (file->section(i).header.type == type) return i;
    }
    // Falls back to 0, the null section, when no section has the type.
    return 0;
  }
};

// Copies the host's byte order; the values land as little-endian file fields only on a
// little-endian host.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(&bytes[at], &value, 4);
}
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  std::memcpy(&bytes[at], &value, 2);
}

// The position of a reader error case in the error's variant.
template <class Case>
std::size_t case_index() {
  // Builds a variant holding Case just to read its index, which is compared with the index of the
  // error's variant.
  return ReaderError::Variant(std::in_place_type<Case>).index();
}

TEST(ObjectFile, RejectsMalformedFiles) {
  Sample const s = sample();
  // The intact file is parsed first so field positions come from its real headers rather than
  // fixed offsets.
  ObjectFile const good = ObjectFile::parse(s.bytes).value();
  Fields const f{good.header().section_header_offset, &good};
  std::uint32_t const symtab = f.find(elf::sht_symtab);
  std::uint32_t const rela = f.find(elf::sht_rela);
  // The symbol table's link field names its string table.
  std::uint32_t const strtab = good.section(symtab).header.link;
  // Start of the symbol entries; each ELF32 symbol is 16 bytes, so symbols + 16 * 4 is symbol 4's
  // name field and + 14 more is its 16-bit section index.
  std::size_t const symbols = good.section(symtab).header.offset;
  std::size_t const size = s.bytes.size();

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    // The failing step: parse, or an accessor on the parsed file.
    std::function<std::optional<ReaderError>(const ObjectFile&)> access;
    std::size_t kind;
    const char* message = nullptr;
  };
  // For cases that parse must reject; if parse succeeds, this yields no error and the case fails.
  auto parse_only = [](const ObjectFile&) -> std::optional<ReaderError> { return std::nullopt; };
  // Reads a symbol and then its name, reporting the first error from either step.
  auto symbol = [](std::uint32_t index) {
    return [index](const ObjectFile& file) -> std::optional<ReaderError> {
      auto const result = file.symbol(index);
      if (!result) return result.error();
      auto const name = file.symbol_name(*result);
      if (!name) return name.error();
      return std::nullopt;
    };
  };
  auto data = [](std::uint32_t index) {
    return [index](const ObjectFile& file) -> std::optional<ReaderError> {
      auto const result = file.section_data(index);
      if (!result) return result.error();
      return std::nullopt;
    };
  };
  // Header offsets used below: 32 section table offset, 28 program header offset, 46 section entry
  // size, 48 section count, 50 name table index; 52 + 16 is the file size of the first program
  // header, so the program header table must start right after the 52-byte file header. Section
  // fields: 0 name, 20 size, 24 link, 28 info, 36 entry size.
  std::vector<Case> const cases = {
      {"bad magic", [](auto& b) { b[1] = 'X'; }, parse_only, case_index<ReaderError::NotElf>(), "not an ELF file"},
      {"64-bit class", [](auto& b) { b[4] = 2; }, parse_only, case_index<ReaderError::UnsupportedClass>()},
      {"big-endian", [](auto& b) { b[5] = 2; }, parse_only, case_index<ReaderError::UnsupportedEncoding>()},
      {"short header", [](auto& b) { b.resize(30); }, parse_only, case_index<ReaderError::Truncated>(),
       "file header at offset 0 with size 52 lies beyond the end of the file (30 bytes)"},
      {"section table beyond file", [&](auto& b) { put32(b, 32, static_cast<std::uint32_t>(size - 8)); }, parse_only,
       case_index<ReaderError::Truncated>()},
      {"section count beyond file", [&](auto& b) { put16(b, 48, 4000); }, parse_only,
       case_index<ReaderError::Truncated>()},
      {"section header entry size", [&](auto& b) { put16(b, 46, 44); }, parse_only,
       case_index<ReaderError::BadEntrySize>()},
      {"section content beyond file",
       [&](auto& b) { put32(b, f.section_field(s.text, 20), static_cast<std::uint32_t>(size)); }, parse_only,
       case_index<ReaderError::Truncated>()},
      {"section range wrapping 32 bits", [&](auto& b) { put32(b, f.section_field(s.data, 20), 0xFFFFFFF0u); },
       parse_only, case_index<ReaderError::Truncated>()},
      {"section name table index", [&](auto& b) { put16(b, 50, 200); }, parse_only,
       case_index<ReaderError::BadSectionIndex>()},
      {"program header beyond file", [&](auto& b) { put32(b, 28, static_cast<std::uint32_t>(size - 4)); }, parse_only,
       case_index<ReaderError::Truncated>()},
      {"segment content beyond file", [&](auto& b) { put32(b, 52 + 16, static_cast<std::uint32_t>(size)); }, parse_only,
       case_index<ReaderError::Truncated>()},
      {"symbol entry size", [&](auto& b) { put32(b, f.section_field(symtab, 36), 20); }, parse_only,
       case_index<ReaderError::BadEntrySize>()},
      {"symbol string table link", [&](auto& b) { put32(b, f.section_field(symtab, 24), 999); }, parse_only,
       case_index<ReaderError::BadSectionIndex>()},
      {"relocation target section", [&](auto& b) { put32(b, f.section_field(rela, 28), 999); }, parse_only,
       case_index<ReaderError::BadSectionIndex>()},
      {"relocation table size", [&](auto& b) { put32(b, f.section_field(rela, 20), 13); }, parse_only,
       case_index<ReaderError::BadEntrySize>()},
      {"section name offset", [&](auto& b) { put32(b, f.section_field(s.text, 0), 0x10000); },
       [&](const ObjectFile& file) -> std::optional<ReaderError> {
         // The bad name offset passes parse and only fails when the name is looked up.
         auto const name = file.section_name(s.text);
         return name ? std::nullopt : std::optional(name.error());
       },
       case_index<ReaderError::BadString>()},
      {"symbol name offset", [&](auto& b) { put32(b, symbols + 16 * 4, 0x10000); }, symbol(4),
       case_index<ReaderError::BadString>()},
      {"unterminated string table",
       [&](auto& b) {
         // Overwrites the string table's last byte, so a name ending there has no terminator
         // inside the section.
         SectionHeader const& h = good.section(strtab).header;
         b[h.offset + h.size - 1] = 'x';
       },
       symbol(9), case_index<ReaderError::BadString>()},
      {"symbol section index", [&](auto& b) { put16(b, symbols + 16 * 4 + 14, 900); }, symbol(4),
       case_index<ReaderError::BadSectionIndex>()},
      {"symbol index", [](auto&) {}, symbol(10), case_index<ReaderError::BadSymbolIndex>()},
      {"relocation symbol index", [&](auto& b) { put32(b, good.section(rela).header.offset + 4, (1234u << 8) | 4u); },
       [](const ObjectFile& file) -> std::optional<ReaderError> {
         auto const result = file.symbol(file.all_relocations()[0][0].symbol);
         return result ? std::nullopt : std::optional(result.error());
       },
       case_index<ReaderError::BadSymbolIndex>()},
      {"compression type", [&](auto& b) { put32(b, good.section(s.zlib).header.offset, 7); }, data(s.zlib),
       case_index<ReaderError::Compression>(), nullptr},
      {"corrupt zlib stream", [&](auto& b) { put32(b, good.section(s.zlib).header.offset + 12, 0xDEADBEEF); },
       data(s.zlib), case_index<ReaderError::Compression>()},
      {"zlib declared size too large", [&](auto& b) { put32(b, good.section(s.zlib).header.offset + 4, 5001); },
       data(s.zlib), case_index<ReaderError::Compression>()},
      {"zlib declared size too small", [&](auto& b) { put32(b, good.section(s.zlib).header.offset + 4, 4999); },
       data(s.zlib), case_index<ReaderError::Compression>()},
      {"truncated zlib stream",
       [&](auto& b) { put32(b, f.section_field(s.zlib, 20), good.section(s.zlib).header.size - 6); }, data(s.zlib),
       case_index<ReaderError::Compression>()},
      {"corrupt zstd stream", [&](auto& b) { put32(b, good.section(s.zstd).header.offset + 12, 0xDEADBEEF); },
       data(s.zstd), case_index<ReaderError::Compression>()},
      {"zstd declared size", [&](auto& b) { put32(b, good.section(s.zstd).header.offset + 4, 0xFFFFFFFFu); },
       data(s.zstd), case_index<ReaderError::Compression>()},
      {"truncated zstd stream",
       [&](auto& b) { put32(b, f.section_field(s.zstd, 20), good.section(s.zstd).header.size - 3); }, data(s.zstd),
       case_index<ReaderError::Compression>()},
      {"compression header beyond content", [&](auto& b) { put32(b, f.section_field(s.zstd, 20), 8); }, parse_only,
       case_index<ReaderError::Compression>()},
  };
  // Each case corrupts a fresh copy; the error comes from parse or, if parse succeeded, from the
  // case's accessor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = s.bytes;
    c.corrupt(bytes);
    auto const parsed = ObjectFile::parse(bytes);
    std::optional<ReaderError> error;
    if (!parsed) {
      error = parsed.error();
    } else {
      error = c.access(*parsed);
    }
    ASSERT_TRUE(error.has_value());
    // Compares the error case by variant index, and the message text only for cases that give one.
    EXPECT_EQ(error->variant.index(), c.kind) << error->message();
    if (c.message != nullptr) {
      EXPECT_EQ(error->message(), c.message);
    }
  }
}

// Reads everything a file offers; every accessor either succeeds or reports an error.
void read_everything(const ObjectFile& file) {
  // Errors are discarded: only the absence of out-of-bounds reads matters here.
  for (std::uint32_t i = 0; i < file.section_count(); ++i) {
    (void)file.section_name(i);
    (void)file.section_data(i);
    for (const RelocationTable& table : file.relocations(i)) {
      for (std::size_t r = 0; r < table.size(); ++r) {
        auto const symbol = file.symbol(table[r].symbol);
        if (symbol) (void)file.symbol_name(*symbol);
      }
    }
  }
  // Goes two past the last symbol so the out-of-range path of symbol() is exercised too.
  for (std::uint32_t i = 0; i < file.symbol_count() + 2; ++i) {
    auto const symbol = file.symbol(i);
    if (symbol) (void)file.symbol_name(*symbol);
  }
  for (const ProgramHeader& segment : file.program_headers()) (void)file.segment_data(segment);
}

// Every prefix of a file and seeded random corruptions of it: the reader may accept or reject
// them but never reads outside the given bytes (checked by the sanitizer builds).
TEST(ObjectFile, TruncatedAndScrambledFilesFailCleanly) {
  Sample const s = sample();
  // Every length from 0 up to one byte short of the full file.
  for (std::size_t length = 0; length < s.bytes.size(); ++length) {
    std::vector<std::uint8_t> const prefix(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    auto const parsed = ObjectFile::parse(prefix);
    if (parsed) read_everything(*parsed);
    // Cutting into the section header table (at the very end) must be caught by parse.
    if (length + 40 <= s.bytes.size() && length >= s.bytes.size() - 40 * 20) {
      EXPECT_FALSE(parsed) << length;
    }
  }
  // Fixed seed, so the same 3000 corruptions repeat on every run.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = s.bytes;
    // One to four random bytes per round, each at a random position.
    int const flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    auto const parsed = ObjectFile::parse(bytes);
    if (parsed) read_everything(*parsed);
  }
}

}  // namespace
}  // namespace txu_elf
