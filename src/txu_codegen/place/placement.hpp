// Tile memory placement: a byte address in its tile's SRAM for every block value of a projected
// program, and per tile the standard memory that no placed value occupies.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/arena.hpp"
#include "txu_codegen/place/placement_error.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::place {

// Standard ranges must lie inside [standard_floor, standard_ceiling).
inline constexpr std::uint32_t standard_floor = 0x586E0;
inline constexpr std::uint32_t standard_ceiling = 0x80000;

struct Placement {
  // Every placed block value's tile byte address; members of an alias group share one.
  std::map<low::graph::BlockValueId, std::uint32_t> addresses;
  // Per tile, the standard arena's bytes that no placed group occupies at any time, ascending.
  std::vector<std::vector<AddressRange>> free_ranges;

  friend bool operator==(const Placement&, const Placement&) = default;
};

// Places every block value of `program`. `standard_ranges`: sorted, disjoint ranges inside
// [0x586E0, 0x80000); `offset` (below 0x8000) shifts the start of the interleaved arena. Tiles
// are placed in parallel on `pool`; the result does not depend on the worker count, and when
// tiles fail the lowest failing tile's error is returned.
std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const AddressRange> standard_ranges,
                                                           std::uint32_t offset, zelvor::WorkerPool& pool);

}  // namespace txu_codegen::place
