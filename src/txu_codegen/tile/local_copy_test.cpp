// Tile-program lowering of local copies and repeat pointers, and its error texts.
#include "txu_codegen/tile/local_copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"
#include "txu_codegen/tile/repeat_pointers.hpp"

namespace txu_codegen::tile {
namespace {

using low::copy::CopyPattern;
using low::graph::BlockValueId;
using ::testing::ElementsAre;

// Three blocks of one value on tile 3. The source is at 0x60000 and the destination at 0x70000.
// The tests expect copies from `unplaced` to fail.
struct CopyFixture {
  low::testing::PlacedGraph placed;
  BlockValueId source;
  BlockValueId destination;
  BlockValueId unplaced;
  CopyFixture() {
    auto const value = placed.add_value(1, {1024});
    source = placed.add_block(value, 3, {{0, 0, 1024, 1024}}, 0x60000);
    destination = placed.add_block(value, 3, {{0, 0, 1024, 1024}}, 0x70000);
    unplaced = placed.add_block(value, 3, {{0, 0, 1024, 1024}}, 0);
  }
  // Source offset 8 and destination offset 16 give the expected addresses 0x60008 and 0x70010 in
  // every case.
  low::graph::LocalCopy copy(std::uint32_t bytes, CopyPattern pattern = CopyPattern::Contiguous{}) const {
    return {source, 8, destination, 16, bytes, pattern};
  }
};

TEST(TileLowering, LocalCopiesChooseTheirRoutine) {
  CopyFixture const fixture;
  struct Case {
    std::uint32_t bytes;
    CopyPattern pattern;
    const char* symbol;
    std::vector<std::uint32_t> arguments;
  };
  // Each case reaches one branch: 48 is one chunk with no leftover words, 56 is one chunk plus one
  // word, 40 is below 48 and so gives ten u32 words, 6 gives three u16 half-words, and 4 strided
  // rows of 16 bytes give 2 words per row.
  for (const Case& c : {
           Case{48, CopyPattern::Contiguous{}, "zelvor_copy_u64", {1, 0}},
           Case{56, CopyPattern::Contiguous{}, "zelvor_copy_u64", {1, 1}},
           Case{40, CopyPattern::Contiguous{}, "zelvor_static_copy_u32", {10}},
           Case{6, CopyPattern::Contiguous{}, "zelvor_static_copy_u16", {3}},
           Case{64, CopyPattern::Strided{4, 16, 32, 64}, "zelvor_copy_strided_u64", {2, 4, 32, 64}},
       }) {
    auto const step =
        lower_local_copy(fixture.placed.graph, fixture.placed.addresses, fixture.copy(c.bytes, c.pattern));
    ASSERT_TRUE(step) << c.bytes << ": " << step.error().message();
    EXPECT_EQ(step->symbol, c.symbol);
    EXPECT_EQ(step->arguments, c.arguments);
    EXPECT_EQ(step->output, TileAddress::fixed(0x70010));
    EXPECT_THAT(step->inputs, ElementsAre(TileAddress::fixed(0x60008)));
  }
}

TEST(TileLowering, InvalidLocalCopies) {
  CopyFixture const fixture;
  // Each entry breaks one rule: zero bytes, an odd count, a single strided row, a 12-byte row that
  // is not a multiple of 8, 4 * 8 = 32 not matching 64, and a source with no placed address.
  std::vector<low::graph::LocalCopy> const copies = {
      fixture.copy(0),
      fixture.copy(7),
      fixture.copy(16, CopyPattern::Strided{1, 16, 16, 16}),
      fixture.copy(48, CopyPattern::Strided{4, 12, 16, 16}),
      fixture.copy(64, CopyPattern::Strided{4, 8, 16, 16}),
      {fixture.unplaced, 0, fixture.destination, 0, 8, CopyPattern::Contiguous{}},
  };
  for (const auto& copy : copies) {
    auto const step = lower_local_copy(fixture.placed.graph, fixture.placed.addresses, copy);
    ASSERT_FALSE(step) << copy.bytes;
    EXPECT_TRUE(std::holds_alternative<TileLoweringError::InvalidLocalCopy>(step.error().variant));
  }
  // The message names the tile, both shards with their offsets, and the byte count.
  auto const seven = lower_local_copy(fixture.placed.graph, fixture.placed.addresses, fixture.copy(7));
  EXPECT_EQ(seven.error().message(),
            "tile 3 local copy BlockValueId(0)+8 -> BlockValueId(1)+16 has invalid addresses or byte count 7");
}

// Three blocks 0x40 apart starting at 0x60000 form an evenly strided input, so each pointer
// records the first block's address and the stride.
TEST(TileLowering, RepeatPointersFollowTheStride) {
  low::testing::PlacedGraph placed;
  auto const value = placed.add_value(1, {16});
  auto const block = [&](std::uint32_t address) { return placed.add_block(value, 0, {{0, 0, 16, 16}}, address); };
  BlockValueId const argument = block(0);
  std::vector<BlockValueId> const even = {block(0x60000), block(0x60040), block(0x60080)};
  std::vector<BlockValueId> const gap = {block(0x61000), block(0x61050)};
  low::graph::RepeatIterated const good{even, argument, 0x40, 8};
  auto const pointers = repeat_pointers(std::vector{good, good}, placed.addresses);
  ASSERT_TRUE(pointers);
  EXPECT_THAT(pointers->pointers, ElementsAre(RepeatPointer{0x60000, 0x40}, RepeatPointer{0x60000, 0x40}));
  // With two iterated inputs naming the same argument, that argument ends up at slot 1.
  EXPECT_EQ(pointers->slots.at(argument), TileAddress::slot(1));

  auto const failure = [&](low::graph::RepeatIterated input) {
    auto const result = repeat_pointers(std::vector{input}, placed.addresses);
    return result ? std::string("ok") : result.error().message();
  };
  // The following inputs share one message: a gap of 0x50 against a stride of 0x40, no blocks, an
  // unplaced first block, and a stride of 0x42.
  std::string const invalid = "repeat iterated input has no placed first block";
  EXPECT_EQ(failure({gap, argument, 0x40, 8}), invalid);
  EXPECT_EQ(failure({{}, argument, 0x40, 8}), invalid);
  EXPECT_EQ(failure({{argument}, argument, 0x40, 8}), invalid);  // first block not placed
  EXPECT_EQ(failure({{even[0]}, argument, 0x42, 8}), invalid);
  // 0x60000 + 0xFFFFFFFC exceeds 32 bits, so it reports overflow rather than an invalid input.
  EXPECT_EQ(failure({{even[0], even[1]}, argument, 0xFFFFFFFC, 8}), "tile-program address arithmetic overflowed");
}

TEST(TileLowering, ErrorTexts) {
  // The texts print counts in decimal and memory bounds in lower-case hex.
  EXPECT_EQ(TileLoweringError(TileLoweringError::MissingExecutionTiles{.scheduled = 64, .execution = 32}).message(),
            "execution has 32 tiles, fewer than the 64 scheduled tiles");
  EXPECT_EQ(TileLoweringError(TileLoweringError::ExchangeCodeMemory{.start = 0x7F000, .end = 0x80008, .limit = 0x80000})
                .message(),
            "exchange rows occupy 0x7f000..0x80008, beyond executable tile SRAM at 0x80000");
  EXPECT_EQ(TileLoweringError(TileLoweringError::MissingExchangeRow{9}).message(),
            "exchange phase has no row for tile 9");
}

}  // namespace
}  // namespace txu_codegen::tile
