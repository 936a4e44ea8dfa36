// Host transfer planning: pieces, phases, staging, host calls and pages, and every tile's programs.
#include "txu_codegen/host/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "txu_codegen/host/tile_host_program.hpp"
#include "txu_exchange/host_packets.hpp"
#include "txu_package/segment_flags.hpp"

namespace txu_codegen::host {
namespace {

using ::testing::ElementsAre;
using txu_package::Binding;
using txu_package::HostSlice;
using txu_package::RegionSlice;

// Host programs are placed from this address; the random test expects every segment that is not
// read-only data to lie between it and host_program_end.
constexpr std::uint32_t base = 0x5A000;
constexpr std::uint16_t tiles = 16;

// Every tile gets the single free data range [0x60000, 0x62000), which the random test uses to
// bound read-only data segments.
std::vector<std::vector<AddressRange>> free_ranges(std::uint16_t count = tiles) {
  return std::vector<std::vector<AddressRange>>(count, {{0x60000, 0x62000}});
}

// Only the name and the slices vary between bindings in these tests.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f32", {1}, std::move(slices)};
}

RegionSlice slice(std::uint32_t tile, std::uint32_t address, std::uint64_t offset, std::uint64_t size) {
  return RegionSlice{tile, address, offset, size};
}

// Reports the failure message and falls back to an empty plan, so a failing case shows its error
// before the expectations that follow.
HostPackagePlan plan_ok(const std::vector<Binding>& weights, const std::vector<Binding>& inputs,
                        const std::vector<Binding>& outputs) {
  auto const ranges = free_ranges();
  auto result = plan(weights, inputs, outputs, tiles, base, ranges);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : HostPackagePlan{};
}

TEST(HostPlan, NoBindingsGiveAnEmptyExchange) {
  auto const result = plan_ok({}, {}, {});
  EXPECT_EQ(result.host_exchange, txu_package::HostExchange{});
  EXPECT_EQ(result.host_programs, std::vector<HostProgram>(tiles));
  EXPECT_EQ(result.segments, std::vector<std::vector<txu_package::Segment>>(tiles));
  EXPECT_EQ(result.host_program_end, base);
  EXPECT_EQ(result.host_staging_address, 0u);
}

TEST(HostPlan, ZeroByteBindingsGiveAnEmptyRun) {
  // The input binding has no slices and the output slice has size 0, so there are no pieces and no
  // ranks. The run call is still emitted with 0 phases, and page 1 is sized for one rank.
  auto const result = plan_ok({}, {binding("x", {})}, {binding("output.0", {slice(3, 0x70000, 0, 0)})});
  const auto& exchange = result.host_exchange;
  ASSERT_EQ(exchange.calls.size(), 1u);
  EXPECT_EQ(exchange.calls[0].name, "run");
  EXPECT_EQ(exchange.calls[0].phases, 0u);
  EXPECT_THAT(exchange.pages, ElementsAre(txu_package::HostPage{0, 4096}, txu_package::HostPage{1, 4096}));
  EXPECT_THAT(exchange.required_pages, ElementsAre(0u, 1u));
  EXPECT_EQ(exchange.startup_mark, 0x17u);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    EXPECT_EQ(result.host_programs[t], HostProgram{});
    ASSERT_EQ(result.segments[t].size(), 1u);  // the idle program
  }
  EXPECT_EQ(result.host_staging_address, staging_window);
}

TEST(HostPlan, LongSliceMovesInPiecesThroughTheStagingWindow) {
  // One 10000-byte slice on tile 3, the only ranked tile, gives pieces of 4096, 4096 and 1808
  // bytes, all at page-1 offset 0, in three phases, and 2*3-1 = 5 run phases.
  auto const result = plan_ok({}, {binding("x", {slice(3, 0x70000, 0, 10000)})}, {});
  const auto& run = result.host_exchange.calls.at(0);
  EXPECT_THAT(run.inputs,
              ElementsAre(HostSlice{1, 0, 0, 4096}, HostSlice{1, 0, 4096, 4096}, HostSlice{1, 0, 8192, 1808}));
  EXPECT_THAT(run.input_batch_ends, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(run.phases, 5u);
  const HostProgram& program = result.host_programs[3];
  ASSERT_EQ(program.before.size(), 3u);
  EXPECT_TRUE(program.prologue.empty());
  EXPECT_TRUE(program.after.empty());
  for (const HostPhase& phase : program.before) EXPECT_TRUE(phase.active);
  // The pieces arrive in the staging window; each descriptor names the piece's real destination.
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Each active phase's run table addresses a descriptor segment whose first four bytes, read
    // little-endian, hold the piece's destination.
    auto const table = *program.before[i].run_table;
    auto const descriptor = std::ranges::find(result.segments[3], table, &txu_package::Segment::address);
    ASSERT_NE(descriptor, result.segments[3].end());
    std::uint32_t const destination = descriptor->data[0] | descriptor->data[1] << 8 | descriptor->data[2] << 16 |
                                      static_cast<std::uint32_t>(descriptor->data[3]) << 24;
    EXPECT_EQ(destination, 0x70000 + 4096 * i);
  }
  // The expected code for the first phase: a 4096-byte piece with stream address 4096 into the
  // staging window, since rank 0 sits one piece past the start.
  auto const staged =
      txu_exchange::assemble_host_to_tile_target_program(3, staging_window, 4096, 4096, target_headers_address);
  ASSERT_TRUE(staged);
  auto const operation = txu_exchange::wrap_host_target_operation(3, staged->words);
  ASSERT_TRUE(operation);
  auto const code = std::ranges::find(result.segments[3], program.before[0].value, &txu_package::Segment::address);
  ASSERT_NE(code, result.segments[3].end());
  EXPECT_EQ(code->data, words(*operation));
  // Every other tile follows the three phases idly (tile 1 requests for tile 3).
  EXPECT_EQ(result.host_programs[4].before.size(), 3u);
  EXPECT_FALSE(result.host_programs[4].before[0].active);
  EXPECT_TRUE(result.host_programs[1].before[0].active);
}

// Binding b starts at 10000, after a's three pieces. Its slice at offset 8 is listed first yet
// lands at 10008, and b's 16-byte span moves the offset to 10016.
TEST(HostPlan, CollectCutsSlicesAndLaysBindingsBackToBack) {
  std::uint64_t offset = 0;
  std::vector<Binding> const bindings = {binding("a", {slice(3, 0x70000, 0, 10000)}),
                                         binding("b", {slice(4, 0x71000, 8, 8), slice(4, 0x72000, 0, 8)})};
  auto const pieces = collect(bindings, Direction::TileToHost, offset);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 5u);
  EXPECT_EQ((*pieces)[1].tile_address, 0x71000u);
  EXPECT_EQ((*pieces)[2].tile_address, 0x72000u);
  EXPECT_EQ((*pieces)[2].length, 1808u);
  EXPECT_EQ((*pieces)[3].buffer_offset, 10000u + 8);
  EXPECT_EQ((*pieces)[4].buffer_offset, 10000u);
  EXPECT_EQ(offset, 10016u);
}

// Tile 5 has four pieces and tile 9, inserted second, has one. The first phase takes the head of
// both in tile order, then tile 5 moves alone for three more phases.
TEST(HostPlan, BatchMovesOnePiecePerTileAndPhase) {
  std::vector<PendingTransfer> pieces;
  for (std::uint32_t i = 0; i < 4; ++i) {
    pieces.push_back({5, Direction::HostToTile, 0x70000 + 64 * i, 64, 64 * i, 0, std::nullopt});
  }
  pieces.insert(pieces.begin() + 1, PendingTransfer{9, Direction::HostToTile, 0x70000, 64, 256, 0, std::nullopt});
  auto const batches = batch(pieces, {{5, 0}, {9, 1}});
  ASSERT_TRUE(batches);
  EXPECT_THAT(batches->batch_ends, ElementsAre(2u, 3u, 4u, 5u));
  ASSERT_EQ(batches->phases.size(), 4u);
  ASSERT_EQ(batches->phases[0].transfers.size(), 2u);
  // Rank 0 streams at 4096 and rank 1 at 8192; tile 9's host slice sits at page-1 offset 4096 with
  // buffer offset 256.
  EXPECT_EQ(batches->phases[0].transfers[0].stream_address, 4096u);
  EXPECT_EQ(batches->phases[0].transfers[1].tile, 9u);
  EXPECT_EQ(batches->phases[0].transfers[1].stream_address, 8192u);
  EXPECT_EQ(batches->slices[1], (HostSlice{1, 4096, 256, 64}));
  // The last phase carries tile 5's fourth piece, at 0x70000 + 3*64.
  EXPECT_EQ(batches->phases[3].transfers[0].tile_address, 0x70000u + 192);
}

TEST(HostPlan, WeightsInitializeAndRunOffsetsRestart) {
  auto const result =
      plan_ok({binding("w", {slice(2, 0x70000, 0, 8192)})}, {}, {binding("output.0", {slice(7, 0x71000, 0, 64)})});
  const auto& calls = result.host_exchange.calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "initialize");
  EXPECT_EQ(calls[0].phases, 4u);
  EXPECT_THAT(calls[0].input_batch_ends, ElementsAre(1u, 2u));
  EXPECT_EQ(calls[1].name, "run");
  EXPECT_EQ(calls[1].phases, 1u);
  EXPECT_THAT(calls[1].outputs, ElementsAre(HostSlice{1, 4096, 0, 64}));  // tile 7 ranks second
  EXPECT_THAT(result.host_exchange.pages, ElementsAre(txu_package::HostPage{0, 4096}, txu_package::HostPage{1, 8192}));
  // Tile 2 has no output yet still follows the one output phase.
  EXPECT_EQ(result.host_programs[2].prologue.size(), 2u);
  EXPECT_EQ(result.host_programs[2].after.size(), 1u);

  auto const with_inputs =
      plan_ok({binding("w", {slice(2, 0x70000, 0, 64)})}, {binding("x", {slice(2, 0x71000, 0, 64)})}, {});
  // The input call's offsets restart at 0 rather than following the 64 weight bytes.
  EXPECT_EQ(with_inputs.host_exchange.calls[1].inputs.at(0).buffer_offset, 0u);
}

TEST(HostPlan, Failures) {
  auto const ranges = free_ranges();
  // A 10-byte piece is rejected by the exchange encoder, not by the planner.
  std::vector<Binding> const odd = {binding("x", {slice(3, 0x70000, 0, 10)})};
  EXPECT_EQ(plan({}, odd, {}, tiles, base, ranges).error().message(),
            "exchange encoding failed: host exchange address or length is not encodable");
  std::vector<Binding> const fine = {binding("x", {slice(3, 0x70000, 0, 16)})};
  // One more tile than the 16 range lists.
  EXPECT_EQ(plan({}, fine, {}, tiles + 1, base, ranges).error().message(),
            "invalid package build: host plan has no data ranges for every tile");
  // A slice of 2^32 bytes does not fit the 32-bit length.
  std::vector<Binding> const huge = {binding("x", {slice(3, 0x70000, 0, std::uint64_t{1} << 32)})};
  EXPECT_EQ(plan({}, huge, {}, tiles, base, ranges).error().message(),
            "integer conversion failed: out of range integral type conversion attempted");
  // The second piece starts at 0xFFFFF000 + 4096 = 0x100000000, which is past 32 bits.
  std::vector<Binding> const wrapping = {binding("x", {slice(3, 0xFFFFF000, 0, 8192)})};
  EXPECT_EQ(plan({}, wrapping, {}, tiles, base, ranges).error().message(),
            "invalid package build: host tile address overflow");
}

// The fixed seed makes the random bindings repeatable. Sizes are multiples of 4 from 0 to 12000,
// each slice goes to a random tile, and each binding's slices are laid back to back.
TEST(HostPlan, RandomPackageKeepsEveryTileInStepAndInsideItsRanges) {
  std::mt19937 rng(7);
  auto const pick = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  auto const random_bindings = [&](const char* prefix, std::size_t count) {
    std::vector<Binding> out;
    for (std::size_t b = 0; b < count; ++b) {
      std::vector<RegionSlice> slices;
      std::uint64_t offset = 0;
      for (std::uint32_t s = pick(1, 4); s > 0; --s) {
        std::uint64_t const size = 4 * pick(0, 3000);
        slices.push_back(slice(pick(0, tiles - 1), 0x70000 + 0x4000 * static_cast<std::uint32_t>(b), offset, size));
        offset += size;
      }
      out.push_back(binding(prefix + std::to_string(b), std::move(slices)));
    }
    return out;
  };
  auto const weights = random_bindings("w", 2);
  auto const inputs = random_bindings("x", 2);
  auto const outputs = random_bindings("output.", 2);
  auto const result = plan_ok(weights, inputs, outputs);
  const auto& calls = result.host_exchange.calls;
  // The initialize call is present only when there are two calls, and run is always last.
  std::size_t const weight_phases = calls.size() == 2 ? calls[0].input_batch_ends.size() : 0;
  std::size_t const input_phases = calls.back().input_batch_ends.size();
  std::size_t const output_phases = calls.back().output_batch_ends.size();
  for (std::uint16_t t = 0; t < tiles; ++t) {
    const HostProgram& program = result.host_programs[t];
    // Every tile, active or idle, has one program phase per host phase of each call.
    EXPECT_EQ(program.prologue.size(), weight_phases);
    EXPECT_EQ(program.before.size(), input_phases);
    EXPECT_EQ(program.after.size(), output_phases);
    auto segments = result.segments[t];
    std::ranges::sort(segments, {}, &txu_package::Segment::address);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& segment = segments[i];
      // Computed in 64 bits so address plus size cannot wrap.
      std::uint64_t const end = std::uint64_t{segment.address} + segment.memory_size;
      if (segment.flags == txu_package::SegmentFlags::read_only_data) {
        EXPECT_GE(segment.address, 0x60000u);
        EXPECT_LE(end, 0x62000u);
      } else {
        EXPECT_GE(segment.address, base);
        EXPECT_LE(end, result.host_program_end);
      }
      // Once sorted by address, each segment must end before the next one begins.
      if (i + 1 < segments.size()) {
        EXPECT_LE(end, segments[i + 1].address) << "tile " << t;
      }
    }
  }
}

}  // namespace
}  // namespace txu_codegen::host
