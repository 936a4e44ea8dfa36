/*
 * Tests the SDK both in process and end to end. The preprocessor and -D parsing run through tables
 * of cases. The assembler's output is parsed back with the txu_elf reader, and the program file
 * container is checked by round trip and by damage. The built quarnc and quarn-objdump executables
 * are run as child processes. In process, every assembler test runs preprocess first, because
 * assemble takes the preprocessor's SourceLine list. The SdkTools fixture gives each test a fresh
 * ScratchDirectory for sources, outputs and captured streams, and deletes it afterwards.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assembler.hpp"
#include "bootloader.hpp"
#include "file_io.hpp"
#include "preprocessor.hpp"
#include "program_file.hpp"
#include "test_support.hpp"
#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_file.hpp"
#include "txu_elf/object_summary.hpp"

namespace quarn_sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDirectory;

// The surviving lines joined with "|", or "error L: message".
std::string preprocessed(const std::string& source, Defines defines = {}) {
  auto lines = preprocess(source, std::move(defines));
  // Folding the error line into the string lets one expected text check both the message and the
  // line it names.
  if (!lines) return "error " + std::to_string(lines.error().line) + ": " + lines.error().message;
  std::string out;
  // The separator goes only between lines, so no surviving lines give "" and lines a, c, d give
  // "a|c|d".
  for (const SourceLine& line : *lines) out += (out.empty() ? "" : "|") + line.text;
  return out;
}

// Each case starts from its own Defines map, so a #define or #undef in one source cannot leak into
// the next.
TEST(Preprocessor, ConditionsMacrosAndPasting) {
  struct Case {
    std::string source;
    Defines defines;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"a\n#ifdef X\nb\n#else\nc\n#endif\nd", {}, "a|c|d"},
      {"#ifdef X\nb\n#else\nc\n#endif", {{"X", "1"}}, "b"},
      {"#ifndef X\nb\n#endif", {{"X", "0"}}, ""},
      // Expressions: undefined names are 0, defined() works with and without parentheses.
      {"#if X > 16 && defined(Y)\nyes\n#else\nno\n#endif", {{"X", "32"}, {"Y", ""}}, "yes"},
      {"#if X % 16 != 0 || !defined Y\nbad\n#endif", {{"X", "32"}, {"Y", "1"}}, ""},
      {"#if UNKNOWN\na\n#elif 0x10 == 16\nb\n#else\nc\n#endif", {}, "b"},
      {"#if (1 ? 2 : 0) * 3 - 6\na\n#elif 1\nb\n#elif 1\nc\n#endif", {}, "b"},
      // A skipped outer block skips nested branches, including their #else.
      {"#if 0\n#if 1\na\n#else\nb\n#endif\n#error no\n#endif\nc", {}, "c"},
      // Macros expand recursively but not into themselves; ## joins tokens; comments go.
      {"#define B A + 1\n.word B // note\n.x __run_ ## V",
       {{"A", "B"}, {"V", "Vertex_k1"}},
       ".word B + 1|.x __run_Vertex_k1"},
      {"#undef A\nA", {{"A", "1"}}, "A"},
      // Errors with their lines.
      {"ok\n#error needs GEMM_SMALL_ROWS", {}, "error 2: #error needs GEMM_SMALL_ROWS"},
      {"#if 1\na", {}, "error 2: unterminated #if"},
      {"#endif", {}, "error 1: #endif without #if"},
      {"#if 1\n#else\n#else\n#endif", {}, "error 3: #else after #else"},
      {"#include \"x.h\"", {}, "error 1: #include is not supported: device sources are self-contained"},
      {"#if 1 / 0\n#endif", {}, "error 1: division by zero in expression"},
      {"#if X > 1\n#endif", {{"X", "0.125"}}, "error 1: invalid integer '0.125' in expression"},
      {"#if (1\n#endif", {}, "error 1: missing ')' in expression"},
      {"#pragma once", {}, "error 1: unknown directive #pragma"},
      // Macros that double at every level fail instead of exhausting memory.
      {"#define A0 x x\n#define A1 A0 A0\n#define A2 A1 A1\n#define A3 A2 A2\n#define A4 A3 A3\n#define A5 A4 A4\n"
       "#define A6 A5 A5\n#define A7 A6 A6\n#define A8 A7 A7\n#define A9 A8 A8\n#define B0 A9 A9\n#define B1 B0 B0\n"
       "#define B2 B1 B1\n#define B3 B2 B2\n#define B4 B3 B3\n#define B5 B4 B4\n#define B6 B5 B5\n#define B7 B6 B6\n"
       "#define B8 B7 B7\n#define B9 B8 B8\n#define C0 B9 B9\n#define C1 C0 C0\n#define C2 C1 C1\n#define C3 C2 C2\n"
       "#define C4 C3 C3\n#define C5 C4 C4\n#define C6 C5 C5\n#define C7 C6 C6\n#define C8 C7 C7\n#define C9 C8 C8\nC9",
       {},
       "error 31: macro expansion exceeds 1 MiB"},
  };
  // Streaming the source names the failing case, since the table shares one assertion.
  for (const Case& c : cases) EXPECT_EQ(preprocessed(c.source, c.defines), c.expected) << c.source;
}

TEST(Preprocessor, DefineOptions) {
  using Define = std::pair<std::string, std::string>;
  // A bare name gets the value "1", but "NAME=" keeps an empty value rather than falling back to
  // "1".
  EXPECT_EQ(parse_define("GEMM_SINGLE_ROWS").value(), Define("GEMM_SINGLE_ROWS", "1"));
  EXPECT_EQ(parse_define("WORKER_ARGUMENTS=").value().second, "");
  // The value is kept as written, so commas and $ register names survive for use in directives.
  EXPECT_EQ(parse_define("A=$m3,$m2").value().second, "$m3,$m2");
  // A name that starts with a digit, or an empty name, is rejected.
  EXPECT_FALSE(parse_define("1A=2"));
  EXPECT_FALSE(parse_define("=2"));
}

// EXPECT rather than ASSERT lets a failure return an empty vector, which then makes the caller's
// parse fail its own ASSERT.
std::vector<std::uint8_t> assembled(const std::string& source) {
  auto lines = preprocess(source, {});
  EXPECT_TRUE(lines);
  auto object = assemble(*lines);
  EXPECT_TRUE(object) << (object ? "" : object.error().message);
  return object ? *object : std::vector<std::uint8_t>{};
}

// memcpy reads the word at any offset without an alignment requirement; the bytes are taken in
// host byte order.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

TEST(Assembler, RoutineBodiesFollowTheDeviceContract) {
  // One routine whose name needs padding and one whose name fills a word exactly, so both name
  // layouts are checked.
  std::vector<std::uint8_t> const object = assembled(
      ".routine zelvor_static_complete, 9\n"
      ".word zelvor_static_completed\n"
      ".label zelvor_static_completed\n"
      ".word 0\n"
      ".routine abcd, 7\n"
      ".word 0x12345678\n"
      ".word other_symbol\n");
  auto file = txu_elf::ObjectFile::parse(object);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header().machine, 0xF8);
  EXPECT_EQ(file->header().type, txu_elf::elf::et_rel);

  // Section 1: trap word with the name length 22, the name padded to 24 bytes, the return through
  // r9, the address word and the labelled zero word.
  ASSERT_EQ(file->section_name(1).value(), ".text.zelvor_static_complete");
  EXPECT_EQ(file->section(1).header.flags, txu_elf::elf::shf_alloc | txu_elf::elf::shf_execinstr);
  auto const first = file->section_data(1).value();
  // 22 name bytes round up to 24, so 4 + 24 + 4 + 4 + 4 = 40 bytes: the name at 4-25, padding at
  // 26-27, return word at 28, address word at 32 and the zero word at 36.
  ASSERT_EQ(first.bytes().size(), 4u + 24 + 4 + 4 + 4);
  EXPECT_EQ(word_at(first.bytes(), 0), 0x0E000016u);
  EXPECT_EQ(std::string(first.bytes().begin() + 4, first.bytes().begin() + 26), "zelvor_static_complete");
  EXPECT_EQ(first.bytes()[26], 0);
  EXPECT_EQ(first.bytes()[27], 0);
  EXPECT_EQ(word_at(first.bytes(), 28), 0x43900000u);
  EXPECT_EQ(word_at(first.bytes(), 36), 0u);

  // A name of exactly four bytes takes one word and no padding.
  ASSERT_EQ(file->section_name(2).value(), ".text.abcd");
  auto const second = file->section_data(2).value();
  // "abcd" fills bytes 4-7 exactly, so the return word moves up to 8, the literal to 12 and the
  // other_symbol word to 16.
  EXPECT_EQ(word_at(second.bytes(), 0), 0x0E000004u);
  EXPECT_EQ(word_at(second.bytes(), 8), 0x43700000u);
  EXPECT_EQ(word_at(second.bytes(), 12), 0x12345678u);

  // Both data words naming symbols are RELA type 4 relocations with addend 0.
  std::vector<std::pair<std::uint32_t, std::string>> relocations;
  for (std::uint32_t section : {1u, 2u}) {
    for (const txu_elf::RelocationTable& table : file->relocations(section)) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        txu_elf::Relocation const r = table[i];
        EXPECT_EQ(r.type, 4u);
        EXPECT_EQ(r.addend, 0);
        auto const symbol = file->symbol(r.symbol).value();
        // Keying by section * 1000 + offset packs both into one number: 1032 is section 1 offset
        // 32, and 2016 is section 2 offset 16.
        relocations.emplace_back(section * 1000 + r.offset, std::string(file->symbol_name(symbol).value()));
      }
    }
  }
  // ElementsAre also checks order, which follows from walking section 1 before section 2.
  EXPECT_THAT(relocations, ElementsAre(std::pair<std::uint32_t, std::string>(1032, "zelvor_static_completed"),
                                       std::pair<std::uint32_t, std::string>(2016, "other_symbol")));

  // Every named symbol is global; the label marks the zero word.
  for (std::uint32_t i = 1; i < file->symbol_count(); ++i) {
    auto const symbol = file->symbol(i).value();
    EXPECT_EQ(symbol.binding(), txu_elf::elf::stb_global) << file->symbol_name(symbol).value();
    if (file->symbol_name(symbol).value() == "zelvor_static_completed") {
      // 36 is the zero word's offset from the layout above, so the label binds to the word after
      // it.
      EXPECT_EQ(symbol.value, 36u);
    }
  }
  auto const summary = txu_elf::inspect_object(object).value();
  // Routine names and labels are defined, a name only referenced stays undefined, and type 4 is
  // the only relocation type present.
  EXPECT_THAT(summary.defined_symbols, ElementsAre("abcd", "zelvor_static_complete", "zelvor_static_completed"));
  EXPECT_THAT(summary.undefined_symbols, ElementsAre("other_symbol"));
  EXPECT_THAT(summary.relocation_types, ElementsAre(4u));
}

TEST(Assembler, Errors) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {".word 1", "1: .word outside a routine"},
      {".routine a, 8", "1: link register '8' is not 7, 9 or 10"},
      {".routine a", "1: .routine takes a name and a link register"},
      {".routine a, 10\n.routine a, 10", "2: symbol 'a' is defined twice"},
      {".routine a, 10\n.label a", "2: symbol 'a' is defined twice"},
      {".routine 9a, 10", "1: invalid symbol name '9a'"},
      {".routine a, 10\n.word $x", "2: '$x' is neither a number nor a symbol"},
      {".routine a, 10\n.bogus", "2: unknown directive '.bogus'"},
      {"mov r1, r2", "1: expected a directive, found 'mov r1, r2'"},
      {".frame 16, $m3,$m2,$m4,$m5,$m6", "1: a frame of 16 bytes does not fit 5 argument registers (32 bytes needed)"},
      {".frame 16, $m3,$m3", "1: register $m3 is listed twice"},
      {".frame 16, $m16", "1: '$m16' is not an argument register"},
  };
  // The preprocessor must accept each source, so every failure here comes from assemble, reported
  // as "line: message".
  for (const Case& c : cases) {
    auto lines = preprocess(c.source, {});
    ASSERT_TRUE(lines);
    auto object = assemble(*lines);
    ASSERT_FALSE(object) << c.source;
    EXPECT_EQ(std::to_string(object.error().line) + ": " + object.error().message, c.message);
  }
  // Frames that fit pass, including the empty register list.
  for (std::string frame : {".frame 0,", ".frame 16, $m3,$m4,$m2", ".frame 32, $m3,$m2,$m4,$m5,$m6,$m7,$m8"}) {
    auto lines = preprocess(frame, {});
    EXPECT_TRUE(assemble(*lines)) << frame;
  }
}

TEST(ProgramFile, RoundTripAndDamage) {
  // The written file is 8 + 4 + 5 + 4 + 3 = 24 bytes.
  std::vector<std::uint8_t> const bytes = write_program_file({.target = "txu21", .object = {1, 2, 3}});
  auto const read = read_program_file(bytes).value();
  EXPECT_EQ(read.target, "txu21");
  EXPECT_THAT(read.object, ElementsAre(1, 2, 3));
  // Dropping the last byte leaves the object block one byte short of its recorded length.
  EXPECT_FALSE(read_program_file(std::span(bytes).first(bytes.size() - 1)));
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(read_program_file(longer));
  // Four bytes are fewer than the eight-byte magic, so the file is rejected before any block is
  // read.
  EXPECT_FALSE(read_program_file(std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'}));
}

class SdkTools : public ::testing::Test {
 protected:
  // Both helpers run executables from the SDK's bin directory and capture their streams into this
  // test's scratch directory.
  testing::ProcessResult quarnc(std::vector<std::string> arguments) {
    return testing::run_process(testing::sdk_root() / "bin" / "quarnc", arguments, scratch.path());
  }
  testing::ProcessResult objdump(std::vector<std::string> arguments) {
    return testing::run_process(testing::sdk_root() / "bin" / "quarn-objdump", arguments, scratch.path());
  }
  std::string path(const char* name) const { return (scratch.path() / name).string(); }

  ScratchDirectory scratch;
};

TEST_F(SdkTools, CompileExtractAndDescribe) {
  // The #error guard makes the compile depend on the -D option actually reaching the preprocessor.
  testing::write_text(path("k.S"),
                      "#ifndef SYMBOL\n#error SYMBOL is not defined\n#endif\n.routine SYMBOL, 10\n.word target\n");
  auto const compiled =
      quarnc({"--target", "txu21", "-O2", "-DSYMBOL=zelvor_kernel_x", path("k.S"), "-o", path("k.gp")});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.standard_error;
  // A successful compile prints nothing.
  EXPECT_EQ(compiled.standard_output, "");

  auto const extracted = objdump({"extract", "txu21", path("k.gp")});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.standard_error;
  // extract writes the raw object bytes to standard output, and they are read back in binary, so
  // they can be parsed directly.
  std::vector<std::uint8_t> const object(extracted.standard_output.begin(), extracted.standard_output.end());
  auto const summary = txu_elf::inspect_object(object).value();
  EXPECT_THAT(summary.defined_symbols, ElementsAre("zelvor_kernel_x"));
  EXPECT_THAT(summary.undefined_symbols, ElementsAre("target"));
  EXPECT_THAT(summary.section_names, ::testing::Contains(".text.zelvor_kernel_x"));

  auto const described = objdump({"metadata", "txu21", path("k.gp")});
  ASSERT_EQ(described.exit_code, 0) << described.standard_error;
  auto const json = nlohmann::json::parse(described.standard_output);
  EXPECT_EQ(json["target"], "txu21");
  EXPECT_EQ(json["machine"], "Tessel");
  // The reported size must equal the bytes that extract returned.
  EXPECT_EQ(json["object_bytes"], object.size());
  EXPECT_EQ(json["defined_symbols"], nlohmann::json::array({"zelvor_kernel_x"}));

  // The object tool refuses another target and a file that is no program file.
  auto const wrong_target = objdump({"extract", "txu20", path("k.gp")});
  EXPECT_NE(wrong_target.exit_code, 0);
  EXPECT_EQ(wrong_target.standard_output, "");
  EXPECT_THAT(wrong_target.standard_error, HasSubstr("was compiled for txu21, not txu20"));
  auto const not_program = objdump({"metadata", "txu21", path("k.S")});
  EXPECT_NE(not_program.exit_code, 0);
  EXPECT_EQ(not_program.standard_output, "");
  EXPECT_THAT(not_program.standard_error, HasSubstr("not a program file"));
}

TEST_F(SdkTools, FaultySourcesAndCommandLines) {
  testing::write_text(path("bad.S"), ".routine ok, 10\n\n.routine broken 10\n");
  testing::write_text(path("needs.S"), "#ifndef SYMBOL\n#error SYMBOL is not defined\n#endif\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {{"--target", "txu21", path("bad.S"), "-o", path("out.gp")},
       path("bad.S") + ":3: .routine takes a name and a link register"},
      {{"--target", "txu21", path("needs.S"), "-o", path("out.gp")},
       path("needs.S") + ":2: #error SYMBOL is not defined"},
      {{"--target", "txu21", path("missing.S"), "-o", path("out.gp")}, "cannot read " + path("missing.S")},
      {{"--target", "txu21", scratch.path().string(), "-o", path("out.gp")},
       "cannot read " + scratch.path().string() + ": Is a directory"},
      {{"--target", "txu21", path("needs.S"), "-DSYMBOL=x", "-o", path("missing/out.gp")},
       "cannot write " + path("missing/out.gp")},
      {{"--target", "txu9", path("bad.S"), "-o", path("out.gp")}, "unsupported target 'txu9'"},
      {{path("bad.S"), "-o", path("out.gp")}, "missing --target"},
      {{"--target", "txu21", path("bad.S")}, "missing -o output file"},
      {{"--target", "txu21", "-x", path("bad.S"), "-o", path("out.gp")}, "unknown option '-x'"},
      {{"--target", "txu21", "-D1X", path("bad.S"), "-o", path("out.gp")}, "invalid macro name '1X'"},
  };
  for (const Case& c : cases) {
    auto const result = quarnc(c.arguments);
    EXPECT_NE(result.exit_code, 0) << c.reason;
    EXPECT_EQ(result.standard_output, "") << c.reason;
    EXPECT_THAT(result.standard_error, HasSubstr(c.reason));
    // This is checked after every case, so a case that left out.gp behind also fails the cases
    // after it.
    EXPECT_FALSE(std::filesystem::exists(path("out.gp"))) << c.reason;
  }
}

TEST(Bootloader, OneSmallSegmentAtTheImageBase) {
  // The image shipped in the SDK must match bootloader_image() byte for byte.
  auto const bytes = read_file(testing::sdk_root() / "bin" / "txu" / "tile_bootloader_cc_txu21.elf").value();
  EXPECT_EQ(bytes, bootloader_image().value());
  auto const file = txu_elf::ObjectFile::parse(bytes).value();
  EXPECT_EQ(file.header().machine, 0xF8);
  std::vector<txu_elf::ProgramHeader> loads;
  for (const txu_elf::ProgramHeader& header : file.program_headers()) {
    if (header.type == txu_elf::elf::pt_load) loads.push_back(header);
  }
  // Exactly one loadable segment, at the expected address, with no more than 4096 bytes in the
  // file.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].virtual_address, 0x4C000u);
  EXPECT_GT(loads[0].memory_size, 0u);
  EXPECT_LE(loads[0].file_size, 4096u);
  EXPECT_EQ(word_at(file.segment_data(loads[0]), 0), 0x0E000000u + 21);
}

}  // namespace
}  // namespace quarn_sdk
