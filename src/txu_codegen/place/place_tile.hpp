// The placement of one tile: its iterated groups checked for overlap, interleaved values placed
// lowest address first, standard values best fit in the caller's ranges and the interleaved
// memory above the rounded interleaved mark, and the standard bytes left free.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "txu_codegen/place/arena.hpp"
#include "txu_codegen/place/placement_error.hpp"
#include "txu_codegen/place/placement_tables.hpp"

namespace txu_codegen::place {

// The end of the interleaved placement window (exclusive).
inline constexpr std::uint32_t interleaved_end = 0xE7BB0;
inline constexpr std::uint32_t interleaved_base = 0x80000;

struct TilePlacement {
  std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>> addresses;
  std::vector<AddressRange> free_ranges;  // ascending
};

std::expected<TilePlacement, PlacementError> place_tile(const PlacementTables& tables, std::size_t tile);

// The parts of `ranges` (in order) that none of `used` covers.
std::vector<AddressRange> free_parts(std::span<const AddressRange> ranges, std::vector<AddressRange> used);

}  // namespace txu_codegen::place
