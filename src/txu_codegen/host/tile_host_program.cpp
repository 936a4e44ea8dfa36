// Per-tile host programs: exchange operations, data blocks and descriptors of every host phase.
#include "txu_codegen/host/tile_host_program.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "txu_exchange/host_packets.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::host {

namespace {

using package::IntegerConversionError;
using package::PackageBuildError;

// Takes part in a host phase's synchronisation without moving data.
constexpr std::uint32_t idle_program[] = {0x40C00001, 0x41800001, 0x43A00000};
constexpr std::uint32_t max_block_words = 255;
constexpr std::uint32_t max_staged_bytes = 0x1FFFFFF;
constexpr std::uint32_t no_request_bit = 1u << 23;

std::unexpected<PackageBuildError> address_overflow() {
  return std::unexpected(package::invalid("host plan address overflow"));
}

// Binary search over the phase's transfers by tile, relying on the phase keeping them in ascending
// tile order; yields null when the tile moves nothing in this phase.
const Transfer* own_transfer(std::uint16_t tile, const Phase& phase) {
  auto const found = std::ranges::lower_bound(phase.transfers, tile, {}, &Transfer::tile);
  return found != phase.transfers.end() && found->tile == tile ? &*found : nullptr;
}

}  // namespace

// The sum is formed in 64 bits so that values near the top of the range don't wrap; e.g. 0x5A014
// with alignment 8 gives 0x5A018, while 0xFFFFFFF9 gives nothing.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  std::uint64_t const rounded = (std::uint64_t{value} + alignment - 1) & ~std::uint64_t{alignment - 1};
  if (rounded > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

// Lowest byte first: 0x11223344 becomes 44 33 22 11; the output is always four times as long as
// the input.
std::vector<std::uint8_t> words(std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (std::uint32_t const w : values) {
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 24));
  }
  return out;
}

std::vector<std::uint16_t> xreq_targets(std::uint16_t tile, const Phase& phase) {
  std::vector<std::uint16_t> targets;
  // A tile with any bit outside 0x3D set can never equal `t & 0x3D`, so the scan is skipped; tiles
  // 2 and 64 get no targets this way.
  if ((tile & ~0x3Du) != 0) return targets;  // no transfer tile masks to it
  for (const Transfer& transfer : phase.transfers) {
    if ((transfer.tile & 0x3D) == tile) targets.push_back(transfer.tile);
  }
  return targets;
}

std::expected<TileHostPlan, PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                         std::uint32_t base, std::vector<AddressRange> ranges) {
  // Rejecting anything above 0xFFFFFFF8 keeps base + 7 within 32 bits, which is what makes the
  // dereference of `align_up` on the next line sound.
  if (base > 0xFFFFFFF8u) return address_overflow();
  std::uint32_t const base8 = *align_up(base, 8);
  DataArena arena(std::move(ranges));
  // Maps the exact words of each data block already placed to its address, so that an identical
  // block in a later phase reuses the earlier copy.
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_blocks;

  TileHostPlan plan;
  plan.phases.reserve(phases.size());
  auto const add_segment = [&plan](std::span<const std::uint32_t> content, std::uint32_t address,
                                   std::uint32_t flags) -> std::expected<void, PackageBuildError> {
    // 0x3FFFFFFF words is the largest count whose byte size, 0xFFFFFFFC, still fits 32 bits.
    if (content.size() > 0x3FFFFFFFu) return std::unexpected(IntegerConversionError{});
    auto const bytes = static_cast<std::uint32_t>(content.size() * 4);
    plan.segments.push_back({address, bytes, flags, words(content)});
    return {};
  };
  // Returns the address just past `word_count` words, or nothing if that end passes 4 GiB.
  auto const advance = [](std::uint32_t address, std::size_t word_count) -> std::optional<std::uint32_t> {
    std::uint64_t const end = std::uint64_t{address} + 4 * std::uint64_t{word_count};
    if (end > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(end);
  };

  // Every plan starts with the idle program at the aligned base, and every idle phase points its
  // value at that same address.
  ZELVOR_TRY(add_segment(idle_program, base8, txu_package::SegmentFlags::code));
  auto next = advance(base8, std::size(idle_program));
  if (!next) return address_overflow();

  for (const Phase& phase : phases) {
    const Transfer* own = own_transfer(tile, phase);
    std::vector<std::uint16_t> const targets = xreq_targets(tile, phase);
    // Planning rejects transfer tiles of 4096 and above; should one reach this point, a tile that
    // moves its own piece fails, and one that would only request stays out of the phase.
    bool const unencodable_target = std::ranges::any_of(targets, [](std::uint16_t t) { return t >= 4096; });
    if (unencodable_target && own != nullptr)
      return std::unexpected(txu_exchange::ExchangeError(txu_exchange::ExchangeError::HostPacket{}));
    // A tile that neither moves a piece nor requests for any tile only follows the
    // synchronisation, using the idle program; in the other branch below, no own piece means the
    // request program exists.
    if ((own == nullptr && targets.empty()) || unencodable_target) {
      plan.phases.push_back(HostPhase{std::nullopt, base8, false});
      continue;
    }

    std::optional<txu_exchange::HostExchangeProgram> own_program;
    if (own != nullptr) {
      // Only a tile-to-host piece is given the tile-to-host window; a host-to-tile piece uses only
      // the target headers.
      ZELVOR_TRY_ASSIGN(own_program,
                        own->direction == Direction::TileToHost
                            ? txu_exchange::assemble_tile_to_host_target_program(
                                  tile, own->tile_address, own->stream_address, own->length, target_headers_address,
                                  tile_to_host_window)
                            : txu_exchange::assemble_host_to_tile_target_program(
                                  tile, own->tile_address, own->stream_address, own->length, target_headers_address));
    }
    std::optional<txu_exchange::HostExchangeProgram> request_program;
    if (!targets.empty()) {
      ZELVOR_TRY_ASSIGN(request_program,
                        txu_exchange::assemble_host_xreq_program_for_targets(targets, request_data_address));
    }

    std::vector<std::uint32_t> block;
    std::expected<std::vector<std::uint32_t>, txu_exchange::ExchangeError> operation;
    // When the tile does both, the block holds the request table first and then the own table, and
    // the operation is the combined wrapper.
    if (own_program && request_program) {
      block = request_program->table;
      block.insert(block.end(), own_program->table.begin(), own_program->table.end());
      operation = txu_exchange::wrap_combined_host_operation(tile, own_program->words, request_data_address);
    } else if (own_program) {
      block = own_program->table;
      operation = txu_exchange::wrap_host_target_operation(tile, own_program->words);
    } else {
      block = request_program->table;
      operation = txu_exchange::wrap_host_xreq_operation(tile, request_program->words);
    }
    ZELVOR_TRY(operation);

    // Each operation starts on an 8-byte boundary after the previous program; e.g. base 0x5A004
    // puts the idle program at 0x5A008, ending at 0x5A014, so the first operation lands at
    // 0x5A018.
    auto const operation_address = align_up(*next, 8);
    if (!operation_address) return address_overflow();
    ZELVOR_TRY(add_segment(*operation, *operation_address, txu_package::SegmentFlags::code));
    next = advance(*operation_address, operation->size());
    if (!next) return address_overflow();

    std::uint32_t block_address = 0;
    // Blocks are matched by content, so two phases with equal tables share one read-only segment
    // and one allocation.
    if (auto const found = placed_blocks.find(block); found != placed_blocks.end()) {
      block_address = found->second;
    } else {
      if (block.size() > 0x3FFFFFFFu) return std::unexpected(IntegerConversionError{});
      ZELVOR_TRY_ASSIGN(auto allocated, arena.allocate(static_cast<std::uint32_t>(block.size() * 4)));
      block_address = allocated;
      ZELVOR_TRY(add_segment(block, block_address, txu_package::SegmentFlags::read_only_data));
      placed_blocks.emplace(block, block_address);
    }

    bool const staged = own != nullptr && own->staging_address.has_value();
    // The block's word count must fit the descriptor's top byte (at most 255), and a staged length
    // of at most 0x1FFFFFF bytes gives at most 0x7FFFFF words, which stays below bit 23.
    if (block.size() > max_block_words || (staged && own->length > max_staged_bytes)) {
      return std::unexpected(package::invalid("host descriptor is not encodable"));
    }
    // Word 0 is the staging destination (0 when not staged); word 1 packs block words in bits 24
    // to 31, bit 23 when the tile requests nothing, and the staged length in words; word 2 is the
    // block address.
    std::uint32_t const descriptor[] = {
        staged ? *own->staging_address : 0,
        static_cast<std::uint32_t>(block.size()) << 24 | (targets.empty() ? no_request_bit : 0) |
            (staged ? own->length / 4 : 0),
        block_address,
    };
    // Each active phase gets its own 12-byte descriptor, even when its data block is shared.
    ZELVOR_TRY_ASSIGN(auto const descriptor_address, arena.allocate(sizeof descriptor));
    ZELVOR_TRY(add_segment(descriptor, descriptor_address, txu_package::SegmentFlags::read_only_data));
    // The phase records the descriptor as its run table and the operation address as its operand.
    plan.phases.push_back(HostPhase{descriptor_address, *operation_address, true});
  }
  // When every phase is idle, this is still the end of the idle program.
  plan.program_end = *next;
  return plan;
}

}  // namespace txu_codegen::host
