// One tile's segments rebuilt into the flat memory image that the loader sends to the device.
#include <algorithm>

#include <fmt/core.h>

#include "txu_package/application.hpp"
#include "zelvor/log.hpp"

namespace txu_package {

std::expected<FlatTileImage, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto const tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& image) { return image.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::Invalid{fmt::format("unknown tile {}", physical_tile)});
  if (tile->segments.empty()) return std::unexpected(PackageError::Invalid{"tile has no loadable segments"});

  // 64-bit ends: a validated tile never wraps, and an unvalidated one must not index out of bounds.
  std::uint32_t base = tile->segments.front().address;
  std::uint64_t end = 0;
  for (const Segment& segment : tile->segments) {
    base = std::min(base, segment.address);
    end = std::max(end, std::uint64_t{segment.address} + segment.memory_size);
  }
  FlatTileImage image{.load_address = base, .bytes = std::vector<std::uint8_t>(end - base, 0)};
  ZELVOR_EVENT(zelvor::log::Level::Trace, "txu_package", "reconstructing tile image", {"physical_tile", physical_tile},
               {"load_base", fmt::format("0x{:x}", base)}, {"image_bytes", image.bytes.size()});
  for (const Segment& segment : tile->segments) {
    std::size_t const length = std::min<std::size_t>(segment.data.size(), segment.memory_size);
    std::copy_n(segment.data.begin(), length, image.bytes.begin() + (segment.address - base));
  }
  return image;
}

}  // namespace txu_package
