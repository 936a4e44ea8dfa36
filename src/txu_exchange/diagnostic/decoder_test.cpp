/*
 * Checks diagnose_plan_program and the two listings against hand-built word programs. A table
 * decodes each word form alone as a one-word program, so its debug string, horizon and end cycle
 * expose exactly one decode and one duration. Later tests run short sequences to check cycle
 * chaining, the two-word SENDPICP, base addresses and the focused window of render_around_address.
 * The failure test reads the rule text from the Schedule error for truncation and both counter
 * overflows, including which check runs first.
 */
#include "txu_exchange/diagnostic/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "zelvor/debug_format.hpp"

namespace txu_exchange::diagnostic {
namespace {

// EXPECT_TRUE records a failure but lets the test go on; value_or then hands back an empty
// diagnostic so the following size checks fail instead of touching an error value.
PlanProgramDiagnostic decode(const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> base = {}) {
  auto result = diagnose_plan_program(words, base);
  EXPECT_TRUE(result) << zelvor::debug_string(result.error());
  return result.value_or(PlanProgramDiagnostic{});
}

struct WordCase {
  std::uint32_t word;
  std::string operation;  // debug form
  std::uint32_t cycles;
};

// Each word is decoded as a one-word program, so horizon and end_cycle both equal that word's
// duration, and words decoded as Unknown, Sync or Return take 0 cycles.
TEST(Decoder, DecodesEveryWordForm) {
  std::vector<WordCase> const cases = {
      {0x43A00000, "Return", 0},
      {0x40A00000, "Delay", 1},
      {0x40A7FFFF, "Delay", 524288},
      {0x40A80000, "Unknown(1084751872)", 0},  // bit 19 set: no longer a Delay
      {0x64000000, "IncomingControl(IncomingControl { stream: Xpic, value: 0 })", 1},
      {0x67FFFFFF, "IncomingControl(IncomingControl { stream: Xpic, value: 16383 })", 4096},
      {0x60000000, "IncomingControl(IncomingControl { stream: Pic, value: 0 })", 1},
      {0x63FFFFFF, "IncomingControl(IncomingControl { stream: Pic, value: 524287 })", 128},
      {0x70100000,
       "Send { encoding: Pic, words: 1, raw_operand: 0, send_control: None, controls: [IncomingControl { stream: Xpic, "
       "value: 0 }] }",
       1},
      {0x701C0000,
       "Send { encoding: Pic, words: 1, raw_operand: 0, send_control: None, controls: [IncomingControl { stream: Pic, "
       "value: 262144 }] }",
       1},
      // XPIC through a send: bits 13-17 are ignored, bit 18 is the value's top bit.
      {0x7077FFFF,
       "Send { encoding: Pic, words: 4, raw_operand: 262143, send_control: None, controls: [IncomingControl { stream: "
       "Xpic, value: 16383 }] }",
       4},
      {0x7FFFFFFF, "Send { encoding: Explicit, words: 64, raw_operand: 262143, send_control: Some(7), controls: [] }",
       64},
      {0x78000000, "Send { encoding: Explicit, words: 1, raw_operand: 0, send_control: Some(0), controls: [] }", 1},
      {0x77EFC000, "Send { encoding: Offset, words: 4096, raw_operand: 0, send_control: Some(0), controls: [] }", 4096},
      {0x70003FFB, "Send { encoding: Offset, words: 1, raw_operand: 2047, send_control: Some(3), controls: [] }", 1},
      {0x80000000, "Unknown(2147483648)", 0},
      {0xEFFFFFFF, "Unknown(4026531839)", 0},
      {0x41800003, "Sync(3)", 0},
      {0x418000FF, "Sync(255)", 0},
      {0x41800100, "Unknown(1098907904)", 0},
      {0x00000000, "Unknown(0)", 0},
  };
  for (const WordCase& c : cases) {
    PlanProgramDiagnostic const d = decode({c.word});
    ASSERT_EQ(d.instructions.size(), 1u);
    // The word is streamed in hex so a failing row can be found in the table.
    EXPECT_EQ(zelvor::debug_string(d.instructions[0].operation), c.operation) << std::hex << c.word;
    EXPECT_EQ(d.horizon, c.cycles) << std::hex << c.word;
    EXPECT_EQ(d.instructions[0].end_cycle, c.cycles);
  }
}

// render_around_address on an empty list returns before any index is computed.
TEST(Decoder, EmptyProgram) {
  PlanProgramDiagnostic const d = decode({});
  EXPECT_TRUE(d.instructions.empty());
  EXPECT_EQ(d.horizon, 0u);
  EXPECT_EQ(d.word_count, 0u);
  EXPECT_EQ(d.render(), "");
  EXPECT_EQ(d.render_around_address(0x4C000, 3), "");
}

// Return does not stop decoding: the words after it still get rows, all starting and ending at the
// Return's cycle 5.
TEST(Decoder, TimesARowAndKeepsGoingAfterReturn) {
  PlanProgramDiagnostic const d = decode({0x41800003, 0x40A00004, 0x43A00000, 0, 0});
  EXPECT_EQ(d.horizon, 5u);
  EXPECT_EQ(d.word_count, 5u);
  EXPECT_EQ(d.render(),
            "word+0 cycles=0..0 Sync(3)\n"
            "word+1 cycles=0..5 Delay\n"
            "word+2 cycles=5..5 Return\n"
            "word+3 cycles=5..5 Unknown(0)\n"
            "word+4 cycles=5..5 Unknown(0)\n");
}

// Five words yield four instructions because the SENDPICP at indices 2 and 3 is one row; the
// Return keeps word_index 4, and horizon 121 is the XPIC control's 113 cycles plus the send's 8.
TEST(Decoder, SendPicPairTakesTwoWords) {
  // SENDPICP of 8 words from address field 0x100, send control 1, PIC bit 18 set (a format marker).
  std::vector<std::uint32_t> const words = {0x41800003, 0x641C0000, 0xF8E00801, 0x19012345, 0x43A00000};
  PlanProgramDiagnostic const d = decode(words, 0x4C010);
  ASSERT_EQ(d.instructions.size(), 4u);
  EXPECT_EQ(d.instructions[3].word_index, 4u);
  EXPECT_EQ(d.horizon, 121u);
  std::string const lines =
      "0x4c010 cycles=0..0 Sync(3)\n"
      "0x4c014 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
      "0x4c018 cycles=113..121 Send { encoding: PicPair, words: 8, raw_operand: 256, send_control: Some(1), "
      "controls: [IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 336709 }] }\n"
      "0x4c020 cycles=121..121 Return\n";
  EXPECT_EQ(d.render(), lines);

  // The SENDPICP's second word belongs to it.
  EXPECT_EQ(d.render_around_address(0x4C01C, 1),
            "  0x4c014 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
            "> 0x4c018 cycles=113..121 Send { encoding: PicPair, words: 8, raw_operand: 256, send_control: Some(1), "
            "controls: [IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 336709 "
            "}] }\n"
            "  0x4c020 cycles=121..121 Return\n");
  // Below every instruction: the first one; above every one: the last one.
  EXPECT_EQ(d.render_around_address(0x4C000, 0), "> 0x4c010 cycles=0..0 Sync(3)\n");
  // 0x4C100 lies above every address, so the focus clamps to the Return and radius 1 adds only the
  // row before it.
  EXPECT_EQ(d.render_around_address(0x4C100, 1),
            "  0x4c018 cycles=113..121 Send { encoding: PicPair, words: 8, raw_operand: 256, send_control: Some(1), "
            "controls: [IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 336709 "
            "}] }\n"
            "> 0x4c020 cycles=121..121 Return\n");
  // A large radius stops at both ends.
  std::string marked;
  // Rebuilds the expected listing with the focus mark on row 0 and blanks elsewhere; focus 0 with
  // radius 100 clamps the window to rows 0 through 3.
  std::size_t begin = 0;
  for (int line = 0; line < 4; ++line) {
    std::size_t const stop = lines.find('\n', begin) + 1;
    marked += (line == 0 ? "> " : "  ") + lines.substr(begin, stop - begin);
    begin = stop;
  }
  EXPECT_EQ(d.render_around_address(0x4C010, 100), marked);
}

TEST(Decoder, AddressesFromBase) {
  PlanProgramDiagnostic const d = decode({0x40A00000, 0x40A00000, 0x43A00000}, 0x4C000);
  // Each address is base + 4 * index, so the third word sits at 0x4C000 + 8.
  EXPECT_EQ(d.instructions[2].address, 0x4C008u);
  EXPECT_EQ(d.render(),
            "0x4c000 cycles=0..1 Delay\n"
            "0x4c004 cycles=1..2 Delay\n"
            "0x4c008 cycles=2..2 Return\n");
  // Short addresses are padded to five digits.
  EXPECT_EQ(decode({0x43A00000}, 0x10).render(), "0x00010 cycles=0..0 Return\n");
}

TEST(Decoder, Failures) {
  // Reduces a result to "ok" or the rule text of its error, which every failure here is expected
  // to carry as a Schedule.
  auto const rule_of = [](const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> base) {
    auto const result = diagnose_plan_program(words, base);
    return result ? std::string("ok") : std::string(std::get<ExchangeError::Schedule>(result.error().variant).rule);
  };
  // A SENDPICP first word in last place has no payload to read.
  EXPECT_EQ(rule_of({0x43A00000, 0xF0000000}, {}), "truncated SENDPICP payload");
  // With any following word, even 0, the pair decodes.
  EXPECT_EQ(rule_of({0xF0000000, 0}, {}), "ok");
  // The second word's address would be 0xFFFFFFFC + 4 = 2^32, which does not fit in 32 bits; a
  // single word at 0xFFFFFFFC still fits.
  EXPECT_EQ(rule_of({0x43A00000, 0x43A00000}, 0xFFFFFFFC), "diagnostic row address overflow");
  EXPECT_EQ(rule_of({0x43A00000}, 0xFFFFFFFC), "ok");
  // 8192 Delays of 2^19 cycles reach 2^32.
  std::vector<std::uint32_t> delays(8191, 0x40A7FFFF);
  // 8191 of them end at 2^32 - 2^19, which still fits in the 32-bit cycle counter.
  EXPECT_EQ(rule_of(delays, {}), "ok");
  delays.push_back(0x40A7FFFF);
  EXPECT_EQ(rule_of(delays, {}), "diagnostic event horizon overflow");
  // Truncation is checked before the counters.
  EXPECT_EQ(rule_of({0xF0000000}, 0xFFFFFFFC), "truncated SENDPICP payload");
}

}  // namespace
}  // namespace txu_exchange::diagnostic
