// Logical element indices of a shard's byte positions.
#include "brakkel/diagnostic/shard_elements.hpp"

#include <algorithm>

namespace brakkel::diagnostic {

std::vector<txu_codegen::mid::layout::ShardExtent> logical_region(
    std::span<const txu_codegen::mid::layout::ShardExtent> extents) {
  std::vector<txu_codegen::mid::layout::ShardExtent> region(extents.begin(), extents.end());
  for (auto& extent : region) extent.physical_end = extent.logical_end;
  return region;
}

std::vector<ShardElement> shard_element_list(std::span<const txu_codegen::storage::ByteSpan> spans,
                                             std::uint32_t element_size, const txu_codegen::graph::TensorShape& shape,
                                             std::span<const txu_codegen::mid::layout::ShardExtent> extents) {
  std::size_t const axes = std::min(shape.rank(), extents.size());
  // Element k of the spans is element k of the region in row-major order: walk the region's
  // coordinates like an odometer (last axis fastest, wrapping after the last region axis) and keep
  // the tensor's row-major index of the current coordinates.
  std::vector<std::size_t> units(axes, 1);
  for (std::size_t axis = axes; axis-- > 1;) units[axis - 1] = units[axis] * shape[axis];
  std::vector<std::uint32_t> position(axes, 0);
  std::size_t index = 0;
  for (std::size_t axis = 0; axis < axes; ++axis) index += std::size_t{extents[axis].start} * units[axis];

  std::size_t total = 0;
  for (txu_codegen::storage::ByteSpan const& span : spans)
    total += span.length / std::max<std::uint32_t>(element_size, 1);
  std::vector<ShardElement> elements;
  elements.reserve(total);
  for (txu_codegen::storage::ByteSpan const& span : spans) {
    std::uint64_t const end = std::uint64_t{span.offset} + span.length;
    for (std::uint64_t offset = span.offset; offset < end; offset += element_size) {
      elements.push_back(ShardElement{index, static_cast<std::uint32_t>(offset)});
      for (std::size_t axis = axes; axis-- > 0;) {
        std::uint32_t const length = extents[axis].logical_end - extents[axis].start;
        if (++position[axis] < length) {
          index += units[axis];
          break;
        }
        index -= std::size_t{position[axis] - 1} * units[axis];
        position[axis] = 0;
      }
    }
  }
  return elements;
}

}  // namespace brakkel::diagnostic
