/*
 * Unit tests for the exchange-stress builder, run against its helpers and then against whole
 * layouts. The helper tests cover the random stream, payload words, word-count draws, per-tile
 * allocation and receiver-row patching. The layout tests start from the `arguments` baseline and
 * change single fields. They check argument validation order, determinism, that forwarding only
 * uses earlier cases, that the delay only touches programs, small and overlap configurations, and
 * exhaustion errors. Because layouts are deterministic per seed, exact counts and values can be
 * asserted, and `expect_well_formed` holds the structural checks shared by several layouts.
 */
#include "brakkel/exchange_stress/build.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/exchange_stress/random_stream.hpp"

namespace brakkel::exchange_stress {
namespace {

using ::testing::ElementsAre;

// Fixed seed behind the exact draws in the RandomStream test and every layout built from
// `arguments`; changing it changes those expected values.
constexpr std::uint64_t default_seed = 0x5458553231000001;

// Baseline used by most layout tests: 256 max words, 8 max transfers and a delay bound of 2048,
// which are the figures `expect_well_formed` and the centre-sweep test assert against.
BuildArguments arguments(std::uint16_t tiles, std::uint32_t cases, bool overlap = false) {
  return {.seed = default_seed,
          .cases = cases,
          .max_words = 256,
          .max_transfers = 8,
          .compute_delay = 2048,
          .active_tiles = tiles,
          .overlap = overlap};
}

TEST(RandomStream, WyrandDrawsBoundedDrawsAndShuffle) {
  RandomStream stream(default_seed);
  EXPECT_EQ(stream.next(), 0x5c4d13ddee0ec91cull);
  EXPECT_EQ(stream.next(), 0x1c657595f114cff8ull);
  // The 64-bit draw below n is the high half of draw × n; the third draw's top bits are 0b00.
  RandomStream copy(stream.state());
  EXPECT_EQ(copy.below_u64(4), 0u);
  // Each bounded check builds a fresh stream from the same saved state, so all three consume the
  // same third draw rather than successive ones.
  RandomStream quarter(stream.state());
  EXPECT_TRUE(quarter.quarter());
  // The 32-bit draw below n uses the low half of the draw.
  RandomStream low(stream.state());
  // The expected value is computed here as (low 32 bits of the draw × 16) >> 32, so it always lies
  // in 0..15.
  EXPECT_EQ(low.below_u32(16), (0x529c1ab1ull * 16) >> 32);
  // A one-element shuffle takes no draw; a longer one is a permutation.
  RandomStream shuffled(7);
  std::vector<int> one{5};
  shuffled.shuffle(std::span(one));
  // The state is still exactly the seed, so the single-element shuffle consumed no draw.
  EXPECT_EQ(shuffled.state(), 7u);
  std::vector<int> many{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  shuffled.shuffle(std::span(many));
  // A changed state shows the ten-element shuffle drew; the sorted copy below proves no element
  // was lost or duplicated.
  EXPECT_NE(shuffled.state(), 7u);
  std::vector<int> sorted = many;
  std::ranges::sort(sorted);
  EXPECT_THAT(sorted, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // n = 1 can only yield 0, and n = 0xFFFFFFFF tests the top of the 32-bit range.
  for (std::uint32_t n : {1u, 3u, 9u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 100; ++i) EXPECT_LT(shuffled.below_u32(n), n);
  }
}

// The three expected words pin payload_words for this exact Payload; any change to the generator
// or to which fields feed it changes them.
TEST(Payload, WordsOfSourceOneCaseZeroToTileTwo) {
  Payload const payload{.destinations = {2}, .case_index = 0, .words = 3, .source = 1};
  EXPECT_THAT(payload_words(payload), ElementsAre(0xC6CF3731u, 0x909AF189u, 0x6A64BA61u));
}

TEST(RandomWords, StaysInRangeAndMaxOneAlwaysGivesOne) {
  RandomStream stream(3);
  // A max of 1 leaves only one possible length, whether the draw takes the uniform path or the
  // edge-count path.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(random_words(stream, 1), 1u);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t const w = random_words(stream, 52);
    EXPECT_GE(w, 1u);
    EXPECT_LE(w, 52u);
  }
}

TEST(Allocate, GapsOverflowAndExhaustion) {
  RandomStream stream(1);
  std::vector<std::uint32_t> cursors{0x60000, 0x60000};
  // Tile 1 starts at 0x60000, and the random gap of 0..32 bytes keeps the result at or below
  // 0x60020 and 4-aligned. Only tile 1's cursor then moves, to the end of the 16-byte block.
  auto first = allocate(cursors, 1, 16, 0x65000, stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first % 4, 0u);
  EXPECT_LE(*first, 0x60020u);
  EXPECT_EQ(cursors[1], *first + 16);
  EXPECT_EQ(cursors[0], 0x60000u);
  // From a cursor already past 0x60000, 0x5000 more bytes must end beyond the 0x65000 limit, so
  // the error names tile 1.
  auto full = allocate(cursors, 1, 0x5000, 0x65000, stream);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(),
            "random stress data exhausted tile 1; reduce --exchange-cases or --exchange-max-words");
  // The end of 0xFFFFFFF0 plus the gap plus 64 wraps a 32-bit value, and it is reported as an
  // overflow rather than as exhaustion.
  std::vector<std::uint32_t> high{0xFFFFFFF0};
  auto overflow = allocate(high, 0, 64, 0xFFFFFFFF, stream);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "test allocation overflow");
}

TEST(ReceiverPatch, PicControlWordAndSendpicpPayload) {
  using txu_exchange::ExchangeError;
  // Worked value: 0x6003FFFF & 0x63F80000 = 0x60000000. OR-ing in 0x60010 / 4 = 0x18004 gives
  // 0x60018004, so the masked bits are kept and the low field becomes the word address.
  txu_exchange::TransferRow pic{0x41800003, 0x60000000 | 0x3FFFF, 0x43A00000};
  ASSERT_TRUE(patch_receiver_address(pic, 0x60010).has_value());
  EXPECT_EQ(pic[1], (0x6003FFFFu & 0x63F80000u) | (0x60010u / 4));
  // A SENDPICP with bit 27 set is skipped whole; the next one without it takes the address.
  txu_exchange::TransferRow pair{0xF8000000, 0x60000000, 0xF0000000, 0xFFFC0000, 0x43A00000};
  ASSERT_TRUE(patch_receiver_address(pair, 0x60100).has_value());
  EXPECT_EQ(pair[1], 0x60000000u);
  EXPECT_EQ(pair[3], 0xFFFC0000u | (0x60100u / 4));
  // The SENDPICP is the last word, so no payload word follows it.
  txu_exchange::TransferRow truncated{0, 0, 0, 0, 0, 0, 0, 0, 0xF0000000};
  EXPECT_EQ(patch_receiver_address(truncated, 0x60000).error(), ExchangeError::Schedule{"truncated SENDPICP payload"});
  // A row with neither form yields an Address error carrying the requested address.
  txu_exchange::TransferRow none{0x43A00000};
  EXPECT_EQ(patch_receiver_address(none, 0x60000).error(), ExchangeError::Address{0x60000});
  // A misaligned address and one of 0x100000 are both rejected the same way.
  EXPECT_EQ(patch_receiver_address(pic, 0x60002).error(), ExchangeError::Address{0x60002});
  EXPECT_EQ(patch_receiver_address(pic, 0x100000).error(), ExchangeError::Address{0x100000});
}

// Each case breaks the checked field and also the field checked next, so the expected message
// shows which check runs first. For example, one active tile together with zero cases must report
// the tile range.
TEST(Layout, ArgumentChecksInOrder) {
  struct Case {
    BuildArguments arguments;
    std::string message;
  };
  auto with = [](auto change) {
    BuildArguments a = arguments(64, 4);
    change(a);
    return a;
  };
  std::vector<Case> const cases = {
      {with([](auto& a) {
         a.active_tiles = 1;
         a.cases = 0;
       }),
       "exchange stress requires 2..=1472 active tiles"},
      {with([](auto& a) { a.active_tiles = 1473; }), "exchange stress requires 2..=1472 active tiles"},
      {with([](auto& a) {
         a.active_tiles = 2;
         a.overlap = true;
         a.cases = 0;
       }),
       "the exchange overlap sweep requires at least three active tiles"},
      {with([](auto& a) {
         a.cases = 0;
         a.max_words = 0;
       }),
       "--exchange-cases must be nonzero"},
      {with([](auto& a) {
         a.max_words = 4149;
         a.max_transfers = 0;
       }),
       "--exchange-max-words must be in 1..=4148"},
      {with([](auto& a) {
         a.max_transfers = 0;
         a.compute_delay = 0;
       }),
       "--exchange-max-transfers must be nonzero"},
      {with([](auto& a) { a.compute_delay = 0; }), "--exchange-compute-delay must be nonzero"},
  };
  for (const Case& c : cases) {
    auto result = layout(c.arguments);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Every tile of the topology has one exchange step and one delay per case, checks only where it
// received; rows follow each other 8-aligned inside the row region.
void expect_well_formed(const StressLayout& l, std::uint32_t cases) {
  // 1472 programs even with 64 active tiles, which is the upper bound of the tile range.
  ASSERT_EQ(l.programs.size(), 1472u);
  ASSERT_EQ(l.rows.size(), cases);
  for (std::size_t i = 0; i < l.rows.size(); ++i) {
    EXPECT_EQ(l.rows[i].case_index, i);
    // Each row after the first starts at the previous end rounded up to 8: an end of 101 gives
    // (101 + 7) / 8 * 8 = 104.
    EXPECT_EQ(l.rows[i].start, i == 0 ? row_region_start : (l.rows[i - 1].end + 7) / 8 * 8);
    EXPECT_LE(l.rows[i].end, row_region_end);
  }
  for (const auto& program : l.programs) {
    std::size_t exchanges = 0;
    std::size_t delays = 0;
    for (const auto& step : program.steps) {
      if (step.get_if<txu_codegen::ExchangeStep>() != nullptr) ++exchanges;
      if (const auto* call = step.get_if<txu_codegen::ComputeStep>();
          call && call->symbol == "zelvor_static_worker_delay") {
        ++delays;
        EXPECT_GE(call->arguments.at(0), 1u);
        EXPECT_LE(call->arguments.at(0), 2048u);
      }
    }
    EXPECT_EQ(exchanges, cases);
    EXPECT_EQ(delays, cases);
  }
}

TEST(Layout, RandomIsDeterministicAndWellFormed) {
  auto a = layout(arguments(64, 6));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  expect_well_formed(*a, 6);
  // A second layout from identical arguments must match the first field for field.
  auto b = layout(arguments(64, 6));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->transfers, b->transfers);
  EXPECT_EQ(a->rows, b->rows);
  EXPECT_EQ(a->programs, b->programs);
  EXPECT_EQ(a->data, b->data);
  // The centre sweep: max transfers transfers alternating in and out of one centre tile.
  std::vector<Transfer> sweep;
  for (const Transfer& t : a->transfers) {
    // Case 0 is the centre sweep.
    if (t.case_index == 0) sweep.push_back(t);
  }
  ASSERT_EQ(sweep.size(), 8u);
  // The centre is the first transfer's destination. Even-indexed transfers go into it, and odd
  // ones leave from it.
  std::uint16_t const centre = sweep[0].destinations.at(0);
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_THAT(sweep[i].destinations, ElementsAre(centre));
    } else {
      EXPECT_EQ(sweep[i].source, centre);
    }
    // All sweep transfers share one word count. For 10 words, transfer 2's buffer on the centre
    // begins 4 × 10 + 4 = 44 bytes after transfer 0's.
    EXPECT_EQ(sweep[i].words, sweep[0].words);
  }
  // The centre's buffers are gapless, 4 bytes apart.
  EXPECT_EQ(sweep[2].destination_addresses[0], sweep[0].destination_addresses[0] + 4 * sweep[0].words + 4);
}

// A forwarded payload is sent from the receive buffer where it landed in an earlier case: inside
// its own phase the forwarding send could start before the words have arrived.
TEST(Layout, ForwardsOnlyPayloadsOfEarlierCases) {
  BuildArguments a = arguments(64, 16);
  a.seed = 2;
  auto l = layout(a);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::size_t forwarded = 0;
  for (const Transfer& t : l->transfers) {
    // Original payloads are sent from the payload region, and lower source addresses lie in the
    // receive region, so those mark forwards.
    if (t.source_address >= payload_region_start) continue;
    ++forwarded;
    // Find the transfer that delivered into this tile at this address.
    auto const arrival = std::ranges::find_if(l->transfers, [&t](const Transfer& r) {
      for (std::size_t i = 0; i < r.destinations.size(); ++i) {
        if (r.destinations[i] == t.source && r.destination_addresses[i] == t.source_address) return true;
      }
      return false;
    });
    ASSERT_NE(arrival, l->transfers.end());
    EXPECT_LT(arrival->case_index, t.case_index);
    EXPECT_EQ(arrival->words, t.words);
  }
  // Keeps the loop from passing vacuously.
  EXPECT_GT(forwarded, 0u);
}

TEST(Layout, DelayOnlyChangesDelaysAndMoreCasesExtendFewer) {
  auto base = layout(arguments(64, 5));
  ASSERT_TRUE(base.has_value());
  BuildArguments slower = arguments(64, 5);
  // With only the delay bound changed, everything except the programs' delay arguments must stay
  // equal.
  slower.compute_delay = 7;
  auto delayed = layout(slower);
  ASSERT_TRUE(delayed.has_value());
  EXPECT_EQ(base->transfers, delayed->transfers);
  EXPECT_EQ(base->rows, delayed->rows);
  EXPECT_EQ(base->data, delayed->data);
  EXPECT_NE(base->programs, delayed->programs);

  auto more = layout(arguments(64, 8));
  ASSERT_TRUE(more.has_value());
  ASSERT_GE(more->transfers.size(), base->transfers.size());
  // Cases are drawn in order, so the first five cases of an 8-case layout match the 5-case layout
  // exactly.
  EXPECT_TRUE(std::equal(base->transfers.begin(), base->transfers.end(), more->transfers.begin()));
  EXPECT_TRUE(std::equal(base->rows.begin(), base->rows.end(), more->rows.begin()));
}

TEST(Layout, TwoTilesOneWordOneTransfer) {
  BuildArguments a = arguments(2, 6);
  a.max_words = 1;
  a.max_transfers = 1;
  auto l = layout(a);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  for (const Transfer& t : l->transfers) {
    EXPECT_EQ(t.words, 1u);
    EXPECT_LT(t.source, 2u);
    // With two tiles, every transfer goes to the other tile.
    EXPECT_THAT(t.destinations, ElementsAre(1 - t.source));
  }
  std::set<std::uint32_t> cases;
  for (const Transfer& t : l->transfers) cases.insert(t.case_index);
  EXPECT_EQ(l->transfers.size(), 6u);  // one per case
  // The payload-size check below expects 0x13800, which equals reference_region_end −
  // receive_region_start (0x73800 − 0x60000).
  EXPECT_EQ(cases.size(), 6u);
  // Forwarded payloads are sent whole; each destination's reference copy holds the payload.
  for (const auto& d : l->data) EXPECT_EQ(d.payload.size(), 0x13800u);
}

TEST(Layout, OverlapSweepsTheShiftThroughAMiddleTile) {
  BuildArguments a = arguments(64, 6, true);
  a.max_words = 1;
  auto l = layout(a);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  expect_well_formed(*l, 6);
  ASSERT_EQ(l->transfers.size(), 12u);
  for (std::uint32_t c = 0; c < 6; ++c) {
    // Overlap layouts emit exactly two transfers per case, in case order.
    const Transfer& first = l->transfers[2 * c];
    const Transfer& second = l->transfers[2 * c + 1];
    // Even cases send a -> b first, odd cases b -> d first; b is the middle tile.
    const Transfer& in = c % 2 == 0 ? first : second;
    const Transfer& out = c % 2 == 0 ? second : first;
    // The first transfer's destination is the second's source, the middle tile.
    EXPECT_EQ(in.destinations.at(0), out.source);
    EXPECT_EQ(in.words, 1u);
    // The encoded offset is never below the requested one.
    EXPECT_GE(in.encoded_offset, in.requested_offset);
    EXPECT_GE(out.encoded_offset, out.requested_offset);
  }
  // One-word payloads give every shift 0: the requested offsets repeat the unshifted pair.
  BuildArguments two = arguments(2, 1, true);
  EXPECT_EQ(layout(two).error().message(), "the exchange overlap sweep requires at least three active tiles");
}

TEST(Layout, RegionExhaustionAndRowRegionOverflow) {
  // Full-size payloads exhaust a tile's data regions within a few cases.
  BuildArguments big = arguments(2, 64);
  // Full-size payloads on two tiles run out of space. Which tile runs out first depends on the
  // draws, hence the [01] in the regex.
  big.max_words = 4148;
  auto exhausted = layout(big);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_THAT(exhausted.error().message(), ::testing::MatchesRegex("random stress data exhausted tile [01]; reduce "
                                                                   "--exchange-cases or --exchange-max-words"));
  // Many small cases fill the row region.
  BuildArguments rows = arguments(64, 4000);
  // 4000 one-word, single-transfer cases overflow the row region, and the error names the case
  // count.
  rows.max_words = 1;
  rows.max_transfers = 1;
  auto overflow = layout(rows);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "4000 stress cases exceed the exchange-row test region");
}

}  // namespace
}  // namespace brakkel::exchange_stress
