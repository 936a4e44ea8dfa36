// Per-tile memory-class allocation: the allocation requests of one tile and class (iterated groups
// and plain alias groups), served in lifetime order by an arena, and the byte size of a group.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/place/arena.hpp"
#include "txu_codegen/place/placement_error.hpp"
#include "txu_codegen/place/placement_tables.hpp"

namespace txu_codegen::place {

struct AllocationRequest {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (alias-group root, offset from the start)
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
};

// Bytes of one memory element: 16 KiB of standard, 32 KiB of interleaved memory.
constexpr std::uint32_t memory_element_bytes(mid::layout::MemoryClass memory_class) {
  return memory_class == mid::layout::MemoryClass::Txu21Standard ? 0x4000 : 0x8000;
}

// The size of a group: the largest member's stored bytes plus the tail bytes, rounded up to whole
// memory elements of the first member's class when the requirement asks for them.
std::expected<std::uint32_t, PlacementError> allocation_bytes(std::span<const low::graph::BlockValue> values,
                                                              std::span<const low::graph::BlockValueId> members,
                                                              const Requirement& requirement);

// The allocation requests of `tile` and `memory_class` in serving order: iterated groups, then plain
// groups by root, stably sorted by lifetime. `iterated_roots` (sorted) are the roots of this tile's
// iterated groups, which are placed only with their iterated group.
std::expected<std::vector<AllocationRequest>, PlacementError> tile_class_requests(
    const PlacementTables& tables, std::uint16_t tile, mid::layout::MemoryClass memory_class,
    std::span<const std::uint32_t> iterated_roots);

// Appends the address of every block value of `request` placed at `start` to `addresses`.
std::expected<void, PlacementError> record_addresses(
    const PlacementTables& tables, const AllocationRequest& request, std::uint32_t start,
    std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>& addresses);

// Places every group of `tile` and `memory_class` in `arena` in serving order and appends the
// address of each of their block values to `addresses`. A request that does not fit ends the pass
// with `OutOfMemory`, after the ERROR event "tile allocation does not fit" when `report_failure`.
std::expected<void, PlacementError> allocate_tile_class(
    const PlacementTables& tables, std::uint16_t tile, mid::layout::MemoryClass memory_class,
    std::span<const std::uint32_t> iterated_roots, Arena& arena,
    std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>& addresses, bool report_failure);

}  // namespace txu_codegen::place
