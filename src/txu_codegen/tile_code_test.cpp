// Instruction encodings of TileCode, symbol lookup and the emitter error's messages.
#include "txu_codegen/tile_code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace txu_codegen {
namespace {

using ::testing::ElementsAre;

// The prefix every operand-encoding failure carries, since it is reported as an exchange schedule
// error.
constexpr const char* operand_prefix = "exchange encoding failed: exchange schedule is not encodable: ";

TEST(TileCode, SetziLoadsShortAndLongConstants) {
  TileCode code;
  // Values up to 0xFFFFF take one word; 0x100000 and 0xDEADBEEF each take three.
  ASSERT_TRUE(code.setzi(15, 0xFFFFF));
  ASSERT_TRUE(code.setzi(2, 0x100000));
  ASSERT_TRUE(code.setzi(8, 0xDEADBEEF));
  EXPECT_THAT(code.words,
              ElementsAre(0x19FFFFFFu, 0x19200100u, 0x4222A00Cu, 0x22220000u, 0x198DEADBu, 0x4288A00Cu, 0x22880EEFu));
}

TEST(TileCode, SetziOfRegister16FailsAndAppendsNothing) {
  TileCode code;
  code.push(7);
  auto const result = code.setzi(16, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), std::string(operand_prefix) + "setzi operand");
  // The failed setzi leaves the earlier word 7 as the only one.
  EXPECT_THAT(code.words, ElementsAre(7u));
}

TEST(TileCode, JumpLoadsTheFullTargetIntoRegister0) {
  TileCode code;
  code.jump(0x4C010);
  // An all-ones target takes four words where 0x4C010 takes two.
  code.jump(0xFFFFFFFF);
  EXPECT_THAT(code.words, ElementsAre(0x1904C010u, 0x43000000u, 0x190FFFFFu, 0x4200A00Cu, 0x22000FFFu, 0x43000000u));
}

TEST(TileCode, CallEncodesOnlyAlignedTargetsBelow2MiB) {
  TileCode code;
  // 0x1FFFFC is the largest encodable target; 0x200000 is out of range and 0x4D012 is unaligned.
  ASSERT_TRUE(code.call(10, 0x1FFFFC));
  ASSERT_TRUE(code.call(7, 0x4D010));
  EXPECT_THAT(code.words, ElementsAre(0x18A7FFFFu, 0x18713404u));
  for (std::uint32_t const target : {0x200000u, 0x4D012u}) {
    auto const result = code.call(10, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string(operand_prefix) + "call operand");
  }
  // Failed calls append nothing, leaving the two good words.
  EXPECT_EQ(code.size(), 2u);
}

TEST(TileCode, AddressChecksIndexAndOverflow) {
  struct Case {
    std::uint64_t index;
    std::uint32_t code_address;
    std::uint32_t address;  // 0 when it fails
    const char* failure;
  };
  // The address is code_address + 4 * index: index 3 at 0x60000 gives 0x6000C; one word past
  // 0xFFFFFFFC overflows, 0x40000000 words would be 2^32 bytes, and an index of 2^32 does not fit
  // in u32.
  for (const Case& c : {
           Case{0, 0xFFFFFFFC, 0xFFFFFFFC, nullptr},
           Case{3, 0x60000, 0x6000C, nullptr},
           Case{0x3FFFFFFF, 0, 0xFFFFFFFC, nullptr},
           Case{1, 0xFFFFFFFC, 0, "invalid tile program: generated code address overflow"},
           Case{0x40000000, 0, 0, "invalid tile program: generated code size overflow"},
           Case{0x100000000, 0, 0, "invalid tile program: generated code exceeds u32"},
       }) {
    auto const result = TileCode::address(c.index, c.code_address);
    if (c.failure == nullptr) {
      ASSERT_TRUE(result) << c.index;
      EXPECT_EQ(*result, c.address);
    } else {
      ASSERT_FALSE(result) << c.index;
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST(TileCode, BytesAreLittleEndian) {
  TileCode code;
  code.push(0x11223344);
  EXPECT_THAT(code.bytes(), ElementsAre(0x44, 0x33, 0x22, 0x11));
}

TEST(TileCode, SymbolLookup) {
  SymbolMap const symbols{{"zelvor_static_complete", 0x4D000}};
  EXPECT_EQ(symbol(symbols, "zelvor_static_complete"), 0x4D000u);
  auto const missing = symbol(symbols, "zelvor_static_host_run");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid tile program: missing runtime symbol zelvor_static_host_run");
  // A missing symbol carries no underlying cause.
  EXPECT_FALSE(missing.error().source());
}

TEST(TileCode, OperandErrorKeepsTheExchangeErrorAsCause) {
  CodegenError const error = CodegenError::Exchange{txu_exchange::ExchangeError::Schedule{"ld32 operand"}};
  auto const source = error.source();
  ASSERT_TRUE(source);
  // The operand error keeps the exchange error's own message as its cause.
  EXPECT_EQ(source->message(), "exchange schedule is not encodable: ld32 operand");
}

}  // namespace
}  // namespace txu_codegen
