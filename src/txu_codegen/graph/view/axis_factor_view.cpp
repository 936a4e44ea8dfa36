// Output shapes and slice mapping of the axis-factor view.
#include "txu_codegen/graph/view/axis_factor_view.hpp"

#include <limits>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::graph::view {

void debug_format(std::string& out, const SliceRange& range) {
  zelvor::DebugStruct(out, "SliceRange").field("start", range.start).field("end", range.end).finish();
}

void debug_format(std::string& out, const AxisFactorView& view) {
  zelvor::DebugStruct(out, "AxisFactorView")
      .field("split_axis", view.split_axis)
      .field("merge_axis", view.merge_axis)
      .field("factor", view.factor)
      .finish();
}

// Divides the split axis by factor and multiplies the merge axis by it, keeping the element count:
// [4, 6] with split 0, merge 1 and factor 2 gives [2, 12].
std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& input) const {
  // Checked before indexing so the axis reads below stay in range; factor 0 would divide by zero.
  if (factor == 0 || split_axis == merge_axis || split_axis >= input.rank() || merge_axis >= input.rank()) {
    return std::nullopt;
  }
  TensorShape output = input;
  // The split dimension must divide evenly, e.g. 3 with factor 2 fails.
  if (input[split_axis] % factor != 0) return std::nullopt;
  // Fails instead of wrapping when the merged dimension exceeds 32 bits.
  std::optional<std::uint32_t> merged = zelvor::checked_mul<std::uint32_t>(factor, input[merge_axis]);
  if (!merged) return std::nullopt;
  output.dimensions[split_axis] = input[split_axis] / factor;
  output.dimensions[merge_axis] = *merged;
  return output;
}

// Maps a slice of the output back onto the input; output must equal what output_shape gives, with
// one nonempty, in-bounds range per axis.
std::optional<std::vector<SliceRange>> AxisFactorView::map_slice(const TensorShape& input, const TensorShape& output,
                                                                 std::span<const SliceRange> ranges) const {
  std::optional<TensorShape> expected = output_shape(input);
  if (!expected || *expected != output || ranges.size() != output.rank()) return std::nullopt;
  for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
    if (ranges[axis].start >= ranges[axis].end || ranges[axis].end > output[axis]) return std::nullopt;
  }
  const SliceRange merge = ranges[merge_axis];
  // The merge range must be exactly one index wide; testing for the maximum first keeps start + 1
  // from wrapping.
  if (merge.start == std::numeric_limits<std::uint32_t>::max() || merge.end != merge.start + 1) return std::nullopt;
  // Output merge index i comes from source merge index i / factor and block i % factor of the
  // split axis: with input [4, 6], split 0, merge 1, factor 2 and index 7, merge becomes [3, 4)
  // and a split range [0, 2) shifts by 1 * 2 to [2, 4).
  const std::uint32_t index = merge.start;
  std::optional<std::uint32_t> offset = zelvor::checked_mul<std::uint32_t>(index % factor, output[split_axis]);
  if (!offset) return std::nullopt;
  std::optional<std::uint32_t> split_start = zelvor::checked_add<std::uint32_t>(ranges[split_axis].start, *offset);
  std::optional<std::uint32_t> split_end = zelvor::checked_add<std::uint32_t>(ranges[split_axis].end, *offset);
  if (!split_start || !split_end) return std::nullopt;

  std::vector<SliceRange> mapped(ranges.begin(), ranges.end());
  mapped[merge_axis] = SliceRange{index / factor, index / factor + 1};
  mapped[split_axis] = SliceRange{*split_start, *split_end};
  return mapped;
}

// Turns extents into ranges from start to logical_end, maps them, then builds one extent per axis
// with the mapped start and the mapped end in both remaining fields.
std::optional<std::vector<mid::layout::ShardExtent>> AxisFactorView::source_extents(
    const TensorShape& input, const TensorShape& output, std::span<const mid::layout::ShardExtent> extents) const {
  std::vector<SliceRange> ranges;
  ranges.reserve(extents.size());
  for (const mid::layout::ShardExtent& extent : extents) ranges.push_back(SliceRange{extent.start, extent.logical_end});
  std::optional<std::vector<SliceRange>> mapped = map_slice(input, output, ranges);
  if (!mapped) return std::nullopt;
  std::vector<mid::layout::ShardExtent> result;
  result.reserve(mapped->size());
  for (std::size_t axis = 0; axis < mapped->size(); ++axis) {
    // Fails when an axis number does not fit in 16 bits.
    std::optional<std::uint16_t> axis16 = zelvor::checked_u16(axis);
    if (!axis16) return std::nullopt;
    const SliceRange& range = (*mapped)[axis];
    result.push_back(mid::layout::ShardExtent{*axis16, range.start, range.end, range.end});
  }
  return result;
}

}  // namespace txu_codegen::graph::view
