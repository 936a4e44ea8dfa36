/*
 * Exercises StressPackage's readback validation, static dump, failure context and live exchange
 * state. The readback tests need no device: expected words are packed into a byte buffer by
 * bytes_of. The diagnostic tests share the two_rows fixture. The two device tests drive a
 * simulated device through Simulated, which maps logical tiles to physical ones through the t1472
 * topology before writing a tile's context 0 or its memory, so the expected text names physical
 * ids taken from that same mapping.
 */
#include "brakkel/exchange_stress/stress_package.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_exchange/topology.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"

namespace brakkel::exchange_stress {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Packs each word low byte first, four bytes per word: 0x01020304 becomes 04 03 02 01, the order
// validate_readbacks reads the output in.
std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

TEST(Readbacks, SpansAreMatchedInOrderFromTheFirstByte) {
  StressPackage package;
  EXPECT_TRUE(package.validate_readbacks({}).has_value());  // no spans: silent success

  package.expected_spans = {{.words = {1, 2}, .address = 0x80000, .tile = 0},
                            {.words = {3}, .address = 0x80010, .tile = 2}};
  // The two spans take words 0..1 and word 2 of the output regardless of their addresses, the
  // trailing 99 is left unread, and the pass line counts 2 spans and 3 words.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(package.validate_readbacks(bytes_of({1, 2, 3, 99})).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exchangeWide hardwareReadback=PASS spans=2 words=3\n");

  // Two words cover only the first span, so the second span finds no bytes and the whole check
  // fails as truncated.
  auto truncated = package.validate_readbacks(bytes_of({1, 2}));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "paired exchange host output is truncated");
}

TEST(Readbacks, TwentyDifferingWordsListTheFirstSixteen) {
  StressPackage package;
  std::vector<std::uint32_t> expected(24, 7);
  package.expected_spans = {{.words = expected, .address = 0x8A0C0, .tile = 5}};
  std::vector<std::uint32_t> read = expected;
  // Words 4 to 23 are overwritten with their index, but word 7 stays 7 and matches, so 19 words
  // differ; the message lists the first 16 as (index, expected, read), from index 4 up to 20.
  for (std::size_t i = 4; i < 24; ++i) read[i] = static_cast<std::uint32_t>(i);
  auto result = package.validate_readbacks(bytes_of(read));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "paired exchange corrupted logical tile 5 at 0x8a0c0: [(4, 7, 4), (5, 7, 5), (6, 7, 6), (8, 7, 8), "
            "(9, 7, 9), (10, 7, 10), (11, 7, 11), (12, 7, 12), (13, 7, 13), (14, 7, 14), (15, 7, 15), (16, 7, 16), "
            "(17, 7, 17), (18, 7, 18), (19, 7, 19), (20, 7, 20)]");
}

// Two rows: an idle row without a case and the row of case 0; one transfer 1 -> [2].
StressPackage two_rows() {
  // Each row ends at start plus 4 × its longest program: 0x5C000 + 4 × 1 = 0x5C004 and 0x5C008 + 4
  // × 2 = 0x5C010.
  StressPackage package;
  package.active_tiles = 4;
  package.rows = {{.case_index = std::nullopt,
                   .programs = {{0, {0x43A00000}}, {3, {0x43A00000}}},
                   .start = 0x5C000,
                   .end = 0x5C004},
                  {.case_index = 0, .programs = {{1, {0x40000000, 0x43A00000}}}, .start = 0x5C008, .end = 0x5C010}};
  package.transfers = {{.destinations = {2},
                        .destination_addresses = {0x60000},
                        .timing = {.pointer_cycles = {9},
                                   .payload_ends = {12},
                                   .receive_ends = {14},
                                   .send_start = 3,
                                   .send_end = 5,
                                   .sender_end = 6,
                                   .end = 14},
                        .case_index = 0,
                        .source_address = 0x65004,
                        .words = 2,
                        .requested_offset = 0,
                        .encoded_offset = 1,
                        .source = 1}};
  return package;
}

TEST(StaticDiagnostic, ListsTheCaseTransfersAndPrograms) {
  StressPackage const package = two_rows();
  auto text = package.static_diagnostic(0);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Destination addresses print in decimal (0x60000 = 393216), the sender range comes from
  // send_start..send_end, and the receiver ranges come from pointer_cycles..payload_ends.
  EXPECT_THAT(*text, StartsWith("exchangeCase=0 row=0x5c008..0x5c010\ntransfers:\nsource=1 address=0x65004 "
                                "destinations=[2] addresses=[393216] words=2 requestedOffset=0 encodedOffset=1 "
                                "sender=3..5 receivers=[9]..[12]\nprograms:\ntile=1 words=2 events="));
  // No row or transfer carries case 1, and asking for it is an error rather than an empty dump.
  auto missing = package.static_diagnostic(1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exchange diagnostic case 1 is out of range");
}

struct Simulated {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();
  txu_driver::Device device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();

  void set(std::uint16_t logical, std::uint32_t state, std::uint32_t pc, std::uint32_t status = 0) {
    // Maps the logical index to its physical tile before writing context 0, the only context these
    // tests use.
    std::uint32_t const physical = topology.physical_ids()[logical];
    sim->inspect([&](txu_sim::State& s) {
      auto& c = s.contexts(physical).contexts[0];
      c.state = state;
      c.pc = pc;
      c.status = status;
    });
  }
  void store(std::uint16_t logical, std::uint32_t address, std::uint32_t value) {
    std::uint32_t const physical = topology.physical_ids()[logical];
    sim->inspect([&](txu_sim::State& s) { s.sram.tile(physical).write_u32(address, value); });
  }
};

TEST(FailureContext, StoppedRowsTransfersAndRowDiagnostics) {
  Simulated s;
  StressPackage const package = two_rows();
  s.set(0, 2, 0x5C000);  // in the idle row, read back intact
  s.store(0, 0x5C000, 0x43A00000);
  s.set(1, 2, 0x5C00C);  // in the row of case 0, whose word 0 reads back wrong
  s.store(1, 0x5C008, 0x40000001);
  s.store(1, 0x5C00C, 0x43A00000);
  s.set(2, 2, 0x4C000);  // outside every row: left out
  s.set(5, 2, 0x5C008);  // not active: left out
  // Only tiles 0 and 1 are both active and stopped inside a row; their pcs print as 0x5C000 =
  // 376832 and 0x5C00C = 376844, and the transfer's source address 0x65004 prints as 413700.
  std::string const text = package.failure_context(s.device);
  std::uint16_t const p0 = s.topology.physical_ids()[0];
  std::uint16_t const p1 = s.topology.physical_ids()[1];
  EXPECT_THAT(text, StartsWith(fmt::format("random exchange failure; stoppedRows=[(0, {}, None, 376832), (1, {}, "
                                           "Some(0), 376844)]; transfers=[(0, 1, [2], 2, 413700, [393216])]; "
                                           "rowDiagnostics=[(0, {}, None, 376832, 0, [], Ok(",
                                           p0, p1, p0)));
  // Tile 1's row word 0 was stored as 0x40000001 against the program's 0x40000000, so its mismatch
  // list holds (0, 1073741824, 1073741825), while tile 0 reads back intact and lists none.
  EXPECT_THAT(text, HasSubstr(fmt::format("(1, {}, Some(0), 376844, 1, [(0, 1073741824, 1073741825)], Ok(", p1)));
}

TEST(LiveState, ReadsStatusAndPcOnlyOfStoppedTiles) {
  Simulated s;
  StressPackage package = two_rows();
  s.set(1, 1, 0x5C008);  // running
  s.set(2, 2, 0x5C00C, 0xA0);
  std::string const text = package.live_exchange_state(s.device);
  std::uint16_t const p1 = s.topology.physical_ids()[1];
  std::uint16_t const p2 = s.topology.physical_ids()[2];
  // Tiles 1 and 2, and 1's pair partner when it is active.
  EXPECT_THAT(text, HasSubstr(fmt::format("logical=1 physical={} context=Ok(1) ererr=Ok(None) exchange=Ok((", p1)));
  // The running tile 1 shows no status or pc, since those are read only from stopped tiles; tile
  // 2's status 0xA0 and pc 0x5C00C appear as 160 and 376844.
  EXPECT_THAT(text, HasSubstr("status=None pc=None"));
  EXPECT_THAT(text, HasSubstr(fmt::format("logical=2 physical={} context=Ok(2) ererr=Ok(None) exchange=Ok((", p2)));
  EXPECT_THAT(text, HasSubstr("status=Some(Ok(160)) pc=Some(Ok(376844))"));

  package.active_tiles = 0;  // every named tile, partners included, at or above the active count
  EXPECT_EQ(package.live_exchange_state(s.device), "");
}

}  // namespace
}  // namespace brakkel::exchange_stress
