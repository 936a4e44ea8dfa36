/*
 * Tests the snapshot's JSON writer and reader and the checks of pending_from_problem. The JSON
 * tests compare exact output bytes, round-trip a sample through write and read, read equivalent
 * loose forms to one value, and match the start of each refusal message. The pending tests build
 * one-transfer problems in phase 7 of a 64-tile program, so every refusal carries the same prefix;
 * they then cover first-error reporting, the empty problem, the fields a good paired transfer
 * gets, and the pair-partner rule for odd tile counts.
 */
#include "txu_codegen/exchange/schedule_snapshot.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

// Covers both widths, several source addresses on one transfer, and destinations that share an
// address on different tiles; the writer and reader check no ranges, so it need not pass
// pending_from_problem.
ExchangeScheduleSnapshot sample() {
  ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases = {
      {0, {{1, {0x60000}, {{2, 0x61000}}, 4, ExchangeItemWidth::Word32}}},
      {3,
       {{8, {0x70000, 0x70400, 0x70800}, {{20, 0x62000}, {21, 0x62000}}, 128, ExchangeItemWidth::Paired64},
        {9, {0x80000}, {{1, 0x90000}, {2, 0x90000}, {3, 0x91000}}, 7, ExchangeItemWidth::Word32}}}};
  return snapshot;
}

TEST(ScheduleSnapshot, CompactBytesAndRoundTrip) {
  ExchangeScheduleSnapshot small;
  small.tile_count = 64;
  // 393216 and 397312 are 0x60000 and 0x61000 in decimal; a 4-word paired transfer breaks the
  // 128-word minimum of pending_from_problem, showing the writer emits whatever it is given.
  small.phases = {{2, {{1, {393216}, {{2, 397312}}, 4, ExchangeItemWidth::Paired64}}}};
  EXPECT_EQ(write_snapshot_json(small),
            R"({"schema_version":3,"tile_count":64,"phases":[{"phase":2,"transfers":[{"source":1,)"
            R"("source_addresses":[393216],"destinations":[{"tile":2,"address":397312}],"words":4,)"
            R"("width":"Paired64"}]}]})");
  // Equality here uses the defaulted operator==, so field order and every vector element must
  // survive the round trip.
  auto const back = read_snapshot_json(write_snapshot_json(sample()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());
}

TEST(ScheduleSnapshot, TolerantReading) {
  ExchangeScheduleSnapshot expected;
  expected.tile_count = 16;
  expected.phases = {{5, {{1, {0x60000}, {{2, 0x61000}}, 4, ExchangeItemWidth::Paired64}}}};
  std::vector<std::string> const forms = {
      // Reordered keys, whitespace and an unknown key.
      R"( { "phases" : [ { "transfers": [ { "width": "Paired64", "words": 4, "extra": [1, {"a": 2}],
          "destinations": [ {"address": 397312, "tile": 2} ], "source_addresses": [393216], "source": 1 } ],
          "phase": 5 } ], "tile_count": 16, "schema_version": 3 } )",
      // Records as arrays, and the one-key object form of the width.
      R"({"schema_version":3,"tile_count":16,"phases":[[5,[[1,[393216],[[2,397312]],4,{"Paired64":null}]]]]})",
  };
  for (const std::string& form : forms) {
    auto const read = read_snapshot_json(form);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected);
  }
  struct Bad {
    std::string text;
    std::string message;  // the start of the error text
  };
  // The reader checks JSON shape only, so values such as an empty destination list pass it; each
  // case fails on its named fault alone.
  std::vector<Bad> const bad = {
      {R"({"schema_version":3,"tile_count":16,"phases":[{"phase":5,"transfers":[{"source":1,"source_addresses":[0],)"
       R"("destinations":[],"words":4,"words":5,"width":"Word32"}]}]})",
       "duplicate field `words`"},
      {R"({"schema_version":3,"tile_count":16})", "missing field `phases`"},
      {R"({"schema_version":2,"tile_count":16,"phases":[]})",
       "exchange schedule schema 2 does not match supported schema 3"},
      {R"({"schema_version":3,"tile_count":65536,"phases":[]})", "invalid value for field `tile_count`"},
      {R"({"schema_version":3,"tile_count":16,"phases":[[5]]})", "invalid length 1"},
      {R"({"schema_version":3,"tile_count":16,"phases":[[5,[[1,[0],[],4,"Word16"]]]]})", "unknown variant `Word16`"},
      {R"({"schema_version":3,"tile_count":16,"phases":[]} x)", "[json.exception.parse_error"},
  };
  for (const Bad& b : bad) {
    auto const read = read_snapshot_json(b.text);
    ASSERT_FALSE(read) << b.text;
    // Only the start of the message is compared, since the library's parse-error text continues
    // with position details.
    EXPECT_EQ(read.error().substr(0, b.message.size()), b.message) << read.error();
  }
}

TEST(PendingFromProblem, ChecksEveryTransfer) {
  // Phase 7 and 64 tiles fix the "phase 7 transfer 0" prefix and make tile 64 the first one out of
  // range.
  auto const one = [](ExchangeScheduleTransfer t) {
    return pending_from_problem(ExchangeScheduleProblem{7, {std::move(t)}}, 64);
  };
  // Defaults give a valid 4-byte-aligned transfer from tile 1 to tile 2, both addresses inside
  // [0x586E0, 0xE7BB0).
  auto const word = [](std::uint32_t words, std::uint32_t source = 0x60000,
                       std::vector<ExchangeScheduleDestination> destinations = {{2, 0x70000}}) {
    return ExchangeScheduleTransfer{1, {source}, std::move(destinations), words, ExchangeItemWidth::Word32};
  };
  // Paired transfers send from tile 8 to tiles 20 and 21, and with 0x60000 they satisfy the 8-byte
  // alignment.
  auto const paired = [](std::uint32_t words, std::uint32_t source = 0x60000) {
    return ExchangeScheduleTransfer{8, {source}, {{20, 0x70000}, {21, 0x70000}}, words, ExchangeItemWidth::Paired64};
  };
  auto const message = [&](const ExchangeScheduleTransfer& t) {
    auto const result = one(t);
    return result ? std::string("ok") : result.error().message();
  };
  std::string const prefix = "invalid exchange-schedule snapshot: phase 7 transfer 0 has ";
  struct Case {
    ExchangeScheduleTransfer t;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {word(4148), "ok"},
      {word(4149), prefix + "invalid word count 4149"},
      {word(0), prefix + "invalid word count 0"},
      {paired(126), prefix + "invalid 126-word paired payload"},
      {paired(129), prefix + "invalid 129-word paired payload"},
      {paired(128), "ok"},
      {paired(128, 0x60004), prefix + "unaligned source address 0x60004"},
      {word(128, 0x60004), "ok"},
      {word(4, 0x60000, {{1, 0x70000}}), prefix + "invalid destination tile 1"},
      {word(4, 0x60000, {{2, 0x70000}, {2, 0x71000}}), prefix + "invalid destination tile 2"},
      {word(4, 0x60000, {{64, 0x70000}}), prefix + "invalid destination tile 64"},
      {word(4, 0x60000, {{2, 0x70002}}), prefix + "unaligned destination address 0x70002"},
      {word(4, 0xFFFFFFF0u), "exchange address arithmetic overflowed"},
      {word(3, 0xFFFFFFF0u), prefix + "source address 0xfffffff0 outside tile data memory"},
      {word(4, 0x58000), prefix + "source address 0x58000 outside tile data memory"},
      {word(4, 0x60000, {{2, 0xE7BA0}}), "ok"},  // ends exactly at the top of data memory
      {word(4, 0x60000, {{2, 0xE7BA8}}), prefix + "destination address 0xe7ba8 outside tile data memory"},
      {ExchangeScheduleTransfer{64, {0x60000}, {{2, 0x70000}}, 4, ExchangeItemWidth::Word32},
       prefix + "source tile 64 outside 0..64"},
      {ExchangeScheduleTransfer{1, {}, {{2, 0x70000}}, 4, ExchangeItemWidth::Word32}, prefix + "no source addresses"},
      {word(4, 0x60000, {}), prefix + "no destinations"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.t), c.expected) << zelvor::debug_string(c.t);

  // Only the first bad transfer is reported; an empty problem gives no transfers.
  auto const first_only = pending_from_problem(ExchangeScheduleProblem{7, {word(0), word(4), word(5000)}}, 64);
  ASSERT_FALSE(first_only);
  EXPECT_EQ(first_only.error().message(), prefix + "invalid word count 0");
  EXPECT_TRUE(pending_from_problem(ExchangeScheduleProblem{7, {}}, 64).value().empty());

  // A good paired transfer gets its partner, its position as source shard and its elements.
  auto const good = pending_from_problem(ExchangeScheduleProblem{7, {word(4), paired(128, 0x7F000)}}, 64);
  ASSERT_TRUE(good);
  const PendingTransfer& p = (*good)[1];
  EXPECT_TRUE(p.partner.has_value());
  // The paired transfer sits at index 1, so its source shard is 1.
  EXPECT_EQ(p.source_shard.index, 1u);
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 31}}));

  // With an odd tile count the last tile's pair partner lies outside the snapshot: refused before
  // scheduling, whose per-tile state has no entry for it. Its partner below it is fine.
  auto const last_of = [](std::uint16_t source) {
    // Each transfer goes to tile 0, which is never its source here, so only the partner rule can
    // refuse it.
    return ExchangeScheduleTransfer{source, {0x60000}, {{0, 0x70000}}, 128, ExchangeItemWidth::Paired64};
  };
  auto const odd = pending_from_problem(ExchangeScheduleProblem{7, {last_of(2)}}, 3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "logical tile 2 is out of range");
  EXPECT_TRUE(pending_from_problem(ExchangeScheduleProblem{7, {last_of(2)}}, 4));
  EXPECT_TRUE(pending_from_problem(ExchangeScheduleProblem{7, {last_of(1)}}, 3));
}

}  // namespace
}  // namespace txu_codegen::exchange
