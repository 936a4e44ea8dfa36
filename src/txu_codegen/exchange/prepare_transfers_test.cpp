/*
 * Checks the exchange preparation steps through a small builder and placement. The fixture places
 * byte blocks at chosen addresses, and each `prepare` call builds the program afresh before
 * resolving one logical exchange. The tests cover error texts, the memory-element and word-range
 * helpers, and splitting at the word limit and at destination span breaks. They also cover merging
 * of continuing runs, the error each bad exchange is refused with, and how repeat iterations
 * multiply a transfer's source addresses.
 */
#include "txu_codegen/exchange/prepare_transfers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

using low::graph::BlockOrigin;
using low::graph::BlockValueId;
using low::graph::ShardView;
using mid::layout::ShardExtent;
using place::testing::LowProgramBuilder;

using Elements = std::vector<ExchangeMemoryElement>;

TEST(ExchangeLoweringError, Texts) {
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::DiagnosticTile{1500}).message(),
            "exchange diagnostic refers to missing tile 1500");
  EXPECT_EQ(
      ExchangeLoweringError(ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::DuplicateTile{}}).message(),
      "exchange endpoints must be distinct");
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::InvalidSnapshot{"no transfers"}).message(),
            "invalid exchange-schedule snapshot: no transfers");
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::Invariant{"x"}).message(),
            "exchange-schedule invariant failed: x");
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::Storage{storage::StorageError::Overflow{}}).message(),
            "tensor storage size overflowed");
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::UnplacedShard{}).message(),
            "exchange refers to an unplaced shard");
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::IncompatibleRepeatRows{}).message(),
            "structured-repeat exchange rows have incompatible shapes");
  EXPECT_EQ(zelvor::debug_string(ExchangeLoweringError::DiagnosticTile{7}), "DiagnosticTile(7)");
  // Pins Invariant's position among the error's alternatives, so reordering them shows up here.
  EXPECT_EQ(ExchangeLoweringError(ExchangeLoweringError::Invariant{}).variant.index(), 10u);
}

TEST(MemoryElements, AcrossTheClassBoundary) {
  // 0x80000 alone maps to {true, 0}, so a 0x8000-byte range from 0x7C000 straddles it and yields
  // one element on each side.
  EXPECT_EQ(memory_elements(0x7C000, 0x7C000 + 0x8000), (Elements{{false, 31}, {true, 0}}));
  EXPECT_EQ(memory_elements(0x80000, 0x80004), (Elements{{true, 0}}));
  // An empty range yields no elements at all.
  EXPECT_EQ(memory_elements(0x60000, 0x60000), Elements{});
  // The end saturates instead of wrapping: 0xFFFFFFF0 plus 8 words (32 bytes) would pass 2^32.
  EXPECT_EQ(word_range_end(0xFFFFFFF0u, 8), 0xFFFFFFFFu);
  // 0x40000000 words is exactly 2^32 bytes, which would wrap to 0 without the saturation.
  EXPECT_EQ(word_range_end(0, 0x40000000u), 0xFFFFFFFFu);
}

// A tile graph with byte blocks and a placement giving each block an address.
struct Fixture {
  LowProgramBuilder builder{4};
  place::Placement placement;

  BlockValueId block(std::uint16_t tile, std::vector<std::uint32_t> dims, std::uint32_t address,
                     BlockOrigin origin = BlockOrigin::scratch()) {
    BlockValueId const id = builder.shaped(tile, std::move(dims), mid::layout::Precision::f8f143(0),
                                           mid::layout::MemoryClass::Txu21Standard, origin);
    // Every block made here gets an address; a block made straight through the builder stays
    // unplaced.
    placement.addresses[id] = address;
    return id;
  }
  ShardView whole(BlockValueId id) { return LowProgramBuilder::view(builder.value(id)); }
  // Columns [begin, end) of every row of a two-dimensional block.
  ShardView columns(BlockValueId id, std::uint32_t begin, std::uint32_t end) {
    ShardView view = whole(id);
    // Keeps the axis, narrows the view to [begin, end) and sets the physical end to `end`.
    view.extents.back() = ShardExtent{view.extents.back().axis, begin, end, end};
    return view;
  }
  std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare(ShardView source,
                                                                             std::vector<ShardView> destinations) {
    // Built on each call, so blocks added after an earlier `prepare` are still seen.
    low::LowProgram const program = builder.build();
    low::graph::LogicalExchange exchange{std::move(source), std::move(destinations), false};
    return prepare_transfer(program.graph->values, placement, exchange);
  }
};

TEST(PrepareTransfer, SplitsAtTheWordLimitAndAtSpanBoundaries) {
  Fixture f;
  // One byte per element, so 20'000 bytes are 5000 words.
  BlockValueId const big = f.block(0, {20'000}, 0x60000);
  BlockValueId const big_out = f.block(1, {20'000}, 0x64000);
  auto const split = f.prepare(f.whole(big), {f.whole(big_out)});
  ASSERT_TRUE(split) << zelvor::debug_string(split.error());
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0].words, 4148u);
  // 5000 words split as 4148, the limit, plus 852; the second run starts 4 * 4148 = 16592 bytes
  // into both blocks.
  EXPECT_EQ((*split)[1].words, 852u);
  EXPECT_EQ((*split)[1].source_addresses, std::vector<std::uint32_t>{0x60000 + 4 * 4148});
  EXPECT_EQ((*split)[1].destinations, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 0x64000 + 4 * 4148}}));
  EXPECT_EQ((*split)[1].source_offset, 4 * 4148u);
  // 4148 + 852 would pass max_pending_words, so the two runs stay apart.
  EXPECT_EQ(coalesce_pending_transfers(*split).size(), 2u);

  // 128 source bytes into two 64-byte spans 256 bytes apart.
  BlockValueId const row = f.block(0, {128}, 0x61000);
  BlockValueId const grid = f.block(2, {2, 256}, 0x62000);
  // The destination takes columns [0, 64) of each 256-byte row, so the 128 source bytes land in
  // two 64-byte spans.
  auto const spans = f.prepare(f.whole(row), {f.columns(grid, 0, 64)});
  ASSERT_TRUE(spans) << zelvor::debug_string(spans.error());
  ASSERT_EQ(spans->size(), 2u);
  // 64 bytes are 16 words.
  EXPECT_EQ((*spans)[0].words, 16u);
  EXPECT_EQ((*spans)[1].destinations.front().second, 0x62000u + 256);
  EXPECT_EQ((*spans)[1].source_addresses.front(), 0x61000u + 64);
  // The source continues after 64 bytes but the destination jumps 256, so no merge happens.
  EXPECT_EQ(coalesce_pending_transfers(*spans).size(), 2u);
}

TEST(PrepareTransfer, ExchangesThatContinueEachOtherMerge) {
  Fixture f;
  BlockValueId const source = f.block(0, {2, 128}, 0x60000);
  BlockValueId const destination = f.block(1, {2, 128}, 0x70000);
  // Row 0 then row 1: contiguous on both sides.
  auto rows = [&](std::uint32_t r) {
    ShardView view = f.whole(source);
    // Narrows the first axis to row r alone, one 128-byte row of 32 words.
    view.extents.front() = ShardExtent{0, r, r + 1, r + 1};
    ShardView target = f.whole(destination);
    target.extents.front() = ShardExtent{0, r, r + 1, r + 1};
    return f.prepare(view, {target});
  };
  auto const first = rows(0);
  auto const second = rows(1);
  ASSERT_TRUE(first && second);
  std::vector<PendingTransfer> both = *first;
  both.insert(both.end(), second->begin(), second->end());
  auto const merged = coalesce_pending_transfers(both);
  ASSERT_EQ(merged.size(), 1u);
  // Two 32-word rows that continue each other on both sides give one 64-word transfer.
  EXPECT_EQ(merged[0].words, 64u);

  // Contiguous on the source, but to another tile: kept apart.
  PendingTransfer other = (*second)[0];
  // Same source continuation, but the destination tile differs, which blocks the merge.
  other.destinations[0].first = 2;
  EXPECT_EQ(coalesce_pending_transfers({(*first)[0], other}).size(), 2u);

  // A merged run, then transfers kept apart: each kept one follows the run, unchanged and in order.
  auto const mixed = coalesce_pending_transfers({(*first)[0], (*second)[0], other, (*first)[0]});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].words, 64u);
  EXPECT_EQ(mixed[1], other);
  EXPECT_EQ(mixed[2], (*first)[0]);
}

TEST(PrepareTransfer, Refusals) {
  Fixture f;
  BlockValueId const s64 = f.block(0, {1, 64}, 0x60000);
  BlockValueId const d60 = f.block(1, {1, 60}, 0x70000);
  BlockValueId const d128 = f.block(1, {1, 128}, 0x71000);
  BlockValueId const s6 = f.block(0, {6}, 0x60100);
  BlockValueId const d6 = f.block(1, {6}, 0x70100);
  // A destination that shares another block's storage; the exchange must refuse it as a
  // destination.
  BlockValueId const shared = f.block(1, {1, 64}, 0x72000, BlockOrigin::shared_storage(d128));
  // Never given an address in the placement.
  BlockValueId const unplaced = f.builder.block(1, 64);
  struct Case {
    const char* name;
    ShardView source;
    std::vector<ShardView> destinations;
    ExchangeLoweringError error;
  };
  ShardView wrong = f.whole(shared);
  wrong.extents.back().physical_end = 1000;  // a view that would not fit, never looked at
  std::vector<Case> const cases = {
      {"destination span at byte 2", f.whole(s64), {f.columns(d128, 2, 66)}, ExchangeLoweringError::UnalignedPayload{}},
      {"a span of 6 bytes", f.whole(s6), {f.whole(d6)}, ExchangeLoweringError::UnalignedPayload{}},
      {"64 bytes into 60", f.whole(s64), {f.whole(d60)}, ExchangeLoweringError::SizeMismatch{}},
      {"no destinations", f.whole(s64), {}, ExchangeLoweringError::SizeMismatch{}},
      {"shared-storage destination", f.whole(s64), {wrong}, ExchangeLoweringError::InvalidDestination{}},
      {"unplaced destination",
       f.whole(s64),
       {LowProgramBuilder::view(f.builder.value(unplaced))},
       ExchangeLoweringError::UnplacedShard{}},
  };
  // Each case must fail with exactly its listed error, so the order of checks inside
  // prepare_transfer decides which error wins.
  for (const Case& c : cases) {
    auto const prepared = f.prepare(c.source, c.destinations);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), c.error) << c.name;
  }
}

TEST(AttachRepeatSourceAddresses, OneAddressPerIteration) {
  place::Placement placement;
  BlockValueId const argument{0};
  std::vector<BlockValueId> const blocks = {{1}, {2}, {3}};
  // The argument shares its address with the first iteration's block, so every iteration's address
  // keeps the transfer's 0x100 offset.
  placement.addresses = {{argument, 0x7C000}, {blocks[0], 0x7C000}, {blocks[1], 0x80000}, {blocks[2], 0x88000}};
  RepeatIterations const iterations = {{argument, blocks}};
  PendingTransfer t;
  t.source_shard = argument;
  t.source_offset = 0x100;
  t.words = 16;
  t.source_addresses = {0x7C100};
  PendingTransfer plain = t;
  // A shard with no entry in `iterations`.
  plain.source_shard = BlockValueId{9};

  std::vector<PendingTransfer> transfers = {t, plain};
  ASSERT_TRUE(attach_repeat_source_addresses(transfers, iterations, placement));
  // One address per iteration: each iteration block's address plus 0x100, in iteration order.
  EXPECT_EQ(transfers[0].source_addresses, (std::vector<std::uint32_t>{0x7C100, 0x80100, 0x88100}));
  EXPECT_EQ(transfers[0].source_elements, (Elements{{false, 31}, {true, 0}, {true, 1}}));
  // A transfer not reading a repeat argument keeps its single address but still gets its source
  // elements.
  EXPECT_EQ(transfers[1].source_addresses, std::vector<std::uint32_t>{0x7C100});
  EXPECT_EQ(transfers[1].source_elements, (Elements{{false, 31}}));

  // Moving only the first iteration's block away from the argument's address is enough for the
  // call to fail.
  placement.addresses[blocks[0]] = 0x90000;  // the first block placed elsewhere
  std::vector<PendingTransfer> again = {t};
  auto const refused = attach_repeat_source_addresses(again, iterations, placement);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExchangeLoweringError::IncompatibleRepeatRows{});
}

}  // namespace
}  // namespace txu_codegen::exchange
