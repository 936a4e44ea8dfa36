// The application of a compiled package assembled from its parts.
#include "txu_codegen/package/application_parts.hpp"

#include <algorithm>
#include <utility>

#include "txu_codegen/package/debug_map.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

std::expected<txu_package::Application, PackageBuildError> assemble_application(ApplicationParts parts) {
  txu_package::Application application;
  application.tiles = std::move(parts.images);
  ZELVOR_TRY(add_linked_debug_map(application, *parts.linked));
  for (std::size_t p = 0; p < parts.generated.size(); ++p) {
    auto const tile = zelvor::checked_u32(p);
    if (!tile) return std::unexpected(IntegerConversionError{});
    ZELVOR_TRY(add_generated_debug_map(application, *tile, parts.code_address, parts.generated[p]));
    if (p >= parts.host_segments.size()) continue;
    for (const txu_package::Segment& segment : parts.host_segments[p]) {
      if ((segment.flags & txu_package::SegmentFlags::executable) != 0 && segment.memory_size != 0) {
        application.debug_regions.push_back({"host exchange program", *tile, segment.address, segment.memory_size});
      }
    }
  }
  std::ranges::sort(application.tiles, {}, &txu_package::TileImage::physical_tile);
  application.inputs = std::move(parts.bindings.inputs);
  application.weights = std::move(parts.bindings.weights);
  application.outputs = std::move(parts.bindings.outputs);
  application.outputs.push_back({"completion", "u32", {1}, {{0, runtime_state_address, 0, 4}}});
  application.profile_tiles = std::move(parts.profile_plans);
  application.entry_points = {{"run", 0, 0}};
  application.host_exchange = std::move(parts.host_exchange);
  ZELVOR_TRY(application.validate());
  return application;
}

}  // namespace txu_codegen::package
