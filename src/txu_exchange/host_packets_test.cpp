/*
 * Checks the host packet planners, the program assemblers and the operation wrappers against fixed
 * expected words. Chunk lists are compared either whole or through their byte sizes. Each
 * assembler is checked for its program words, its header table and the error kind it returns for
 * each refused input. Some expectations are built from the planner's own output, so a header
 * change in the planner carries into them. The wrapper tests fix where the Sync words and the
 * program's final word land in the wrapped sequence.
 */
#include "txu_exchange/host_packets.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelvor/debug_format.hpp"

namespace txu_exchange {
namespace {

// Keeps only the byte counts of the chunks, for tests that fix how a range is cut but not its
// headers.
std::vector<std::uint32_t> sizes(const std::vector<HostTransferChunk>& chunks) {
  std::vector<std::uint32_t> out;
  for (const auto& chunk : chunks) out.push_back(chunk.bytes);
  return out;
}

// 100 bytes from aperture offset 0x180 go as one 64-byte packet and then a 36-byte one. header0's
// low bits carry the offset over 32 (0x180 gives 0xC, 0x1C0 gives 0xE). The second header1 carries
// host offset 64 as 64 >> 2 = 16, above a length field of 36 / 4 = 9.
TEST(HostPackets, HostToTileCutsLargeThenSmallPackets) {
  auto const chunks = plan_host_to_tile(5, 0x50180, 0, 100);
  ASSERT_TRUE(chunks);
  std::vector<HostTransferChunk> const expected = {
      {0xEC000200 | (5u << 15) | 0xC, 0x80000000 | 1, 0x50180, 0, 64},
      {0xCC000200 | (5u << 15) | 0xE, 0x80000000 | (16u << 4) | 9, 0x501C0, 64, 36},
  };
  EXPECT_EQ(*chunks, expected);
}

TEST(HostPackets, HostToTilePacketSizes) {
  auto const one_k = plan_host_to_tile(0, 0x50000, 0, 1024);
  ASSERT_TRUE(one_k);
  ASSERT_EQ(one_k->size(), 1u);
  EXPECT_EQ((*one_k)[0].header1 & 0xF, 0u);  // 1024 bytes written as length 0
  // From host address 0x1000, 2048 bytes give two full 1024-byte packets.
  EXPECT_EQ(sizes(plan_host_to_tile(0, 0x50000, 0x1000, 2048).value()), (std::vector<std::uint32_t>{1024, 1024}));
  // Cut at the 4096-byte boundary of the host stream.
  EXPECT_EQ(sizes(plan_host_to_tile(0, 0x50000, 4096 - 128, 256).value()), (std::vector<std::uint32_t>{128, 128}));
  // Never 64-aligned: 32-byte small packets until at most 60 bytes remain.
  auto const unaligned = plan_host_to_tile(0, 0x50180, 4, 200);
  ASSERT_TRUE(unaligned);
  // Host address 4 plus any multiple of 32 is never a multiple of 64, so five 32-byte packets
  // carry 160 bytes and a last packet carries 40. That packet's header1 holds host address 164 >>
  // 2 above a length field of 40 / 4 = 10.
  EXPECT_EQ(sizes(*unaligned), (std::vector<std::uint32_t>{32, 32, 32, 32, 32, 40}));
  EXPECT_EQ(unaligned->back().header0, 0xCC000200 | ((0x50180u + 160 - 0x50000) >> 5));
  EXPECT_EQ(unaligned->back().header1, (164u >> 2) << 4 | 10);
  EXPECT_EQ(unaligned->back().tile_address, 0x50180u + 160);
}

TEST(HostPackets, TileToHostUsesSmallerLargePackets) {
  // Here 512 bytes go as two 256-byte packets, where host-to-tile would use packets of up to 1024.
  auto const chunks = plan_tile_to_host(3, 0x60000, 0, 512);
  ASSERT_TRUE(chunks);
  std::vector<HostTransferChunk> const expected = {
      {0xA0000000 | (3u << 15), 0x80000000 | 4, 0x60000, 0, 256},
      {0xA0000000 | (3u << 15), 0x80000000 | (4u << 4) | 4, 0x60100, 256, 256},
  };
  EXPECT_EQ(*chunks, expected);
}

TEST(HostPackets, RefusesUnencodableRanges) {
  ExchangeError const refused = ExchangeError::HostPacket{};
  // The inputs refused, in order: an empty range, a 6-byte length, host address 2, landing offset
  // 0x10, tile 4096, and a landing address past host_aperture_last.
  EXPECT_EQ(plan_host_to_tile(0, 0x50000, 0, 0).error(), refused);
  EXPECT_EQ(plan_host_to_tile(0, 0x50000, 0, 6).error(), refused);
  EXPECT_EQ(plan_host_to_tile(0, 0x50000, 2, 8).error(), refused);
  EXPECT_EQ(plan_host_to_tile(0, 0x50010, 0, 8).error(), refused);
  EXPECT_EQ(plan_host_to_tile(4096, 0x50000, 0, 8).error(), refused);
  EXPECT_EQ(plan_host_to_tile(0, 0x54000, 0, 8).error(), refused);
  // A 40-byte packet cut at the host stream's 4096-byte boundary leaves the next landing address
  // unaligned.
  EXPECT_EQ(plan_host_to_tile(0, 0x50000, 4096 - 40, 100).error(), refused);
  // The range runs out of the aperture.
  EXPECT_EQ(plan_host_to_tile(0, 0x53C00, 0, 2048).error(), refused);
  // A range whose end would pass 2^32 (0xFFFFFFF0 + 16) is refused, both for a host address and
  // for a tile address.
  EXPECT_EQ(plan_host_to_tile(0, 0x50000, 0xFFFFFFF0, 16).error(), refused);
  EXPECT_EQ(plan_tile_to_host(0, 0x60002, 0, 8).error(), refused);
  EXPECT_EQ(plan_tile_to_host(0, 0xFFFFFFF0, 0, 16).error(), refused);
  EXPECT_EQ(plan_tile_to_host(4096, 0x60000, 0, 8).error(), refused);
}

TEST(HostPackets, RefusesTileNumbersThatCollideWithHeaderBits) {
  // Bit 11 of a tile number would land on header bit 26, a flag of the packet.
  EXPECT_TRUE(plan_host_to_tile(2047, 0x50000, 0, 8));
  EXPECT_EQ(plan_host_to_tile(2048, 0x50000, 0, 8).error(), ExchangeError::HostPacket{});
  EXPECT_TRUE(plan_tile_to_host(2047, 0x60000, 0, 8));
  EXPECT_EQ(plan_tile_to_host(2048, 0x60000, 0, 8).error(), ExchangeError::HostPacket{});
  // The assembler refuses tile 2048 with the same HostPacket error as the planner.
  EXPECT_EQ(assemble_tile_to_host_target_program(2048, 0x60000, 0, 8, 0x50008, 0x50160).error(),
            ExchangeError::HostPacket{});
}

TEST(HostPackets, HostToTileTargetProgram) {
  // 3072 bytes give three 1024-byte packets. The first word carries the word count 3072 / 4 = 768,
  // and the third word adds twice the table address.
  auto const program = assemble_host_to_tile_target_program(1, 0x50180, 0, 3072, 0x50008);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->words, (std::vector<std::uint32_t>{0x19800000 | 768, 0x438080A6, 0x78200003 + 2 * 0x50008,
                                                        0x70200003, 0x70200003, 0x41800000, 0x43A00000}));
  auto const chunks = plan_host_to_tile(1, 0x50180, 0, 3072).value();
  // The table holds one header0/header1 pair per packet. Only the last header0 keeps bits 26 and
  // 27 (0x0C000000); the mask 0xF3FFFFFF clears them in the others.
  ASSERT_EQ(program->table.size(), 6u);
  EXPECT_EQ(program->table[0], chunks[0].header0 & 0xF3FFFFFF);
  EXPECT_EQ(program->table[2], chunks[1].header0 & 0xF3FFFFFF);
  EXPECT_EQ(program->table[4], chunks[2].header0);
  EXPECT_EQ(program->table[4] & 0x0C000000, 0x0C000000u);
  EXPECT_EQ(program->table[5], chunks[2].header1);

  // Table address 0x50004 is a packet error, while 0x100000 is refused because it does not fit the
  // send instruction's operand.
  EXPECT_EQ(assemble_host_to_tile_target_program(1, 0x50180, 0, 64, 0x50004).error(), ExchangeError::HostPacket{});
  EXPECT_EQ(assemble_host_to_tile_target_program(1, 0x50180, 0, 64, 0x100000).error(),
            ExchangeError::Schedule{rule::send_instruction_operand});
  // The planner's refusal comes first, even with a bad table address.
  EXPECT_EQ(assemble_host_to_tile_target_program(1, 0x50180, 0, 0, 0x50004).error(), ExchangeError::HostPacket{});
  // A word count beyond the 20-bit immediate is refused, never truncated.
  EXPECT_EQ(assemble_host_to_tile_target_program(1, 0x50000, 0, 0x400000, 0x50008).error(),
            ExchangeError::HostPacket{});
}

TEST(HostPackets, TileToHostTargetProgram) {
  // 16 bytes from 0x60000, with the table at 0x50008 and the window at 0x50160, give four table
  // words and eight program words.
  auto const program = assemble_tile_to_host_target_program(3, 0x60000, 0, 16, 0x50008, 0x50160);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->table, (std::vector<std::uint32_t>{0x80018000, 0x80000004, 0xC801820B, 0x80000000}));
  EXPECT_EQ(program->words, (std::vector<std::uint32_t>{0x19800001, 0x438080A6, 0x782A0013, 0x786C0003, 0x40A0000D,
                                                        0x782A0023, 0x41800000, 0x43A00000}));

  // Returns word 4 when its bits from 19 up match those of 0x40A00000, and nothing otherwise. A
  // 64-byte transfer puts such a word there with low bits 1; a 128-byte transfer does not.
  auto const delay_after_data = [](std::uint32_t bytes) -> std::optional<std::uint32_t> {
    auto const p = assemble_tile_to_host_target_program(0, 0x60000, 0, bytes, 0x50008, 0x50160).value();
    return p.words[4] >> 19 == 0x40A00000 >> 19 ? std::optional(p.words[4]) : std::nullopt;
  };
  EXPECT_EQ(delay_after_data(64), 0x40A00001u);
  EXPECT_EQ(delay_after_data(128), std::nullopt);

  ExchangeError const refused = ExchangeError::HostPacket{};
  // Refused in turn: table address 0x5000C, window 0x50170, and window 0x54000 past the aperture.
  // Table and tile addresses of 0x100000 fail the send operand rule.
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x60000, 0, 16, 0x5000C, 0x50160).error(), refused);
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x60000, 0, 16, 0x50008, 0x50170).error(), refused);
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x60000, 0, 16, 0x50008, 0x54000).error(), refused);
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x60000, 0, 16, 0x100000, 0x50160).error(),
            ExchangeError::Schedule{rule::send_instruction_operand});
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x100000, 0, 16, 0x50008, 0x50160).error(),
            ExchangeError::Schedule{rule::send_instruction_operand});
}

TEST(HostPackets, RequestProgramMasks) {
  std::vector<std::uint16_t> const targets = {0, 64, 768, 1791};
  auto const program = assemble_host_xreq_program_for_targets(targets, 0x50000);
  ASSERT_TRUE(program);
  // The program is two words, and the first adds twice the table address. The table is two masks;
  // bit n of the second mask stands for group 24 + n, so group 55 (tile 1791) is bit 31.
  EXPECT_EQ(program->words, (std::vector<std::uint32_t>{0x78200003 + 2 * 0x50000, 0x43A00000}));
  // Groups 0 and 2 in the first mask; group 24 (tile 768) and 55 (tile 1791) in the second.
  EXPECT_EQ(program->table, (std::vector<std::uint32_t>{0b101, 1u | (1u << 31)}));
  // Tile 2 belongs to group 1 (the odd pair of the row).
  EXPECT_EQ(assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{2}, 0x50000)->table[0], 0b10u);

  // An empty target list and table address 0x50004 are packet errors, while 0x100000 breaks the
  // send operand rule.
  EXPECT_EQ(assemble_host_xreq_program_for_targets({}, 0x50000).error(), ExchangeError::HostPacket{});
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x50004).error(), ExchangeError::HostPacket{});
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x100000).error(),
            ExchangeError::Schedule{rule::send_instruction_operand});
  // Group 56 would wrap onto group 24's bit.
  EXPECT_EQ(assemble_host_xreq_program_for_targets(std::vector<std::uint16_t>{1792}, 0x50000).error(),
            ExchangeError::HostPacket{});
}

TEST(HostPackets, WrapsHostOperations) {
  // The wrapper puts two opening words and the Sync word before the body and repeats the Sync word
  // after it. The program's last word, 0x43A00000, moves to the very end, after two closing words.
  std::vector<std::uint32_t> const program = {0x41800000, 0x43A00000};
  EXPECT_EQ(wrap_host_target_operation(3, program).value(),
            (std::vector<std::uint32_t>{0x19800601, 0x438080A0, 0x41800007, 0x41800000, 0x41800007, 0x19800640,
                                        0x438080A0, 0x43A00000}));
  EXPECT_EQ(wrap_host_xreq_operation(3, program).value()[2], 0x4180000Fu);
  // A program that does not end in 0x43A00000, including an empty one, breaks
  // host_target_operation_return. Tile 4096 is past max_host_operation_tile.
  EXPECT_EQ(wrap_host_operation(3, std::vector<std::uint32_t>{0x41800000}, 0x41800007).error(),
            ExchangeError::Schedule{rule::host_target_operation_return});
  EXPECT_EQ(wrap_host_operation(3, {}, 0x41800007).error(),
            ExchangeError::Schedule{rule::host_target_operation_return});
  EXPECT_EQ(wrap_host_operation(4096, program, 0x41800007).error(), ExchangeError::HostPacket{});
}

TEST(HostPackets, WrapsCombinedOperation) {
  // The combined wrapper opens with a Sync 15 word and keeps the target's first two words. After
  // them it inserts the request program's first word, 0x78200003 + 2 * table address. It closes
  // with a Sync 7 word before the shared closing words.
  std::vector<std::uint32_t> const target = {0x19800004, 0x438080A6, 0x782A0013, 0x41800000, 0x43A00000};
  EXPECT_EQ(
      wrap_combined_host_operation(2, target, 0x50000).value(),
      (std::vector<std::uint32_t>{0x19800600, 0x438080A0, 0x4180000F, 0x19800004, 0x438080A6, 0x78200003 + 2 * 0x50000,
                                  0x782A0013, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  // 0x43A00000 must be the target's last word; a word after it breaks local_host_operation_return.
  // A two-word target breaks local_host_operation_prefix, and so does table address 0x50004.
  EXPECT_EQ(wrap_combined_host_operation(2, std::vector<std::uint32_t>{0, 0x43A00000, 0}, 0x50000).error(),
            ExchangeError::Schedule{rule::local_host_operation_return});
  EXPECT_EQ(wrap_combined_host_operation(2, std::vector<std::uint32_t>{0, 0x43A00000}, 0x50000).error(),
            ExchangeError::Schedule{rule::local_host_operation_prefix});
  EXPECT_EQ(wrap_combined_host_operation(2, target, 0x50004).error(),
            ExchangeError::Schedule{rule::local_host_operation_prefix});
  // Tile 4096 is a packet error, and table address 0x100000 breaks the send operand rule.
  EXPECT_EQ(wrap_combined_host_operation(4096, target, 0x50000).error(), ExchangeError::HostPacket{});
  EXPECT_EQ(wrap_combined_host_operation(2, target, 0x100000).error(),
            ExchangeError::Schedule{rule::send_instruction_operand});
}

}  // namespace
}  // namespace txu_exchange
