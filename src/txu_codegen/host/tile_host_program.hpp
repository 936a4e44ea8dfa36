// The host programs of one tile: for every host phase of the package, whether the tile is idle,
// moves its own piece, requests the exchange for its group of tiles, or both; the wrapped exchange
// operations placed from the tile's host-program base, and their data blocks and descriptors placed
// in free tile SRAM.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/host/data_arena.hpp"
#include "txu_codegen/host/transfer.hpp"
#include "txu_codegen/host_program.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::host {

struct TileHostPlan {
  std::vector<HostPhase> phases;               // one per phase of the package, in phase order
  std::vector<txu_package::Segment> segments;  // in creation order
  std::uint32_t program_end = 0;               // just after the tile's last program
  friend bool operator==(const TileHostPlan&, const TileHostPlan&) = default;
};

std::expected<TileHostPlan, package::PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                                  std::uint32_t base, std::vector<AddressRange> ranges);

// The tiles `tile` requests the host exchange for in `phase`: every transfer tile t with
// t & 0x3D == tile, in phase order.
std::vector<std::uint16_t> xreq_targets(std::uint16_t tile, const Phase& phase);

// Words as little-endian bytes.
std::vector<std::uint8_t> words(std::span<const std::uint32_t> values);

// `value` rounded up to a multiple of `alignment` (a power of two), or nothing on overflow.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace txu_codegen::host
