// Per-tile placement: interleaved pass, rounded mark, standard pass, free ranges; a packed interleaved
// layout where lifetime order runs out of memory.
#include "txu_codegen/place/place_tile.hpp"

#include <algorithm>

#include "txu_codegen/place/allocate_tile_class.hpp"
#include "txu_codegen/place/pack_requests.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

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

namespace {

using mid::layout::MemoryClass;

// The standard pass: best fit over the caller's standard ranges and the interleaved memory above the
// interleaved high-water `mark` rounded up to whole interleaved elements.
std::expected<TilePlacement, PlacementError> place_standard(const PlacementTables& tables, std::uint16_t tile,
                                                            std::span<const std::uint32_t> iterated_roots,
                                                            std::uint32_t mark, TilePlacement result,
                                                            bool report_failure) {
  if (mark > 0xFFFF8000u) return std::unexpected(PlacementError::Overflow{});
  std::uint32_t const rounded = (mark + 0x7FFFu) & ~0x7FFFu;
  if (rounded > interleaved_end) {
    return std::unexpected(PlacementError::OutOfMemory{
        .tile = tile, .memory_class = MemoryClass::Txu21Interleaved, .bytes = rounded - interleaved_base});
  }

  std::vector<AddressRange> ranges = tables.standard_ranges;
  ranges.emplace_back(rounded, interleaved_end);
  Arena standard(ranges, false);
  ZELVOR_TRY(allocate_tile_class(tables, tile, MemoryClass::Txu21Standard, iterated_roots, standard, result.addresses,
                                 report_failure));
  result.free_ranges = free_parts(standard.ranges(), standard.used());
  return result;
}

// Interleaved values in lifetime order at the lowest free address, then the standard pass.
std::expected<TilePlacement, PlacementError> place_in_lifetime_order(const PlacementTables& tables, std::uint16_t tile,
                                                                     std::span<const std::uint32_t> iterated_roots,
                                                                     bool report_failure) {
  TilePlacement result;
  Arena interleaved({{interleaved_base + tables.offset, interleaved_end}}, true);
  ZELVOR_TRY(allocate_tile_class(tables, tile, MemoryClass::Txu21Interleaved, iterated_roots, interleaved,
                                 result.addresses, report_failure));
  return place_standard(tables, tile, iterated_roots, interleaved.mark(), std::move(result), report_failure);
}

// Interleaved values packed by descending alignment and size, then the standard pass. Lifetime
// order leaves an alignment hole wherever a whole-element value starts while a smaller value is
// still live below it; such holes raise the interleaved mark above the largest simultaneous
// footprint and take the space from the standard values placed above the mark.
std::expected<TilePlacement, PlacementError> place_packed(const PlacementTables& tables, std::uint16_t tile,
                                                          std::span<const std::uint32_t> iterated_roots) {
  ZELVOR_TRY_ASSIGN(auto const requests,
                    tile_class_requests(tables, tile, MemoryClass::Txu21Interleaved, iterated_roots));
  std::uint32_t const base = interleaved_base + tables.offset;
  auto const starts = pack_requests(requests, {base, interleaved_end});
  if (!starts)
    return std::unexpected(
        PlacementError::OutOfMemory{.tile = tile, .memory_class = MemoryClass::Txu21Interleaved, .bytes = 0});

  TilePlacement result;
  std::uint32_t mark = base;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    mark = std::max(mark, (*starts)[i] + requests[i].bytes);
    ZELVOR_TRY(record_addresses(tables, requests[i], (*starts)[i], result.addresses));
  }
  auto placed = place_standard(tables, tile, iterated_roots, mark, std::move(result), false);
  if (placed) {
    ZELVOR_EVENT(zelvor::log::Level::Debug, "txu_codegen::place", "tile placed with packed interleaved values",
                 {"tile", tile}, {"interleaved_mark", mark});
  }
  return placed;
}

}  // namespace

std::expected<TilePlacement, PlacementError> place_tile(const PlacementTables& tables, std::size_t tile_index) {
  if (tile_index > 0xFFFF) return std::unexpected(PlacementError::Overflow{});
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
    return std::unexpected(PlacementError::IteratedOverlap{});
  }

  // Lifetime order decides every tile it fits; the packed layout is tried only where it runs out of
  // memory, and when that fails too, the lifetime-ordered pass runs once more to report its failure.
  auto placed = place_in_lifetime_order(tables, tile, iterated_roots, false);
  if (placed || !std::holds_alternative<PlacementError::OutOfMemory>(placed.error().variant)) return placed;
  if (auto packed = place_packed(tables, tile, iterated_roots)) return packed;
  return place_in_lifetime_order(tables, tile, iterated_roots, true);
}

}  // namespace txu_codegen::place
