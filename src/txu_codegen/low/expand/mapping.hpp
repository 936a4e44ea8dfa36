// Extent arithmetic of view pairs: intersections (with or without the padding both shards share
// after a common logical end) and the cut of one axis at the 16-element panel boundaries of both
// sides.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"

namespace txu_codegen::low::expand::mapping {

// Axis by axis up to the shorter list: [max start, min logical end) without padding, with the
// left extent's axis; nothing when an axis is empty.
std::optional<std::vector<mid::layout::ShardExtent>> intersect_extents(std::span<const mid::layout::ShardExtent> left,
                                                                       std::span<const mid::layout::ShardExtent> right);

// As `intersect_extents`, but where both extents end their logical range at the same place the
// intersection keeps the padding both have after it.
std::optional<std::vector<mid::layout::ShardExtent>> intersect_extents_with_shared_padding(
    std::span<const mid::layout::ShardExtent> left, std::span<const mid::layout::ShardExtent> right);

// Cuts one axis of a pair into pieces that stay inside one 16-element panel on both sides, panels
// counted from each side's shard start (`*_origin`). The extents must have equal logical and equal
// physical lengths and start at or after their origins; InvalidOperatorPlan otherwise.
std::expected<std::vector<std::pair<mid::layout::ShardExtent, mid::layout::ShardExtent>>, ExpansionError>
split_mapping_at_panel_boundaries(const mid::layout::ShardExtent& source, std::uint32_t source_origin,
                                  const mid::layout::ShardExtent& destination, std::uint32_t destination_origin);

}  // namespace txu_codegen::low::expand::mapping
