// Where a package's program tiles run: the T1472 physical identifier of a logical tile, the
// execution topology of a program's first n tiles, and the logical tile of every physical tile.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "txu_codegen/package/package_build_error.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::package {

// The T1472 physical identifier of logical tile `logical` (below 1472).
std::uint16_t t1472_physical_tile(std::uint16_t logical);

// The topology of T1472 logical tiles 0..tile_count-1, in logical order.
std::expected<txu_exchange::Topology, PackageBuildError> execution_topology(std::uint16_t tile_count);

// The T1472 logical tile of every physical tile 0..1471, indexed by physical tile.
std::expected<std::vector<std::uint16_t>, PackageBuildError> t1472_logical_tiles();

}  // namespace txu_codegen::package
