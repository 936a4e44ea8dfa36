// Host-exchange packet planning, target and request programs, and host operation wrapping.
#include "txu_exchange/host_packets.hpp"

#include <algorithm>

#include "txu_exchange/words.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange {
namespace {

constexpr std::uint32_t host_page_bytes = 4096;  // no packet crosses a boundary of the host stream
// Large packets move whole 64-byte units and address the host in those units. Small packets count
// 4-byte words and hold at most 60 bytes, whose 15 words fit below the units shifted left by 4.
constexpr std::uint32_t large_unit = 64;
constexpr std::uint32_t max_small_bytes = 60;
constexpr std::uint32_t small_cut_bytes = 32;
// Per-direction ceilings for one large packet. Both are multiples of 64.
constexpr std::uint32_t max_large_host_to_tile = 1024;
constexpr std::uint32_t max_large_tile_to_host = 256;
// header1 holds the unit count shifted left by 4 with the tile's low bit at bit 31. A count below
// 2^27 keeps bit 31 free.
constexpr std::uint32_t max_host_units = 1u << 27;
// Largest table or program address an Explicit SEND of 4-byte units can name.
constexpr std::uint32_t max_send_table_address = 0xFFFFC;
constexpr std::uint32_t max_setzi_immediate = 0xFFFFF;  // 20-bit immediate of the word-count setzi

constexpr std::uint32_t setzi_word = 0x19800000;
constexpr std::uint32_t exchange_config_write = 0x438080A6;
constexpr std::uint32_t header_pair_send = 0x78200003;      // Explicit SEND of 2 words, both directions
constexpr std::uint32_t header_pair_continue = 0x70200003;  // Offset SEND of the next 2 words
constexpr std::uint32_t host_op_prefix = 0x19800600;
constexpr std::uint32_t host_op_config = 0x438080A0;
constexpr std::uint32_t host_op_restore = 0x19800640;
constexpr std::uint32_t host_target_sync = 0x41800007;
constexpr std::uint32_t host_xreq_sync = 0x4180000F;
constexpr std::uint32_t host_to_tile_small = 0xCC000200;
constexpr std::uint32_t host_to_tile_large = 0xEC000200;
constexpr std::uint32_t tile_to_host_small = 0x80000000;
constexpr std::uint32_t tile_to_host_large = 0xA0000000;
constexpr std::uint32_t tile_to_host_close = 0xC8000200;
// Header flag bits kept only on the last packet of a host-to-tile table.
constexpr std::uint32_t non_last_header_mask = 0xF3FFFFFF;
constexpr std::uint32_t min_tile_to_host_packet_words = 18;

enum class Way : std::uint8_t { HostToTile, TileToHost };

// Packet and address limits fail as HostPacket. SEND operands out of range fail as the Schedule
// rule send_instruction_operand.
std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected<ExchangeError>(ExchangeError::HostPacket{});
}
std::unexpected<ExchangeError> send_operand_error() {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule::send_instruction_operand});
}

// The address's offset from the aperture base is stored shifted right by 5, so it must lie on a
// 32-byte step.
constexpr bool aperture_ok(std::uint32_t address) {
  return address >= host_aperture_base && address <= host_aperture_last && address % 32 == 0;
}

// Address of an Explicit SEND of the 2-word header pair at `table` (4-byte units).
constexpr std::uint32_t header_send_from(std::uint32_t table) { return header_pair_send + 2 * table; }

// Splits a transfer into packets that never cross a 4096-byte host page. At a 64-byte-aligned host
// address with at least 64 bytes of page room, it takes the largest multiple of 64 up to the
// direction's maximum. Otherwise it takes the remaining room if that is at most 60 bytes, else 32.
// For example, 200 bytes from host address 4064 become 32 bytes (to the page end), then 128 from
// 4096, then a small 40 from 4224.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_packets(Way way, std::uint16_t tile,
                                                                          std::uint32_t tile_address,
                                                                          std::uint32_t host_address,
                                                                          std::uint32_t bytes) {
  bool const inbound = way == Way::HostToTile;
  // These reject the transfer before any packet is planned.
  if (bytes == 0 || bytes % 4 != 0 || host_address % 4 != 0 || tile > max_host_packet_tile) return host_packet_error();
  // Inbound tile addresses are aperture slots and need 32-byte alignment. Outbound addresses need
  // only word alignment.
  if (inbound ? tile_address % 32 != 0 : tile_address % 4 != 0) return host_packet_error();
  std::uint32_t const max_large = inbound ? max_large_host_to_tile : max_large_tile_to_host;
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  while (remaining > 0) {
    std::uint32_t const room = std::min(host_page_bytes - host_address % host_page_bytes, remaining);
    bool const large = host_address % large_unit == 0 && room >= large_unit;
    std::uint32_t const n = large ? std::min(room, max_large) / large_unit * large_unit
                                  : (room <= max_small_bytes ? room : small_cut_bytes);
    // Checked for every packet, since the tile address advances with each one.
    if (inbound && !aperture_ok(tile_address)) return host_packet_error();
    if (n < 4 || (large && (n < large_unit || n % large_unit != 0 || host_address % large_unit != 0))) {
      return host_packet_error();
    }
    // The unit matches the packet size: 64-byte units for large packets, 4-byte units for small
    // ones.
    std::uint32_t const units = large ? host_address / large_unit : host_address / 4;
    if (units >= max_host_units) return host_packet_error();
    std::uint32_t const length_field = large ? (n / large_unit) & 0xF : n / 4;  // 1024 bytes wrap to 0
    std::uint32_t const t = tile;
    std::uint32_t header0 = 0;
    if (inbound) {
      header0 =
          (large ? host_to_tile_large : host_to_tile_small) | (t << 15) | ((tile_address - host_aperture_base) >> 5);
    } else {
      header0 = (large ? tile_to_host_large : tile_to_host_small) | (t << 15);
    }
    // The length field stays below 16: at most 15 words for a small packet, and 0 to 15 units
    // after the mask for a large one.
    std::uint32_t const header1 = ((t & 1) << 31) | (units << 4) | length_field;
    chunks.push_back(HostTransferChunk{header0, header1, tile_address, host_address, n});
    // Either address overflowing 32 bits rejects the whole transfer.
    if (__builtin_add_overflow(host_address, n, &host_address)) return host_packet_error();
    if (__builtin_add_overflow(tile_address, n, &tile_address)) return host_packet_error();
    remaining -= n;
  }
  return chunks;
}

// Frames a host operation. It starts with three words: the tile-tagged prefix, the config word and
// the chosen synchronization word. Then come head and body, then a fixed four-word tail ending in
// return_word. The reserve of 7 counts these framing words.
std::vector<std::uint32_t> wrap(std::uint16_t tile, std::uint32_t first_sync, std::span<const std::uint32_t> head,
                                std::span<const std::uint32_t> body) {
  std::vector<std::uint32_t> out;
  out.reserve(head.size() + body.size() + 7);
  out.push_back(host_op_prefix | (tile & 0x3Du));
  out.push_back(host_op_config);
  out.push_back(first_sync);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  for (std::uint32_t const w : {host_target_sync, host_op_restore, host_op_config, return_word}) out.push_back(w);
  return out;
}

}  // namespace

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t aperture_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes) {
  return plan_packets(Way::HostToTile, tile, aperture_address, host_address, bytes);
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes) {
  return plan_packets(Way::TileToHost, tile, tile_address, host_address, bytes);
}

std::expected<HostExchangeProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t tile,
                                                                                       std::uint32_t aperture_address,
                                                                                       std::uint32_t host_address,
                                                                                       std::uint32_t bytes,
                                                                                       std::uint32_t table_address) {
  // Planning errors come first. The checks below run only for a transfer that plans cleanly.
  ZELVOR_TRY_ASSIGN(auto chunks, plan_host_to_tile(tile, aperture_address, host_address, bytes));
  // The transfer's word count travels in a 20-bit immediate.
  if (bytes / 4 > max_setzi_immediate) return host_packet_error();
  // Each table entry is an 8-byte header pair.
  if (table_address % 8 != 0) return host_packet_error();
  if (table_address > max_send_table_address) return send_operand_error();

  HostExchangeProgram result;
  result.words.reserve(chunks.size() + 5);
  // bytes >> 2 is the transfer's word count, which the check above keeps within 20 bits.
  result.words.push_back(setzi_word | (bytes >> 2));
  result.words.push_back(exchange_config_write);
  // The first header pair is sent explicitly from the table, and each further chunk adds one
  // Offset SEND of the next pair. For example, three chunks give setzi, config, one explicit SEND,
  // two continuing SENDs, sync and return.
  result.words.push_back(header_send_from(table_address));
  for (std::size_t k = 1; k < chunks.size(); ++k) result.words.push_back(header_pair_continue);
  result.words.push_back(sync_word(0));
  result.words.push_back(return_word);

  result.table.reserve(2 * chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    bool const last = k + 1 == chunks.size();
    result.table.push_back(last ? chunks[k].header0 : chunks[k].header0 & non_last_header_mask);
    result.table.push_back(chunks[k].header1);
  }
  return result;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t table_address, std::uint32_t window) {
  ZELVOR_TRY_ASSIGN(auto chunks, plan_tile_to_host(tile, tile_address, host_address, bytes));
  if (table_address % 8 != 0) return host_packet_error();

  TileToHostProgram result;
  // Computed in 64 bits so a long table cannot wrap past 2^32. table_end is where the closing pair
  // goes, right after the chunk pairs.
  std::uint64_t const table_words = 2 * std::uint64_t{chunks.size()};
  std::uint64_t const table_end = std::uint64_t{table_address} + 4 * table_words;
  if (table_words > 0x3FFFFFFF || table_end > 0xFFFFFFFFu) return host_packet_error();
  if (tile > max_host_packet_tile || window % 32 != 0 || window < host_aperture_base || window > host_aperture_last) {
    return host_packet_error();
  }
  result.table.reserve(table_words + 2);
  for (const auto& chunk : chunks) {
    result.table.push_back(chunk.header0);
    result.table.push_back(chunk.header1);
  }
  std::uint32_t const t = tile;
  // The closing pair names the window's aperture slot. Its second word carries only the tile's low
  // bit.
  result.table.push_back(tile_to_host_close | (t << 15) | ((window - host_aperture_base) >> 5));
  result.table.push_back((t & 1) << 31);

  result.words.push_back(setzi_word | 1);
  result.words.push_back(exchange_config_write);
  // For each chunk k, a SEND of its header pair from table_address + 8k is followed by a SEND of
  // its w data words from the chunk's tile address. A padding word is added when w is below 18.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const HostTransferChunk& chunk = chunks[k];
    std::uint64_t const pair_address = std::uint64_t{table_address} + 8 * std::uint64_t{k};
    // Checked per chunk, as later pairs lie further into the table.
    if (pair_address > max_send_table_address) return send_operand_error();
    result.words.push_back(header_send_from(static_cast<std::uint32_t>(pair_address)));
    std::uint32_t const w = chunk.bytes / 4;
    if (chunk.tile_address > 0xFFFFF || w < 1 || w > max_send_words) return send_operand_error();
    result.words.push_back(0x78000003u | ((w - 1) << 21) | ((chunk.tile_address & 0xFFFFCu) << 1));
    // Every packet occupies at least 20 cycles.
    if (w < min_tile_to_host_packet_words) result.words.push_back(0x40A00000u | (17 - w));
  }
  // The closing pair's SEND is range-checked too, after all chunk words are built.
  if (table_end > 0xFFFFF) return send_operand_error();
  result.words.push_back(header_send_from(static_cast<std::uint32_t>(table_end)));
  result.words.push_back(sync_word(0));
  result.words.push_back(return_word);
  return result;
}

std::expected<HostExchangeProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t table_address) {
  if (targets.empty() || table_address % 8 != 0) return host_packet_error();
  // Groups above 55 would wrap onto the mask bits of other groups.
  if (std::ranges::any_of(targets, [](std::uint16_t t) { return t > max_host_request_tile; })) {
    return host_packet_error();
  }
  // Each target sets one bit in a two-word mask. Its group is 2·(t >> 6) plus bit 1 of t, so each
  // 64-tile block splits into two groups by bit 1. For example, tile 130 is group 5, bit 5 of the
  // first word. Groups 24 and up go to the second word at (group + 8) mod 32, so group 24 lands on
  // bit 0 and group 55 on bit 31. Duplicate targets set the same bit again.
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  for (std::uint16_t const t : targets) {
    std::uint32_t const group = 2 * (std::uint32_t{t} >> 6) + ((std::uint32_t{t} >> 1) & 1);
    if (group < 24) {
      first |= 1u << group;
    } else {
      second |= 1u << ((group + 8) % 32);
    }
  }
  if (table_address > max_send_table_address) return send_operand_error();
  // The request program is one Explicit SEND of the mask pair, then return_word.
  return HostExchangeProgram{{header_send_from(table_address), return_word}, {first, second}};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t synchronization_word) {
  if (program.empty() || program.back() != return_word) {
    return std::unexpected(ExchangeError::Schedule{rule::host_target_operation_return});
  }
  if (tile > max_host_operation_tile) return host_packet_error();
  // The program's final return_word is dropped, since wrap appends its own tail ending in one.
  return wrap(tile, synchronization_word, {}, program.first(program.size() - 1));
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, host_target_sync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, host_xreq_sync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> target_program, std::uint32_t request_table_address) {
  if (target_program.empty() || target_program.back() != return_word) {
    return std::unexpected(ExchangeError::Schedule{rule::local_host_operation_return});
  }
  // At least three words are needed: two kept in front and the final return.
  if (target_program.size() < 3 || request_table_address % 8 != 0) {
    return std::unexpected(ExchangeError::Schedule{rule::local_host_operation_prefix});
  }
  if (tile > max_host_operation_tile) return host_packet_error();
  if (request_table_address > max_send_table_address) return send_operand_error();
  // The target's first two words come before a SEND of the request table. Its remaining words, up
  // to the dropped return_word, form the body. For example, five words keep words 0 and 1 in front
  // and words 2 and 3 as the body, all under the request synchronization word.
  std::uint32_t const head[] = {target_program[0], target_program[1], header_send_from(request_table_address)};
  return wrap(tile, host_xreq_sync, head, target_program.subspan(2, target_program.size() - 3));
}

}  // namespace txu_exchange
