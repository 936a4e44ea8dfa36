// The axis-factor view: a tensor seen with one axis divided by a factor and another multiplied by
// it (the attention head split). Gives the view's output shape and maps output boxes and shard
// extents back onto the input.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"

namespace txu_codegen::graph::view {

// A half-open coordinate range [start, end) along one axis.
struct SliceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend auto operator<=>(const SliceRange&, const SliceRange&) = default;
};

void debug_format(std::string& out, const SliceRange& range);

// Output index m on the merge axis stands for input index m / factor on the merge axis and for
// block m mod factor of the split axis, each block one output split extent long.
struct AxisFactorView {
  std::size_t split_axis = 0;
  std::size_t merge_axis = 0;
  std::uint32_t factor = 0;

  // The split axis divided by the factor, the merge axis multiplied by it; absent when the factor
  // is 0, the axes are equal or out of range, the split dimension is not a multiple of the factor
  // or the merged dimension does not fit in 32 bits.
  std::optional<TensorShape> output_shape(const TensorShape& input) const;

  // The input box holding an output box (one range per output axis). Absent unless `output` is
  // this view's output shape of `input`, every range is non-empty and inside its axis, and the
  // merge-axis range covers exactly one index.
  std::optional<std::vector<SliceRange>> map_slice(const TensorShape& input, const TensorShape& output,
                                                   std::span<const SliceRange> ranges) const;

  // Maps the output extents of a shard (start and logical end of each) through `map_slice`; mapped
  // range i becomes the unpadded extent of axis i.
  std::optional<std::vector<mid::layout::ShardExtent>> source_extents(
      const TensorShape& input, const TensorShape& output, std::span<const mid::layout::ShardExtent> extents) const;

  friend auto operator<=>(const AxisFactorView&, const AxisFactorView&) = default;
};

void debug_format(std::string& out, const AxisFactorView& view);

}  // namespace txu_codegen::graph::view

template <>
struct std::hash<txu_codegen::graph::view::AxisFactorView> {
  std::size_t operator()(const txu_codegen::graph::view::AxisFactorView& v) const noexcept {
    return txu_codegen::internal::hash_values(v.split_axis, v.merge_axis, v.factor);
  }
};
