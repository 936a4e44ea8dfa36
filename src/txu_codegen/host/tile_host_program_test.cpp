// Per-tile host programs: idle tiles, program placement, requests, shared data blocks, descriptors.
#include "txu_codegen/host/tile_host_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_exchange/host_packets.hpp"
#include "txu_package/segment_flags.hpp"

namespace txu_codegen::host {
namespace {

using ::testing::ElementsAre;
using txu_package::SegmentFlags;

// Base that is not 8-aligned, so tests that pass base + 4 check the rounding up to base + 8.
constexpr std::uint32_t base = 0x5A000;
// A single free range; blocks and descriptors land here, which is why segments at or above 0x60000
// are expected to be read-only data.
std::vector<AddressRange> const free_ranges = {{0x60000, 0x61000}};

// A host-to-tile piece that lands in the staging window and whose real destination is
// `destination`, so every such piece is staged.
Transfer to_tile(std::uint16_t tile, std::uint32_t destination, std::uint32_t length = 4096,
                 std::uint32_t stream = 4096) {
  return Transfer{tile, Direction::HostToTile, staging_window, length, stream, destination};
}

// A tile-to-host piece read from `source`, with no staging destination.
Transfer to_host(std::uint16_t tile, std::uint32_t source, std::uint32_t length = 64, std::uint32_t stream = 4096) {
  return Transfer{tile, Direction::TileToHost, source, length, stream, std::nullopt};
}

// Reassembles little-endian words by shifting in bytes 3, 2, 1, 0 of each group, the reverse of
// `words`.
std::vector<std::uint32_t> words_of(const txu_package::Segment& segment) {
  std::vector<std::uint32_t> out(segment.data.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int b = 3; b >= 0; --b) out[i] = out[i] << 8 | segment.data[4 * i + static_cast<std::size_t>(b)];
  }
  return out;
}

// Returns a static empty segment after recording a failure, so that a missing segment fails the
// test without a dangling reference.
const txu_package::Segment& segment_at(const TileHostPlan& plan, std::uint32_t address) {
  for (const auto& segment : plan.segments) {
    if (segment.address == address) return segment;
  }
  ADD_FAILURE() << "no segment at " << address;
  static txu_package::Segment const none;
  return none;
}

// Transfer tiles 2 and 6 mask to 0 and 4, so tile 9 neither moves nor requests: both phases point
// at the idle program at base + 8, which ends 12 bytes later at base + 20.
TEST(PlanTile, IdleTileHasOnlyTheIdleProgram) {
  std::vector<Phase> const phases = {{{to_tile(2, 0x70000)}}, {{to_tile(6, 0x70000)}}};
  auto const plan = plan_tile(9, phases, base + 4, free_ranges);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 1u);
  EXPECT_EQ(plan->segments[0],
            (txu_package::Segment{base + 8, 12, SegmentFlags::code,
                                  words(std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000})}));
  EXPECT_THAT(plan->phases,
              ElementsAre(HostPhase{std::nullopt, base + 8, false}, HostPhase{std::nullopt, base + 8, false}));
  EXPECT_EQ(plan->program_end, base + 20);
}

TEST(PlanTile, StagedPieceDescriptorAndProgramPlacement) {
  std::vector<Phase> const phases = {{{to_tile(2, 0x70000)}}};
  auto const plan = plan_tile(2, phases, base + 4, free_ranges);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->phases.size(), 1u);
  const HostPhase& phase = plan->phases[0];
  ASSERT_TRUE(phase.active);
  // The idle program ends at base + 20, which rounds up to base + 24.
  EXPECT_EQ(phase.value, base + 24);  // base + 8 + 12, rounded up to 8

  auto const program =
      txu_exchange::assemble_host_to_tile_target_program(2, staging_window, 4096, 4096, target_headers_address);
  ASSERT_TRUE(program);
  auto const operation = txu_exchange::wrap_host_target_operation(2, program->words);
  ASSERT_TRUE(operation);
  EXPECT_EQ(words_of(segment_at(*plan, phase.value)), *operation);
  EXPECT_EQ(plan->program_end, phase.value + 4 * operation->size());

  auto const descriptor = words_of(segment_at(*plan, *phase.run_table));
  ASSERT_EQ(descriptor.size(), 3u);
  auto const block_words = static_cast<std::uint32_t>(program->table.size());
  EXPECT_EQ(descriptor[0], 0x70000u);
  // Tile 2 has a bit outside 0x3D set, so it requests nothing and bit 23 is set; 1024 is the 4096
  // staged bytes counted in words.
  EXPECT_EQ(descriptor[1], (block_words << 24) + (1u << 23) + 1024);
  EXPECT_EQ(words_of(segment_at(*plan, descriptor[2])), program->table);
  for (const auto& segment : plan->segments) {
    EXPECT_EQ(segment.flags, segment.address >= 0x60000 ? SegmentFlags::read_only_data : SegmentFlags::code);
    EXPECT_EQ(segment.memory_size, segment.data.size());
  }
}

// Without a staging address, word 0 and the length bits stay zero, and bit 23 is set because tile
// 2 requests for no tile.
TEST(PlanTile, TileToHostPieceHasNoStagedCopy) {
  std::vector<Phase> const phases = {{{to_host(2, 0x70000)}}};
  auto const plan = plan_tile(2, phases, base, free_ranges);
  ASSERT_TRUE(plan);
  auto const descriptor = words_of(segment_at(*plan, *plan->phases[0].run_table));
  EXPECT_EQ(descriptor[0], 0u);
  EXPECT_EQ(descriptor[1] & 0x7FFFFF, 0u);
  EXPECT_NE(descriptor[1] & (1u << 23), 0u);
}

TEST(PlanTile, RequestTargets) {
  Phase phase;
  for (std::uint16_t t : {2, 5, 64, 69, 70, 133}) phase.transfers.push_back(to_tile(t, 0x70000));
  // 5, 69 and 133 all mask with 0x3D to 5, while 70 masks to 4; 2 and 64 mask to 0, which is why
  // tile 0 gets them.
  EXPECT_THAT(xreq_targets(5, phase), ElementsAre(5, 69, 133));
  EXPECT_THAT(xreq_targets(0, phase), ElementsAre(2, 64));
  EXPECT_TRUE(xreq_targets(2, phase).empty());
  EXPECT_TRUE(xreq_targets(64, phase).empty());
}

TEST(PlanTile, OwnPieceAndRequestCombine) {
  // Tiles 5 and 69 both mask to 5, so tile 5 moves its own piece and also requests for {5, 69}.
  std::vector<Phase> const phases = {{{to_tile(5, 0x70000, 4096, 4096), to_tile(69, 0x70000, 4096, 8192)}}};
  auto const plan = plan_tile(5, phases, base, free_ranges);
  ASSERT_TRUE(plan);
  auto const descriptor = words_of(segment_at(*plan, *plan->phases[0].run_table));
  auto const request =
      txu_exchange::assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{5, 69}, request_data_address);
  auto const own =
      txu_exchange::assemble_host_to_tile_target_program(5, staging_window, 4096, 4096, target_headers_address);
  ASSERT_TRUE(request && own);
  std::vector<std::uint32_t> block = request->table;
  block.insert(block.end(), own->table.begin(), own->table.end());
  EXPECT_EQ(words_of(segment_at(*plan, descriptor[2])), block);
  // Bit 23 is clear because the tile requests, and 1024 words come from its own staged 4096 bytes.
  EXPECT_EQ(descriptor[1], static_cast<std::uint32_t>(block.size()) << 24 | 1024);  // requests: bit 23 clear
  auto const combined = txu_exchange::wrap_combined_host_operation(5, own->words, request_data_address);
  ASSERT_TRUE(combined);
  EXPECT_EQ(words_of(segment_at(*plan, plan->phases[0].value)), *combined);
}

TEST(PlanTile, EqualDataBlocksAreShared) {
  // Tile 1 only requests, for tile 65, in both phases: one data block, two operations and descriptors.
  std::vector<Phase> const phases = {{{to_tile(65, 0x70000)}}, {{to_tile(65, 0x71000)}}};
  // Tile 65 masks to 1, so tile 1 only requests; equal targets in both phases produce equal
  // blocks.
  auto const plan = plan_tile(1, phases, base, free_ranges);
  ASSERT_TRUE(plan);
  // The segments are the idle program, two operations, one shared block and two descriptors.
  ASSERT_EQ(plan->segments.size(), 1u + 2 + 1 + 2);
  auto const first = words_of(segment_at(*plan, *plan->phases[0].run_table));
  auto const second = words_of(segment_at(*plan, *plan->phases[1].run_table));
  EXPECT_EQ(first[2], second[2]);
  EXPECT_NE(*plan->phases[0].run_table, *plan->phases[1].run_table);
  EXPECT_NE(plan->phases[0].value, plan->phases[1].value);
  EXPECT_EQ(first[0], 0u);  // a requesting tile stages nothing
}

TEST(PlanTile, Failures) {
  std::vector<Phase> const phases = {{{to_tile(2, 0x70000)}}};
  // Eight bytes of free SRAM cannot hold the data block, so the arena allocation fails.
  auto const no_room = plan_tile(2, phases, base, {{0x60000, 0x60008}});
  ASSERT_FALSE(no_room);
  EXPECT_THAT(no_room.error().message(), ::testing::StartsWith("invalid package build: insufficient tile SRAM for "));
  // 0xFFFFFFFC is above 0xFFFFFFF8, so the plan is rejected before anything is placed.
  EXPECT_EQ(plan_tile(2, phases, 0xFFFFFFFC, free_ranges).error().message(),
            "invalid package build: host plan address overflow");
  std::vector<Phase> const far_tile = {{{to_tile(4096, 0x70000)}}};
  EXPECT_EQ(plan_tile(4096, far_tile, base, free_ranges).error().message(),
            "exchange encoding failed: host exchange address or length is not encodable");
  // Tile 0 would request for tile 4096: it stays out of the phase.
  auto const requester = plan_tile(0, far_tile, base, free_ranges);
  ASSERT_TRUE(requester);
  EXPECT_FALSE(requester->phases[0].active);
}

}  // namespace
}  // namespace txu_codegen::host
