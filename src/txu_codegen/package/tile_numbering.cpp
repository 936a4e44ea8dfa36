// T1472 tile numbering of packages.
#include "txu_codegen/package/tile_numbering.hpp"

#include <limits>

#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

// Logical tiles go in pairs, 23 pairs to a column. Odd columns run their rows in reverse, two
// columns share each group of four ids, and each row spans 64 ids. Logical 1 gives pair 0, column
// 0, row 0, so physical 2. Logical 46 gives pair 23, column 1, row 22 after reversal, so 22*64+1 =
// 1409. Logical 1471 gives column 31, reversed row 0, so 15*4+2+1 = 63.
std::uint16_t t1472_physical_tile(std::uint16_t logical) {
  std::uint32_t const l = logical;
  std::uint32_t const pair = l / 2;
  std::uint32_t const column = pair / 23;
  std::uint32_t row = pair % 23;
  if (column % 2 == 1) row = 22 - row;
  return static_cast<std::uint16_t>(row * 64 + (column / 2) * 4 + (l % 2) * 2 + column % 2);
}

std::expected<txu_exchange::Topology, PackageBuildError> execution_topology(std::uint16_t tile_count) {
  // The physical ids are listed in logical order. Any error from Topology::create is passed
  // through.
  std::vector<std::uint16_t> physical(tile_count);
  for (std::uint16_t l = 0; l < tile_count; ++l) physical[l] = t1472_physical_tile(l);
  ZELVOR_TRY_ASSIGN(auto topology, txu_exchange::Topology::create(std::move(physical)));
  return topology;
}

// Inverts the T1472 list, which maps logical to physical, into physical to logical. Ids at or past
// the count are ignored. If two logical tiles name the same physical tile, another physical slot
// stays absent, so any duplicate or gap ends in the coverage error.
std::expected<std::vector<std::uint16_t>, PackageBuildError> t1472_logical_tiles() {
  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  auto const count = zelvor::checked_u16(topology.tile_count());
  if (!count) return std::unexpected(IntegerConversionError{});
  // The sentinel max u32 can never be a 16-bit logical tile, so it marks slots no logical tile
  // filled.
  constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> logical(*count, absent);
  for (std::uint16_t l = 0; l < *count; ++l) {
    std::uint16_t const p = topology.physical_ids()[l];
    if (p < *count) logical[p] = l;
  }
  std::vector<std::uint16_t> order;
  order.reserve(*count);
  for (std::uint32_t const l : logical) {
    if (l == absent) return std::unexpected(invalid("execution topology does not cover every physical tile"));
    order.push_back(static_cast<std::uint16_t>(l));
  }
  return order;
}

}  // namespace txu_codegen::package
