/*
 * Builds small Tessel objects in memory with ObjectWriter and checks what inspect_object reports
 * for them. The first test places a mix of symbols and relocations in a .text and a .data section
 * and checks each list in the summary, including which symbols fall into neither list. The second
 * test starts from an empty writer's output, spoils one header byte or truncates the file, and
 * matches the exact error text. That text shows where each check fails: the hand-made header
 * checks give "link error", and the full parse gives "object error".
 */
#include "txu_elf/object_summary.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_elf/object_writer.hpp"

namespace txu_elf {
namespace {

using ::testing::ElementsAre;

// The section handles are cast to 16 bits because SymbolSpec::section is 16 bits wide; add_section
// numbers sections from 1, so text is 1 and data is 2.
TEST(InspectObject, SummarizesSectionsSymbolsAndRelocationTypes) {
  ObjectWriter writer;
  auto const text = static_cast<std::uint16_t>(writer.add_section({.name = ".text",
                                                                   .flags = elf::shf_alloc | elf::shf_execinstr,
                                                                   .alignment = 4,
                                                                   .data = std::vector<std::uint8_t>(16)}));
  auto const data = static_cast<std::uint16_t>(writer.add_section(
      {.name = ".data", .flags = elf::shf_alloc | elf::shf_write, .data = std::vector<std::uint8_t>(8)}));
  // The file symbol and the unnamed section symbol below are dropped by inspect_object before any
  // definition check, so neither appears in the summary.
  writer.add_symbol({.name = "kernel.S", .binding = elf::stb_local, .type = elf::stt_file, .section = elf::shn_abs});
  writer.add_symbol({.name = "", .binding = elf::stb_local, .type = elf::stt_section, .section = text});
  writer.add_symbol({.name = "$d", .binding = elf::stb_local, .section = text});  // marker: not a definition
  writer.add_symbol({.name = "loop", .value = 4, .binding = elf::stb_local, .section = text});  // code label
  writer.add_symbol({.name = "zelvor_b", .type = elf::stt_func, .section = text});
  writer.add_symbol({.name = "Zelvor_a", .type = elf::stt_object, .section = data});
  writer.add_symbol({.name = "$global_label", .section = text});
  // Symbols left with the default section SHN_UNDEF are the undefined ones; the returned indices
  // are the symbol numbers the relocations refer to.
  std::uint32_t const callee = writer.add_symbol({.name = "zelvor_static_complete"});
  std::uint32_t const other = writer.add_symbol({.name = "__runTasklet_x"});
  // The absolute symbol and the common symbol that follows are expected in neither list, so they
  // must be rejected by the definition rule rather than counted as undefined.
  writer.add_symbol({.name = "base", .value = 0x4C000, .section = elf::shn_abs});  // absolute: neither list
  writer.add_symbol({.name = "pool", .size = 4, .type = elf::stt_object, .section = elf::shn_common});
  // The relocation types are 8, 4, 8 and 4; the summary must reduce them to the distinct values 4
  // and 8.
  writer.add_relocation(text, {.offset = 0, .type = 8, .symbol = callee, .addend = 0});
  writer.add_relocation(text, {.offset = 4, .type = 4, .symbol = other, .addend = 0});
  // With no addend this entry goes to a REL table, while the other .text entries go to a RELA
  // table, so .text gets two relocation sections.
  writer.add_relocation(text, {.offset = 8, .type = 8, .symbol = other});
  writer.add_relocation(data, {.offset = 0, .type = 4, .symbol = callee, .addend = 0});
  std::vector<std::uint8_t> const bytes = writer.finish().value();

  auto const summary = inspect_object(bytes);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->machine, "Tessel");
  // The order is the writer's layout: user sections, .symtab, .strtab, then relocation tables
  // keyed by (section, no-addend), so RELA sorts before REL, then .shstrtab last. The null section
  // is excluded.
  EXPECT_THAT(summary->section_names, ElementsAre(".text", ".data", ".symtab", ".strtab", ".rela.text", ".rel.text",
                                                  ".rela.data", ".shstrtab"));
  // This is byte order, not alphabetical order: '$' (0x24) < 'Z' (0x5A) < 'l' < 'z'. That puts
  // "Zelvor_a" before "loop".
  EXPECT_THAT(summary->defined_symbols, ElementsAre("$global_label", "Zelvor_a", "loop", "zelvor_b"));
  // '_' is 0x5F and 'z' is 0x7A, so "__runTasklet_x" comes first.
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("__runTasklet_x", "zelvor_static_complete"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(4u, 8u));
}

TEST(InspectObject, RejectsOtherFormatsAndMachines) {
  // An empty writer still produces a complete file with a 52-byte header and the Tessel machine,
  // so each case below changes only one thing.
  std::vector<std::uint8_t> const good = ObjectWriter().finish().value();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* message;
  };
  // "short" leaves 19 bytes, one below the 20 needed to read the machine field. Bytes 4 and 5 are
  // the class and data encoding.
  for (const Case& c : std::vector<Case>{
           {"short", [](auto& b) { b.resize(19); }, "link error: kernel object is not little-endian ELF32"},
           {"magic", [](auto& b) { b[0] = 0; }, "link error: kernel object is not little-endian ELF32"},
           {"64-bit", [](auto& b) { b[4] = 2; }, "link error: kernel object is not little-endian ELF32"},
           {"big-endian", [](auto& b) { b[5] = 2; }, "link error: kernel object is not little-endian ELF32"},
           {"x86-64 machine", [](auto& b) { b[18] = 0x3E; }, "link error: ELF machine 0x3e is not Tessel"},
           {"wide machine",
            [](auto& b) {
              // The machine is read little-endian: 0x34 | 0x12 << 8 = 0x1234.
              b[18] = 0x34;
              b[19] = 0x12;
            },
            "link error: ELF machine 0x1234 is not Tessel"},
           {"truncated after the machine", [](auto& b) { b.resize(24); },
            "object error: file header at offset 0 with size 52 lies beyond the end of the file (24 bytes)"},
       }) {
    // Each case works on its own copy of good, so one case's change never leaks into the next.
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.change(bytes);
    auto const result = inspect_object(bytes);
    // The truncated case keeps 24 bytes: it passes the 20-byte and machine checks, then fails in
    // ObjectFile::parse. Its error arrives wrapped as an object error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace txu_elf
