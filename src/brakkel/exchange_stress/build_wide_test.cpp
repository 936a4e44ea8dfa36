/*
 * Tests the paired-width builder through wide_layout, build_wide and the helpers in its header.
 * They cover the order and messages of the option checks, the case address matrix and its fit
 * test, the payload and idle-row words, the row-end bound, and receiver address patching. They
 * also check the default layout's rows, steps, spans and bindings, and how masks, explicit
 * configuration and all-active change them. The last test builds a full package and is skipped
 * unless the SDK helpers are available.
 */
#include "brakkel/exchange_stress/build_wide.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The package-build test helpers, pointed at this test's SDK tree and device sources.
#define ZELVOR_SDK_ROOT BRAKKEL_SDK_ROOT
#define ZELVOR_DEVICE_DIR BRAKKEL_DEVICE_DIR
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_exchange/error.hpp"
#include "txu_exchange/topology.hpp"

namespace brakkel::exchange_stress {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Source 0 sends all 16 cases of 256 words to one pair, tiles 2 and 3, with both receivers kept
// and validation on. The neighbour, tile 1, lies outside the receiver range [2, 4).
WideArguments defaults(std::uint16_t tiles = 64) {
  return {.first_case = 0,
          .cases = 16,
          .payload_words = 256,
          .active_tiles = tiles,
          .pairs = 1,
          .source = 0,
          .first_destination = 2,
          .receiver_mask = 3,
          .validate = true,
          .explicit_configuration = false,
          .all_active = false};
}

// The layout with its per-case lines as the road prints them.
struct Laid {
  // Holds the error when the layout fails.
  zelvor::Result<WideLayout> layout;
  // Every result line, each ending in a newline. It stays filled when the layout fails.
  std::string err;
};

// Collects the lines even on failure, so tests can count the cases laid out before an error.
Laid lay(const WideArguments& a) {
  std::vector<std::string> lines;
  auto layout = wide_layout(a, lines);
  std::string err;
  for (const std::string& line : lines) err += line + "\n";
  return {std::move(layout), std::move(err)};
}

// Dereferences without checking, which relies on every step the builder emits being an
// ExchangeStep.
const txu_codegen::ExchangeStep& step(const WideLayout& l, std::uint16_t tile, std::size_t index) {
  return *l.programs.at(tile).steps.at(index).get_if<txu_codegen::ExchangeStep>();
}

// Most entries also break a field that is checked later. The expected message shows which check
// runs first; "three tiles" fails on the tile count although its case count is out of range too.
TEST(WideOptions, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(WideArguments&);
    const char* message;  // nullptr: accepted
  };
  constexpr const char* range = "the paired 64-bit exchange matrix selects cases from 0..16";
  constexpr const char* tiles = "paired 64-bit diagnostic has invalid source or receiver-pair tiles";
  constexpr const char* payload = "paired 64-bit exchange payload must contain 128..=8296 even u32 words";
  std::vector<Case> const cases = {
      {"three tiles",
       [](auto& a) {
         a.active_tiles = 3;
         a.cases = 128;
       },
       "the paired 64-bit exchange matrix requires at least four active tiles"},
      {"the default count",
       [](auto& a) {
         // A mask of 4 would also fail, but the case range is checked first.
         a.cases = 128;
         a.receiver_mask = 4;
       },
       range},
      {"case count 0", [](auto& a) { a.cases = 0; }, range},
      {"first case 16",
       [](auto& a) {
         a.first_case = 16;
         a.cases = 1;
       },
       range},
      {"first case 3, count 14",
       [](auto& a) {
         a.first_case = 3;
         // 3 + 14 = 17 passes the matrix end.
         a.cases = 14;
       },
       range},
      {"a count that wraps",
       [](auto& a) {
         a.first_case = 2;
         // 2 + 0xFFFFFFFF wraps to 1 in 32 bits; the 64-bit sum still rejects it.
         a.cases = 0xFFFFFFFF;
       },
       range},
      {"first case 15, count 1",
       [](auto& a) {
         a.first_case = 15;
         // 15 + 1 = 16 ends exactly at the matrix end and is accepted.
         a.cases = 1;
       },
       nullptr},
      {"mask 4",
       [](auto& a) {
         a.receiver_mask = 4;
         // The mask is checked before the tile layout, so pairs 0 is not reported.
         a.pairs = 0;
       },
       "paired 64-bit receiver mask must fit in two bits"},
      {"pairs 0",
       [](auto& a) {
         a.pairs = 0;
         // The tile checks come before the payload check.
         a.payload_words = 1;
       },
       tiles},
      {"source 1, first destination 0",
       [](auto& a) {
         a.source = 1;
         // Source 1's neighbour, tile 0, lies in the receiver range [0, 2).
         a.first_destination = 0;
       },
       tiles},
      {"neighbour in the receivers",
       [](auto& a) {
         a.source = 5;
         // Source 5's neighbour, tile 4, is the first receiver.
         a.first_destination = 4;
       },
       tiles},
      {"odd first destination", [](auto& a) { a.first_destination = 3; }, tiles},
      {"source at the active count",
       [](auto& a) {
         a.active_tiles = 4;
         // A source index equal to the active count is out of range.
         a.source = 4;
       },
       tiles},
      {"neighbour at the active count",
       [](auto& a) {
         a.active_tiles = 5;
         // Source 4 is active, but its neighbour 5 equals the active count.
         a.source = 4;
         a.first_destination = 0;
       },
       tiles},
      {"pairs 2 on four tiles",
       [](auto& a) {
         a.active_tiles = 4;
         // Receivers 2..5 end at 6, past four active tiles.
         a.pairs = 2;
       },
       tiles},
      {"receivers saturating at 65535",
       [](auto& a) {
         a.first_destination = 0xFFFE;
         // 0xFFFE plus the clamped span of 0xFFFF clamps to 0xFFFF, far past 64 active tiles.
         a.pairs = 0xFFFF;
       },
       tiles},
      // Source 0 reaches tiles 2 and 4 before their partners, and tile 63 before tile 62.
      {"mask 2 keeps the later tile 3 alone",
       [](auto& a) {
         a.receiver_mask = 2;
         // The lone-receiver check runs before the payload check, so payload 1 is not reported.
         a.payload_words = 1;
       },
       tiles},
      {"mask 1 keeps the later tile 62 alone",
       [](auto& a) {
         a.receiver_mask = 1;
         // The kept even tile 62 is the later one of its pair.
         a.first_destination = 62;
       },
       tiles},
      {"mask 1 keeps tiles 2 and 4, the earlier ones",
       [](auto& a) {
         a.receiver_mask = 1;
         // Both kept tiles are the early ones, so no explicit settings are needed.
         a.pairs = 2;
       },
       nullptr},
      {"mask 2 at first destination 62",
       [](auto& a) {
         a.receiver_mask = 2;
         // Mask 2 keeps tile 63, which source 0 reaches first.
         a.first_destination = 62;
       },
       nullptr},
      {"mask 2 with explicit settings",
       [](auto& a) {
         a.receiver_mask = 2;
         // Explicit configuration skips the lone-receiver check altogether.
         a.explicit_configuration = true;
       },
       nullptr},
      {"mask 0 keeps no tile", [](auto& a) { a.receiver_mask = 0; }, nullptr},
      {"payload 127", [](auto& a) { a.payload_words = 127; }, payload},
      {"odd payload", [](auto& a) { a.payload_words = 129; }, payload},
      {"payload 8298", [](auto& a) { a.payload_words = 8298; }, payload},
      {"payload 8296 misses case 0", [](auto& a) { a.payload_words = 8296; },
       "paired exchange bank matrix payloads do not fit within their selected memory elements"},
      {"pairs 1 on four tiles",
       [](auto& a) {
         a.active_tiles = 4;
         // Receivers 2 and 3 end exactly at the active count, which is allowed.
         a.cases = 1;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    WideArguments a = defaults();
    c.change(a);
    Laid const laid = lay(a);
    if (c.message == nullptr) {
      EXPECT_TRUE(laid.layout.has_value()) << c.name << ": " << laid.layout.error().message();
    } else {
      ASSERT_FALSE(laid.layout.has_value()) << c.name;
      EXPECT_EQ(laid.layout.error().message(), c.message) << c.name;
    }
  }
  // A later tile kept alone is named in the cause.
  WideArguments lone = defaults();
  // With 31 pairs the kept even tiles run 2, 4, …, 62; tile 46 is the first that source 0 reaches
  // after its partner.
  lone.receiver_mask = 1;
  lone.pairs = 31;
  // The detail sits in the cause, while the outer message stays the shared tile message.
  ASSERT_EQ(lay(lone).layout.error().cause()->message(),
            "logical tile 46 would receive without logical tile 47, which selects the source of their pair; "
            "--exchange-wide-explicit-config lets it receive alone");

  // First case 15 with count 1 runs case 15 alone; four tiles receive on tiles 2 and 3.
  WideArguments last = defaults(4);
  // Case 15 uses the last bank with both element bits set, as the line below shows.
  last.first_case = 15;
  last.cases = 1;
  Laid const one = lay(last);
  ASSERT_TRUE(one.layout.has_value());
  ASSERT_EQ(one.layout->transfers.size(), 1u);
  EXPECT_EQ(one.layout->transfers[0].case_index, 15u);
  EXPECT_THAT(one.layout->transfers[0].destinations, ElementsAre(2, 3));
  EXPECT_EQ(one.err,
            "exchangeWide case=15 region=interleaved->standard sourceElement=1 destinationElement=1 "
            "source=0 destinations=[2, 3]\n");
}

// Example: case 8 uses the third bank with both elements 0 and slot 1, so 2048 words (0x2000
// bytes) give 0x65000 + 0x2000 and 0x98000 + 0x2000.
TEST(WideCase, AddressesAndTheFitTest) {
  constexpr const char* misfit =
      "paired exchange bank matrix payloads do not fit within their selected memory elements";
  struct Expected {
    std::uint32_t c;
    std::uint32_t words;
    std::uint32_t source;
    std::uint32_t destination;
  };
  for (const Expected& e : {Expected{0, 4096, 0x65000, 0x60000}, Expected{3, 4096, 0x69000, 0x64000},
                            Expected{7, 8192, 0x90000, 0xA0000}, Expected{8, 2048, 0x67000, 0x9A000},
                            Expected{13, 2048, 0x8A000, 0x64000 + 0x2000}, Expected{15, 2048, 0x92000, 0x66000}}) {
    auto placed = wide_case(e.c, e.words);
    ASSERT_TRUE(placed.has_value()) << e.c;
    EXPECT_EQ(placed->source_address, e.source) << e.c;
    EXPECT_EQ(placed->destination_address, e.destination) << e.c;
  }
  EXPECT_EQ(wide_case(0, 8296).error().message(), misfit);
  // 2048 words fit at both slots, while 4096 words fill a standard element at slot 0 and so fail
  // for cases 8 and up.
  for (std::uint32_t c = 0; c < 16; ++c) {
    EXPECT_TRUE(wide_case(c, 2048).has_value()) << c;
    EXPECT_EQ(wide_case(c, 4096).has_value(), c < 8) << c;
  }
  // Even case 4, whose bank has 0x8000-byte interleaved elements on both sides, cannot hold 33184
  // bytes.
  EXPECT_EQ(wide_case(4, 8296).error().message(), misfit);
  // The build stops at the first case that does not fit, after printing the cases before it.
  WideArguments a = defaults();
  a.payload_words = 4096;
  Laid const laid = lay(a);
  ASSERT_FALSE(laid.layout.has_value());
  EXPECT_EQ(laid.layout.error().message(), misfit);
  // Cases 0–7 fit and each prints a line; case 8 is the first misfit.
  EXPECT_EQ(std::ranges::count(laid.err, '\n'), 8);
}

TEST(WidePayload, WordsAndIdleRow) {
  // Word 0 is the XOR constant alone, and word 2's product 2 × 0x9E3779B9 wraps to 0x3C6EF372.
  EXPECT_THAT(wide_payload(3), ElementsAre(0x64000000u, 0x9E3779B9u ^ 0x64000000u, 0x3C6EF372u ^ 0x64000000u));
  // Pins the exact idle-row words: the sync word first and the return word last.
  EXPECT_THAT(wide_idle_row(), ElementsAre(0x41800003u, 0x40A00000u, 0x43A00000u));
}

TEST(WideRows, EndInsideTheRowRegion) {
  // 0x5C010 plus one word gives 0x5C014.
  EXPECT_EQ(wide_row_end(0x5C010, 1).value(), 0x5C014u);
  // An end of 0x60000 is accepted, while one more word, ending at 0x60004, is rejected.
  EXPECT_EQ(wide_row_end(0x5FFF0, 4).value(), 0x60000u);
  EXPECT_EQ(wide_row_end(0x5FFF0, 5).error().message(), "paired exchange rows exceed the diagnostic row region");
}

TEST(WideReceiverPatch, EveryRowGetsTheAddress) {
  using txu_exchange::ExchangeError;
  using txu_exchange::TransferRow;
  // No rows: nothing to check, even for an address that could not be encoded.
  EXPECT_TRUE(patch_wide_receiver_rows({}, 0x60002).has_value());
  // A PIC-control word, and a SENDPICP pair after one with bit 27 set.
  std::vector<TransferRow> rows = {{0x41800003, 0x60000000 | 0x3FFFF, 0x43A00000},
                                   {0xF8000000, 0x60000000, 0xF0000000, 0xFFFC0000, 0x43A00000}};
  // Row 0's low bits become the word address 0x98000 / 4, while row 1 leaves its second word alone
  // and patches the word after the SENDPICP that lacks bit 27.
  ASSERT_TRUE(patch_wide_receiver_rows(rows, 0x98000).has_value());
  EXPECT_EQ(rows[0][1], 0x60000000u | (0x98000u / 4));
  EXPECT_EQ(rows[1][1], 0x60000000u);
  EXPECT_EQ(rows[1][3], 0xFFFC0000u | (0x98000u / 4));
  std::vector<TransferRow> ninth = {{0x60000000}, {0, 0, 0, 0, 0, 0, 0, 0, 0xF0000000}};
  // A SENDPICP as the last word of a row has no payload word to patch.
  EXPECT_EQ(patch_wide_receiver_rows(ninth, 0x60000).error(), ExchangeError::Schedule{"truncated SENDPICP payload"});
  std::vector<TransferRow> none = {{0x43A00000}};
  // A row with nothing to patch reports the address it was given.
  EXPECT_EQ(patch_wide_receiver_rows(none, 0x60000).error(), ExchangeError::Address{0x60000});
  // 0x60006 is not a multiple of 4, and neither it nor 0x100000 can be encoded, so both fail.
  EXPECT_EQ(patch_wide_receiver_rows(rows, 0x60006).error(), ExchangeError::Address{0x60006});
  EXPECT_EQ(patch_wide_receiver_rows(rows, 0x100000).error(), ExchangeError::Address{0x100000});
}

TEST(WideLayout, RowsStepsSpansAndBindingsOfTheDefaults) {
  // Each of the 16 cases prints one line, and the first one is checked word for word.
  Laid const laid = lay(defaults());
  ASSERT_TRUE(laid.layout.has_value()) << laid.layout.error().message();
  const WideLayout& l = *laid.layout;
  EXPECT_EQ(laid.err.substr(0, laid.err.find('\n') + 1),
            "exchangeWide case=0 region=standard->standard sourceElement=0 destinationElement=0 source=0 "
            "destinations=[2, 3]\n");
  EXPECT_EQ(std::ranges::count(laid.err, '\n'), 16);

  // The idle row first, on every tile; the case rows from 0x5C010, 8-aligned, inside the region.
  ASSERT_EQ(l.rows.size(), 17u);
  EXPECT_EQ(l.rows[0].case_index, std::nullopt);
  EXPECT_EQ(l.rows[0].start, 0x5C000u);
  // The three idle words end at 0x5C000 + 12 = 0x5C00C.
  EXPECT_EQ(l.rows[0].end, 0x5C00Cu);
  EXPECT_EQ(l.rows[0].programs.size(), 1472u);
  EXPECT_EQ(l.rows[1].start, 0x5C010u);
  for (std::size_t i = 1; i < l.rows.size(); ++i) {
    EXPECT_EQ(l.rows[i].case_index, i - 1);
    if (i > 1) {
      // Each case row starts at the previous row's end rounded up to a multiple of 8.
      EXPECT_EQ(l.rows[i].start, (l.rows[i - 1].end + 7) / 8 * 8);
    }
    EXPECT_LE(l.rows[i].end, row_region_end);
    for (const auto& [tile, words] : l.rows[i].programs) {
      // The prepended sync word (0x41800003, as pinned by the idle-row test) opens every case
      // program.
      EXPECT_EQ(words.front(), 0x41800003u);
      EXPECT_LE(l.rows[i].start + 4 * words.size(), l.rows[i].end);
    }
  }
  // The source, its partner and both receivers take part in case 0; nobody else does.
  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, words] : l.rows[1].programs) tiles.push_back(tile);
  auto const partner = txu_exchange::Topology::t1472().paired_logical(0).value();
  // Sorted so it matches the ascending tile order in which the row's programs iterate.
  std::vector<std::uint16_t> expected = {0, 2, 3, partner};
  std::ranges::sort(expected);
  EXPECT_EQ(tiles, expected);

  // Steps: the idle step sets the exchange configuration; case steps keep it.
  ASSERT_EQ(l.programs.size(), 1472u);
  // Covers the source, a receiver and a tile that takes no part, each with the idle step plus 16
  // case steps.
  for (std::uint16_t t : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{1000}}) {
    ASSERT_EQ(l.programs[t].steps.size(), 17u);
    const auto& idle = step(l, t, 0);
    EXPECT_EQ(idle.words, wide_idle_row());
    EXPECT_EQ(idle.address, 0x5C000u);
    EXPECT_TRUE(idle.active && idle.leading_sync && !idle.omit_a4_a7 && !idle.worker_barrier);
    EXPECT_EQ(idle.control_a4, 0u);
  }
  const auto& received = step(l, 3, 1);
  EXPECT_TRUE(received.active && received.leading_sync && received.omit_a4_a7 && !received.worker_barrier);
  EXPECT_EQ(received.address, 0x5C010u);
  // Without explicit configuration, the receiver's step carries no sending partner and control_a3
  // stays 0.
  EXPECT_EQ(received.control_a1, std::nullopt);
  EXPECT_EQ(received.control_a3, 0);
  const auto& idle_tile = step(l, 1000, 1);
  // A tile with no program runs only the return word, inactive and without sync.
  EXPECT_EQ(idle_tile.words, std::vector<std::uint32_t>{0x43A00000u});
  EXPECT_TRUE(!idle_tile.active && !idle_tile.leading_sync && idle_tile.omit_a4_a7);

  // Each (tile, address) gets data and a span once: 24 spans of 256 words, bound in order.
  ASSERT_EQ(l.expected_spans.size(), 24u);
  ASSERT_EQ(l.bindings.size(), 24u);
  EXPECT_EQ(l.expected_spans[0], (ExpectedSpan{wide_payload(256), 0x65000, 0}));
  EXPECT_EQ(l.expected_spans[1], (ExpectedSpan{wide_payload(256), 0x60000, 2}));
  auto const physical3 = txu_exchange::Topology::t1472().physical(3).value();
  // The binding is placed on receiver 3's physical tile, 256 words being 1024 bytes.
  EXPECT_EQ(l.bindings[2], (txu_package::Binding{"paired-result-2", "u32", {256}, {{physical3, 0x60000, 0, 1024}}}));
  EXPECT_EQ(l.data.size(), 24u);  // with every receiver selected, data and spans coincide
  // Cases 0 and 1 share the source span; case 8 moves it up one payload length.
  EXPECT_EQ(std::ranges::count(l.expected_spans, 0x65000u, &ExpectedSpan::address), 1);
  EXPECT_EQ(std::ranges::count(l.expected_spans, 0x65000u + 1024, &ExpectedSpan::address), 1);
  EXPECT_EQ(l.transfers[1].source_address, l.transfers[0].source_address);
  EXPECT_EQ(l.transfers[8].source_address, l.transfers[0].source_address + 1024);
  for (const Transfer& t : l.transfers) {
    EXPECT_EQ(t.words, 256u);
    EXPECT_EQ(t.encoded_offset, 0u);
    // Both receivers of each case share one destination address.
    EXPECT_THAT(t.destination_addresses, ElementsAre(t.destination_addresses[0], t.destination_addresses[0]));
  }
}

TEST(WideLayout, WithoutValidationNoSpansNorBindings) {
  WideArguments a = defaults();
  a.validate = false;
  a.cases = 2;
  Laid const laid = lay(a);
  ASSERT_TRUE(laid.layout.has_value());
  EXPECT_THAT(laid.layout->expected_spans, IsEmpty());
  EXPECT_THAT(laid.layout->bindings, IsEmpty());
  EXPECT_EQ(laid.layout->rows.size(), 3u);
  EXPECT_EQ(laid.layout->transfers.size(), 2u);
  // One source buffer shared by cases 0 and 1, plus destinations 0x60000 and 0x64000 on tiles 2
  // and 3, make 5 entries.
  EXPECT_EQ(laid.layout->data.size(), 5u);
}

TEST(WideLayout, ReceiverMasksExplicitConfigurationAndAllActive) {
  auto const topology = txu_exchange::Topology::t1472();
  // Mask 0: no receiver programs and no receiver spans, but every receive buffer is cleared.
  WideArguments none = defaults(6);
  // Mask 0 passes the lone-receiver check, since it keeps no receiver.
  none.receiver_mask = 0;
  none.cases = 1;
  Laid const masked = lay(none);
  ASSERT_TRUE(masked.layout.has_value());
  EXPECT_FALSE(masked.layout->rows[1].programs.contains(2));
  EXPECT_FALSE(masked.layout->rows[1].programs.contains(3));
  EXPECT_THAT(masked.layout->expected_spans, ElementsAre(ExpectedSpan{wide_payload(256), 0x65000, 0}));
  // The entries are the source payload and zero buffers for tiles 2 and 3; data[2] is tile 3's
  // 1024 zero bytes.
  ASSERT_EQ(masked.layout->data.size(), 3u);
  EXPECT_EQ(masked.layout->data[2].payload, std::vector<std::uint8_t>(1024, 0));
  EXPECT_EQ(masked.layout->data[2].tile, 3u);

  // Mask 1 with two pairs and explicit configuration: the even receivers keep their programs,
  // which carry the sending partner and the pair order; the odd ones take no part.
  WideArguments even = defaults(6);
  even.receiver_mask = 1;
  even.pairs = 2;
  even.cases = 1;
  // Receivers 2..5, of which mask 1 keeps tiles 2 and 4. Explicit configuration marks those kept
  // steps as configured.
  even.explicit_configuration = true;
  Laid const kept = lay(even);
  ASSERT_TRUE(kept.layout.has_value());
  // The expected sending-partner id is the source's physical id with bit 1 flipped.
  std::uint16_t const partner_id = topology.physical(0).value() ^ 2;
  for (std::uint16_t t : {2, 4}) {
    const auto& s = step(*kept.layout, t, 1);
    EXPECT_TRUE(s.active) << t;
    EXPECT_EQ(s.control_a1, partner_id) << t;
    // 1 when the receiver is reached first in its pair, and 2 otherwise.
    EXPECT_EQ(s.control_a3, topology.paired_receiver_is_early(t, 0).value() ? 1 : 2) << t;
  }
  for (std::uint16_t t : {3, 5}) {
    // Masked receivers get an inactive step with no control words.
    EXPECT_FALSE(step(*kept.layout, t, 1).active) << t;
    EXPECT_EQ(step(*kept.layout, t, 1).control_a1, std::nullopt) << t;
  }
  EXPECT_EQ(step(*kept.layout, 0, 1).control_a1, std::nullopt);  // the source is no receiver
  std::vector<std::uint16_t> span_tiles;
  for (const ExpectedSpan& s : kept.layout->expected_spans) span_tiles.push_back(s.tile);
  // Spans exist only for the source and the kept receivers, in the order they were added.
  EXPECT_THAT(span_tiles, ElementsAre(0, 2, 4));

  // All active: the masked receivers and every tile above the active count run the idle row.
  even.all_active = true;
  Laid const all = lay(even);
  ASSERT_TRUE(all.layout.has_value());
  // The idle row then fills every tile of the 1472-tile topology, not only the six active tiles.
  EXPECT_EQ(all.layout->rows[1].programs.size(), 1472u);
  for (std::uint16_t t : {3, 5, 6, 1471}) {
    const auto& s = step(*all.layout, t, 1);
    EXPECT_EQ(s.words, wide_idle_row()) << t;
    // A tile given the idle row takes part in the case row, but without control words.
    EXPECT_TRUE(s.active && s.leading_sync) << t;
    EXPECT_EQ(s.control_a1, std::nullopt) << t;
  }
}

class WidePackageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when no SDK is available; otherwise switches package builds to a temporary kernel
    // cache.
    if (!txu_codegen::package::testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    txu_codegen::package::testing::TemporaryKernelCache::use();
  }
};

// The readback matches spans from the first byte of the run's output: the run transfers the
// caller's bindings, then "run-finish", though "completion" heads the output list.
TEST_F(WidePackageBuild, TheRunOutputHoldsTheSpansFirst) {
  WideArguments a = defaults(4);
  a.cases = 2;
  // One source span plus two destinations on tiles 2 and 3 make 5 spans of 512 bytes each.
  a.payload_words = 128;
  std::vector<std::string> lines;
  auto package = build_wide(a, txu_codegen::package::testing::sdk_toolchain(),
                            txu_codegen::package::testing::device_directory() / "static_runtime.S", lines);
  ASSERT_TRUE(package.has_value()) << package.error().message();
  ASSERT_EQ(package->expected_spans.size(), 5u);
  EXPECT_EQ(package->active_tiles, 4u);
  EXPECT_EQ(package->rows.size(), 3u);
  const auto& outputs = package->application.outputs;
  // The outputs are completion, the five span bindings, then run-finish.
  ASSERT_EQ(outputs.size(), 7u);
  EXPECT_EQ(outputs.front().name, "completion");
  EXPECT_EQ(outputs[1].name, "paired-result-0");
  EXPECT_EQ(outputs.back().name, "run-finish");
  auto const run =
      std::ranges::find(package->application.host_exchange.calls, std::string("run"), &txu_package::HostCall::name);
  ASSERT_NE(run, package->application.host_exchange.calls.end());
  std::uint64_t end = 0;
  for (const txu_package::HostSlice& slice : run->outputs) end = std::max(end, slice.buffer_offset + slice.length);
  // The five spans fill the first 2560 bytes of the run output, and the last slice ends four bytes
  // later.
  EXPECT_EQ(end, 5u * 512 + 4);
}

}  // namespace
}  // namespace brakkel::exchange_stress
