// Host transfers: pieces of binding slices awaiting a host phase, batched transfers, and the host
// synchronization phases they move in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace txu_codegen::host {

// The tile-memory addresses of host traffic inside the host exchange aperture.
inline constexpr std::uint32_t request_data_address = 0x50000;
inline constexpr std::uint32_t target_headers_address = 0x50008;
inline constexpr std::uint32_t tile_to_host_window = 0x50160;
inline constexpr std::uint32_t staging_window = 0x50180;
// The largest piece, and the staging page every transferring tile owns in host page 1.
inline constexpr std::uint32_t piece_bytes = 4096;

enum class Direction : std::uint8_t { HostToTile, TileToHost };

struct PendingTransfer {
  std::uint16_t tile = 0;  // physical
  Direction direction = Direction::HostToTile;
  std::uint32_t tile_address = 0;
  std::uint32_t length = 0;          // 1 to 4096 bytes
  std::uint64_t buffer_offset = 0;   // in the call's input or output bytes
  std::uint32_t stream_address = 0;  // 0 until batched
  std::optional<std::uint32_t> staging_address;
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

struct Transfer {
  std::uint16_t tile = 0;
  Direction direction = Direction::HostToTile;
  std::uint32_t tile_address = 0;
  std::uint32_t length = 0;
  std::uint32_t stream_address = 0;              // the host stream address of the tile's staging page
  std::optional<std::uint32_t> staging_address;  // the real destination of a staged piece
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The transfers of one host synchronization phase: at most one per tile, ascending tiles, never
// empty.
struct Phase {
  std::vector<Transfer> transfers;
  friend bool operator==(const Phase&, const Phase&) = default;
};

}  // namespace txu_codegen::host
