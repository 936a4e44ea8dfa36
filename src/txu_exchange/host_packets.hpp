// Host-exchange traffic: cutting host-to-tile and tile-to-host byte ranges into packets with
// their header words, the target programs that move them, the host exchange request program,
// and the wrapping of such programs into complete local host operations.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_exchange/error.hpp"

namespace txu_exchange {

// Base of the tile's host exchange aperture and the end of the range a packet may land in.
inline constexpr std::uint32_t host_aperture_base = 0x50000;
inline constexpr std::uint32_t host_aperture_last = 0x53FFF;
// Tile numbers carried in packet headers are 11 bits: bit 11 would fall on a header flag bit.
inline constexpr std::uint16_t max_host_packet_tile = 2047;
// Request masks cover the groups 0..55, so request targets end below tile 1792.
inline constexpr std::uint16_t max_host_request_tile = 1791;
// Tile numbers the local host operation wrappers accept.
inline constexpr std::uint16_t max_host_operation_tile = 4095;

struct HostTransferChunk {
  std::uint32_t header0 = 0;
  std::uint32_t header1 = 0;
  std::uint32_t tile_address = 0;  // aperture landing address (host-to-tile) or source address (tile-to-host)
  std::uint32_t host_address = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// The exchange-program words a tile runs and the packet header table those words send, which
// the caller places at the table address given to the assembler.
struct HostExchangeProgram {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> table;

  friend bool operator==(const HostExchangeProgram&, const HostExchangeProgram&) = default;
};

using TileToHostProgram = HostExchangeProgram;

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t aperture_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes);

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes);

std::expected<HostExchangeProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t tile,
                                                                                       std::uint32_t aperture_address,
                                                                                       std::uint32_t host_address,
                                                                                       std::uint32_t bytes,
                                                                                       std::uint32_t table_address);

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t table_address, std::uint32_t window);

std::expected<HostExchangeProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t table_address);

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t synchronization_word);

// wrap_host_operation with Sync 7.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program);

// wrap_host_operation with Sync 15.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program);

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> target_program, std::uint32_t request_table_address);

}  // namespace txu_exchange
