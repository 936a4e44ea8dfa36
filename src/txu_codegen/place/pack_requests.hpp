// Offline packing of one tile's allocation requests: the largest alignments and sizes first, each at
// the lowest address where it meets no placed request whose lifetime meets its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/place/allocate_tile_class.hpp"
#include "txu_codegen/place/arena.hpp"

namespace txu_codegen::place {

// The start address of every request inside `window`, or nothing when one does not fit. Two
// requests may share bytes exactly when their lifetimes [first, last] are disjoint, as in the
// lifetime-ordered arena. Requests are taken by descending alignment, then descending size, then
// their order in `requests`, so that whole-element values pack without alignment holes between
// smaller ones.
std::optional<std::vector<std::uint32_t>> pack_requests(std::span<const AllocationRequest> requests,
                                                        AddressRange window);

}  // namespace txu_codegen::place
