// The tile images and the application of a package assembled from its parts.
#include "txu_codegen/package/application_parts.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "txu_codegen/package/debug_map.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

// The generated program is taken by walk position k, but the data segments by the physical tile at
// that position; the logical tile is passed on for linking runtime symbols.
std::expected<txu_package::TileImage, PackageBuildError> build_tile_image(const AssemblyTiles& tiles, std::size_t k) {
  assert(k < tiles.order.size() && tiles.generated.size() == tiles.order.size());
  TileAssignment const tile = tiles.order[k];
  assert(tile.physical < tiles.data_segments.size());
  return build_tile(tile.physical, tile.logical, tiles.generated[k], tiles.data_segments[tile.physical], tiles.context);
}

std::expected<txu_package::Application, PackageBuildError> assemble_application(ApplicationParts parts) {
  const AssemblyTiles& tiles = parts.tiles;
  assert(tiles.generated.size() == tiles.order.size());
  txu_package::Application application;
  application.tiles = std::move(parts.images);
  // The linked executable's debug regions come first, before any per-tile entry.
  ZELVOR_TRY(add_linked_debug_map(application, *parts.linked));
  // Per-tile debug entries follow the walk order, not physical order, so the two package kinds
  // produce different region sequences.
  for (std::size_t k = 0; k < tiles.order.size(); ++k) {
    std::uint32_t const tile = tiles.order[k].physical;
    ZELVOR_TRY(add_generated_debug_map(application, tile, tiles.context.code_address, tiles.generated[k]));
    if (!parts.names_host_programs) continue;
    assert(tile < tiles.data_segments.size());
    for (const txu_package::Segment& segment : tiles.data_segments[tile]) {
      // Only executable segments with a nonzero size are named; data blocks and empty programs are
      // left out.
      if ((segment.flags & txu_package::SegmentFlags::executable) != 0 && segment.memory_size != 0) {
        application.debug_regions.push_back({"host exchange program", tile, segment.address, segment.memory_size});
      }
    }
  }
  // Images may arrive in any order; sorting here, after the debug map is built, leaves the
  // application's tiles in physical-tile order.
  std::ranges::sort(application.tiles, {}, &txu_package::TileImage::physical_tile);
  application.inputs = std::move(parts.bindings.inputs);
  application.weights = std::move(parts.bindings.weights);
  application.outputs = std::move(parts.bindings.outputs);
  // A single 4-byte u32 at runtime_state_address.
  txu_package::Binding completion{"completion", "u32", {1}, {{0, runtime_state_address, 0, 4}}};
  auto const at = parts.completion == CompletionOutput::First ? application.outputs.begin() : application.outputs.end();
  application.outputs.insert(at, std::move(completion));
  application.profile_tiles = std::move(parts.profile_plans);
  application.entry_points = {{"run", 0, 0}};
  application.host_exchange = std::move(parts.host_exchange);
  // Validation rejects an empty or duplicated binding name, including an input or output that
  // clashes with the added completion.
  ZELVOR_TRY(application.validate());
  return application;
}

}  // namespace txu_codegen::package
