// Extent intersections and panel cuts.
#include "txu_codegen/low/expand/mapping.hpp"

#include <algorithm>
#include <cstdint>

namespace txu_codegen::low::expand::mapping {

using mid::layout::ShardExtent;

namespace {

// Panel width; the cut points lie every 16 elements, counted from each side's origin.
constexpr std::uint32_t panel = 16;

// Intersects axis by axis over the shorter list, so trailing axes of the longer side are dropped.
// The axis is taken from left.
std::optional<std::vector<ShardExtent>> intersect(std::span<const ShardExtent> left, std::span<const ShardExtent> right,
                                                  bool shared_padding) {
  std::vector<ShardExtent> result;
  const std::size_t axes = std::min(left.size(), right.size());
  result.reserve(axes);
  for (std::size_t i = 0; i < axes; ++i) {
    const std::uint32_t start = std::max(left[i].start, right[i].start);
    const std::uint32_t end = std::min(left[i].logical_end, right[i].logical_end);
    // An empty overlap on any single axis makes the whole intersection empty.
    if (start >= end) return std::nullopt;
    std::uint32_t padding = 0;
    // Padding survives only when both sides end at the same logical end, and then only the smaller
    // of the two paddings. For example, left [0,10) with physical end 16 and right [4,10) with
    // physical end 12 give [4,10) with physical end 12.
    if (shared_padding && left[i].logical_end == right[i].logical_end) {
      const std::uint32_t left_padding = left[i].physical_end > end ? left[i].physical_end - end : 0;
      const std::uint32_t right_padding = right[i].physical_end > end ? right[i].physical_end - end : 0;
      padding = std::min(left_padding, right_padding);
    }
    result.push_back(ShardExtent{left[i].axis, start, end, end + padding});
  }
  return result;
}

}  // namespace

std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> left,
                                                          std::span<const ShardExtent> right) {
  return intersect(left, right, false);
}

std::optional<std::vector<ShardExtent>> intersect_extents_with_shared_padding(std::span<const ShardExtent> left,
                                                                              std::span<const ShardExtent> right) {
  return intersect(left, right, true);
}

std::expected<std::vector<std::pair<ShardExtent, ShardExtent>>, ExpansionError> split_mapping_at_panel_boundaries(
    const ShardExtent& source, std::uint32_t source_origin, const ShardExtent& destination,
    std::uint32_t destination_origin) {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  // Inverted ranges are rejected before any subtraction, so the unsigned differences below cannot
  // wrap.
  if (source.logical_end < source.start || destination.logical_end < destination.start ||
      source.physical_end < source.start || destination.physical_end < destination.start) {
    return invalid;
  }
  const std::uint32_t length = source.stored();
  // Both sides must have equal logical lengths and equal stored lengths, so each piece pairs the
  // same number of elements.
  if (source.logical_end - source.start != destination.logical_end - destination.start ||
      length != destination.stored()) {
    return invalid;
  }
  std::vector<std::pair<ShardExtent, ShardExtent>> pieces;
  // A zero length yields no pieces, and this is decided before the origin check.
  if (length == 0) return pieces;
  if (source.start < source_origin || destination.start < destination_origin) return invalid;

  // The logical end is clipped into [from, extent.logical_end] while the physical end stays at to,
  // so a piece past the logical end is pure padding.
  const auto piece = [](const ShardExtent& extent, std::uint32_t from, std::uint32_t to) {
    return ShardExtent{extent.axis, from, std::max(from, std::min(to, extent.logical_end)), to};
  };
  std::uint32_t s = 0;
  while (s < length) {
    std::uint32_t source_position = 0;
    std::uint32_t destination_position = 0;
    // Position overflow is treated as an invalid plan rather than allowed to wrap.
    if (__builtin_add_overflow(source.start, s, &source_position) ||
        __builtin_add_overflow(destination.start, s, &destination_position)) {
      return invalid;
    }
    // Room left before the next panel boundary, counted from the origin; for example, position 14
    // with origin 0 leaves room 2.
    const std::uint32_t source_room = panel - (source_position - source_origin) % panel;
    const std::uint32_t destination_room = panel - (destination_position - destination_origin) % panel;
    // Each piece ends at the nearer of the two boundaries or at the end. For example, source start
    // 14, destination start 4, both origins 0 and length 20 give steps 2, 10, 6 and 2.
    const std::uint32_t step = std::min({source_room, destination_room, length - s});
    pieces.emplace_back(piece(source, source_position, source_position + step),
                        piece(destination, destination_position, destination_position + step));
    s += step;
  }
  return pieces;
}

}  // namespace txu_codegen::low::expand::mapping
