// Tests of the package consistency rules and their exact messages.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"

namespace txu_package {
namespace {

using testing::full_application;

// One row of the rules table: a label used as the SCOPED_TRACE, an edit applied to a fresh
// full_application, and the detail text that validate() must report after the "invalid package: "
// prefix.
struct Case {
  const char* name;
  std::function<void(Application&)> edit;
  std::string expected;  // empty: the edited application is valid
};

// Builds a segment with no flags and data_size zero bytes of data, so the memory size and the data
// length can be set apart; the data-longer-than-memory row depends on that.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{
      .address = address, .memory_size = memory_size, .flags = 0, .data = std::vector<std::uint8_t>(data_size)};
}

// The host call at index 1 of the fixture's exchange, which the expected messages below name
// "run"; at() throws if the fixture has fewer than two calls.
HostCall& run_call(Application& a) { return a.host_exchange.calls.at(1); }

// Built once on first use as a function-local static and returned by reference, so every pass
// reads the same rows.
const std::vector<Case>& cases() {
  // The tile window ends at 0xE8000, exclusive: 0xE7FF0 + 0x10 = 0xE8000 passes, while + 0x11
  // reports end=0xe8001. An address of 0x4BFFF already lies below the window. A 32-bit wrap gets
  // its own overflow message instead of the invalid segment text.
  static const std::vector<Case> table = {
      {"full application", [](Application&) {}, ""},
      {"tiles only", [](Application& a) { a = testing::minimal_application(); }, ""},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      // Device configuration writes.
      {"unaligned config write", [](Application& a) { a.device_config_writes[1].address = 0x12; },
       "unaligned or duplicate device configuration write"},
      {"duplicate config write", [](Application& a) { a.device_config_writes[1].address = 0x10; },
       "unaligned or duplicate device configuration write"},
      {"first broken rule wins",
       [](Application& a) {
         // Both edits break a rule, but the configuration write check runs before the duplicate
         // physical tile check, so only its message comes back.
         a.device_config_writes[1].address = 0x10;
         a.tiles[1].physical_tile = 3;
       },
       "unaligned or duplicate device configuration write"},
      // Tile images and segments.
      {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 3; }, "duplicate physical tile 3"},
      {"segment ending at window end", [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7FF0, 0x10)); },
       ""},
      {"segment past window end", [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7FF0, 0x11)); },
       "invalid segment on tile 3: address=0xe7ff0 end=0xe8001 memory_size=17 data_size=0"},
      {"segment below window", [](Application& a) { a.tiles[1].segments.push_back(segment(0x4B000, 0x10, 4)); },
       "invalid segment on tile 1: address=0x4b000 end=0x4b010 memory_size=16 data_size=4"},
      {"segment data longer than memory", [](Application& a) { a.tiles[0].segments.push_back(segment(0x60000, 2, 3)); },
       "invalid segment on tile 3: address=0x60000 end=0x60002 memory_size=2 data_size=3"},
      {"segment address overflow", [](Application& a) { a.tiles[0].segments.push_back(segment(0xFFFFFFF0, 0x20)); },
       "segment address overflow"},
      {"touching segments",
       [](Application& a) {
         // 0x4C010 + 0x10 ends exactly at 0x4C020, where the other segment starts, so segment ends
         // are exclusive. The pair is out of address order, so validation does not rely on sorted
         // input.
         a.tiles[0].segments = {segment(0x4C020, 0x10), segment(0x4C010, 0x10)};
       },
       ""},
      {"overlapping segments",
       [](Application& a) {
         // The second segment runs to 0x4C021, one byte into the first. The message names the
         // lower-address segment first although it is second in the list, so overlaps are found in
         // address order.
         a.tiles.push_back(TileImage{.physical_tile = 5,
                                     .entry_address = 0,
                                     .reserved = 0,
                                     .runtime_state_base = 0,
                                     .segments = {segment(0x4C020, 0x10), segment(0x4C010, 0x11)}});
       },
       "overlapping segments on tile 5: 0x4c010..0x4c021 and 0x4c020..0x4c030"},
      {"zero-size segment inside another", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4C014, 0)); },
       ""},
      // Profile plans.
      {"profile step indices with a gap", [](Application& a) { a.profile_tiles[0].steps[1].index = 3; },
       "invalid tile profile plan"},
      {"profile plan for a tile without image", [](Application& a) { a.profile_tiles[1].tile = 4; },
       "invalid tile profile plan"},
      {"two profile plans for one tile", [](Application& a) { a.profile_tiles[1].tile = 3; },
       "invalid tile profile plan"},
      // Debug map.
      {"debug symbol without name", [](Application& a) { a.debug_symbols[1].name.clear(); },
       "invalid package debug map"},
      {"debug region without name", [](Application& a) { a.debug_regions[1].name.clear(); },
       "invalid package debug map"},
      {"debug region of size 0", [](Application& a) { a.debug_regions[0].size = 0; }, "invalid package debug map"},
      {"debug region past 32 bits",
       [](Application& a) {
         // 0xFFFFFFF0 + 0x20 = 0x100000010 passes 2^32, so the region is rejected; a later row
         // shows that regions need not lie inside the tile window.
         a.debug_regions[0].start = 0xFFFFFFF0;
         a.debug_regions[0].size = 0x20;
       },
       "invalid package debug map"},
      {"debug region of an unknown tile", [](Application& a) { a.debug_regions[1].tile = 9; },
       "invalid package debug map"},
      {"debug region outside the tile window", [](Application& a) { a.debug_regions[1].start = 0x100; }, ""},
      // Bindings.
      {"output named like an input", [](Application& a) { a.outputs[0].name = "x"; }, "empty or duplicate binding x"},
      {"weight named like an output", [](Application& a) { a.weights[0].name = "y"; }, "empty or duplicate binding y"},
      {"binding without name", [](Application& a) { a.inputs[0].name.clear(); }, "empty or duplicate binding "},
      {"slice too large", [](Application& a) { a.inputs[0].slices[1].size = 0x100000000; },
       "binding x slice is too large"},
      {"slice ending at window end",
       [](Application& a) {
         // 0xE7F00 + 0x100 = 0xE8000, the exclusive window end; the next row adds one byte and
         // fails.
         a.inputs[0].slices[1] = RegionSlice{.tile = 1, .address = 0xE7F00, .offset = 0, .size = 0x100};
       },
       ""},
      {"slice past window end",
       [](Application& a) {
         a.inputs[0].slices[1] = RegionSlice{.tile = 1, .address = 0xE7F00, .offset = 0, .size = 0x101};
       },
       "binding x references invalid tile memory"},
      {"slice below window", [](Application& a) { a.weights[0].slices[0].address = 0x4BFFF; },
       "binding w references invalid tile memory"},
      {"slice on a tile without image", [](Application& a) { a.outputs[1].slices[0].tile = 2; },
       "binding profile.cycles references invalid tile memory"},
      {"slice address overflow",
       [](Application& a) {
         // The same 32-bit wrap as the segment row; slices report it as "binding address
         // overflow".
         a.inputs[0].slices[0].address = 0xFFFFFFF0;
         a.inputs[0].slices[0].size = 0x20;
       },
       "binding address overflow"},
      // Host page table.
      {"duplicate page id", [](Application& a) { a.host_exchange.pages[1].id = 2; }, "invalid host page table"},
      {"required page missing", [](Application& a) { a.host_exchange.required_pages.push_back(7); },
       "invalid host page table"},
      // Host calls.
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 7; },
       "invalid host startup protocol"},
      {"command word at page end", [](Application& a) { a.host_exchange.command_offset = 4096 - 4; }, ""},
      {"command word past page end", [](Application& a) { a.host_exchange.command_offset = 4096 - 3; },
       "invalid host startup protocol"},
      {"command offset overflowing", [](Application& a) { a.host_exchange.command_offset = 0xFFFFFFFFFFFFFFFE; },
       "invalid host startup protocol"},
      {"command location unchecked without calls",
       [](Application& a) {
         // With no calls the command location is never looked up, so the missing page 7 passes.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 7;
       },
       ""},
      {"call without invocations", [](Application& a) { run_call(a).invocations = 0; },
       "host call run has no invocations"},
      {"output batch ends short", [](Application& a) { run_call(a).output_batch_ends.clear(); },
       "host call run output batches cover 0 of 1 slices"},
      {"input slice on a missing page", [](Application& a) { run_call(a).inputs[1].page = 3; },
       "host call run references missing page"},
      {"output slice past its page", [](Application& a) { run_call(a).outputs[0].page_offset = 65536 - 19; },
       "host call run exceeds page bounds"},
      {"output slice up to its page end", [](Application& a) { run_call(a).outputs[0].page_offset = 65536 - 20; }, ""},
      {"host slice offset overflowing",
       [](Application& a) {
         // The offset plus the length wraps past 2^64, yet the result is still the page bounds
         // message rather than a separate overflow message.
         run_call(a).inputs[0].page_offset = 0xFFFFFFFFFFFFFFF0;
         run_call(a).inputs[0].length = 0x20;
       },
       "host call run exceeds page bounds"},
  };
  return table;
}

// For every row, validate() must leave the edited application equal to a copy taken before the
// call. A failure must be the Invalid case carrying exactly the expected detail, with the prefixed
// message and no source error.
TEST(Validate, RulesAndMessages) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Application application = full_application();
    c.edit(application);
    Application const before = application;
    auto result = application.validate();
    EXPECT_EQ(application, before);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), PackageError::Invalid{c.expected});
      EXPECT_EQ(result.error().message(), "invalid package: " + c.expected);
      EXPECT_FALSE(result.error().source().has_value());
    }
  }
}

// An application with nothing set fails on the missing tiles; validate() is called twice on the
// same const object and gives that result both times.
TEST(Validate, DefaultApplicationHasNoTiles) {
  Application const application;
  EXPECT_EQ(application.compiler_version, "0.1.0");
  EXPECT_EQ(application.host_exchange, HostExchange{});
  ASSERT_FALSE(application.validate());
  EXPECT_EQ(application.validate().error().message(), "invalid package: application has no tiles");
}

// Boundaries must be non-zero, strictly increasing and at most the slice count, and the last one
// must equal it. Traced: {3,3} fails at the second 3, which is not above 3; {2,6} fails at 6,
// above 5; {2,4} has valid boundaries but covers only 4 of 5. Empty ends pass only with zero
// slices.
TEST(Validate, HostBatchEnds) {
  struct BatchCase {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    std::string expected;
  };
  std::vector<BatchCase> const table = {
      {{2, 5}, 5, ""},
      {{}, 0, ""},
      {{0, 5}, 5, "host call run has invalid input batch boundary 0"},
      {{3, 3}, 5, "host call run has invalid input batch boundary 3"},
      {{2, 6}, 5, "host call run has invalid input batch boundary 6"},
      {{2, 4}, 5, "host call run input batches cover 4 of 5 slices"},
      {{}, 2, "host call run input batches cover 0 of 2 slices"},
  };
  for (const BatchCase& c : table) {
    // Rows that expect success trace with an empty label.
    SCOPED_TRACE(c.expected);
    auto result = validate_host_batch_ends("run", "input", c.ends, c.slices);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), PackageError::Invalid{c.expected});
    }
  }
}

}  // namespace
}  // namespace txu_package
