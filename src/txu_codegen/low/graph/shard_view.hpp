// A view of one block value: the block value and a box of the tensor inside its extents.
#pragma once

#include <compare>
#include <string>
#include <vector>

#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

struct ShardView {
  BlockValueId shard;
  // One extent per tensor axis in axis order, in element coordinates of the whole tensor. A full
  // view carries the block value's own extents, a narrowed view a sub-box of them.
  std::vector<mid::layout::ShardExtent> extents;

  // By shard, then the extent lists lexicographically (a prefix first).
  friend auto operator<=>(const ShardView&, const ShardView&) = default;
};

inline void debug_format(std::string& out, const ShardView& view) {
  zelvor::DebugStruct(out, "ShardView").field("shard", view.shard).field("extents", view.extents).finish();
}

}  // namespace txu_codegen::low::graph
