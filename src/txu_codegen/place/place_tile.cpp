// Per-tile placement: interleaved pass, rounded mark, standard pass, free ranges.
#include "txu_codegen/place/place_tile.hpp"

#include <algorithm>

#include "txu_codegen/place/allocate_tile_class.hpp"

namespace txu_codegen::place {

std::vector<AddressRange> free_parts(std::span<const AddressRange> ranges, std::vector<AddressRange> used) {
  std::ranges::sort(used);
  std::vector<AddressRange> merged;
  for (const AddressRange& extent : used) {
    if (!merged.empty() && extent.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, extent.second);
    } else {
      merged.push_back(extent);
    }
  }
  std::vector<AddressRange> free;
  for (const auto& [start, end] : ranges) {
    std::uint32_t cursor = start;
    for (const auto& [u, v] : merged) {
      if (v <= cursor) continue;
      if (u >= end) break;
      if (u > cursor) free.emplace_back(cursor, u);
      cursor = std::max(cursor, v);
      if (cursor >= end) break;
    }
    if (cursor < end) free.emplace_back(cursor, end);
  }
  return free;
}

std::expected<TilePlacement, PlacementError> place_tile(const PlacementTables& tables, std::size_t tile_index) {
  if (tile_index > 0xFFFF) return std::unexpected(PlacementError::overflow());
  auto const tile = static_cast<std::uint16_t>(tile_index);

  // Two iterated blocks of one alias group cannot both be laid out by their strides.
  std::vector<std::uint32_t> iterated_roots;
  if (tile < tables.tile_iterated.size()) {
    for (std::size_t const index : tables.tile_iterated[tile]) {
      for (low::graph::BlockValueId const block : tables.iterated[index].blocks) {
        iterated_roots.push_back(tables.roots[block.index]);
      }
    }
  }
  std::ranges::sort(iterated_roots);
  if (std::ranges::adjacent_find(iterated_roots) != iterated_roots.end()) {
    return std::unexpected(PlacementError::iterated_overlap());
  }

  TilePlacement result;
  Arena interleaved({{interleaved_base + tables.offset, interleaved_end}}, true);
  if (auto done = allocate_tile_class(tables, tile, mid::layout::MemoryClass::Txu21Interleaved, iterated_roots,
                                      interleaved, result.addresses);
      !done) {
    return std::unexpected(done.error());
  }
  std::uint32_t const mark = interleaved.mark();
  if (mark > 0xFFFF8000u) return std::unexpected(PlacementError::overflow());
  std::uint32_t const rounded = (mark + 0x7FFFu) & ~0x7FFFu;
  if (rounded > interleaved_end) {
    return std::unexpected(
        PlacementError::out_of_memory(tile, mid::layout::MemoryClass::Txu21Interleaved, rounded - interleaved_base));
  }

  std::vector<AddressRange> ranges = tables.standard_ranges;
  ranges.emplace_back(rounded, interleaved_end);
  Arena standard(ranges, false);
  if (auto done = allocate_tile_class(tables, tile, mid::layout::MemoryClass::Txu21Standard, iterated_roots, standard,
                                      result.addresses);
      !done) {
    return std::unexpected(done.error());
  }
  result.free_ranges = free_parts(standard.ranges(), standard.used());
  return result;
}

}  // namespace txu_codegen::place
