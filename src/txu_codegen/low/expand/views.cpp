// View mappings: factor views as per-row source-to-destination pairs, and the cut of pairs into
// F16 micro panels that move in physical address order.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "txu_codegen/low/expand/mapping.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;
using mid::layout::ShardExtent;

namespace {

// Returns the number of padding positions past the logical end, or zero when the physical end does
// not go beyond it; for example, {start 0, logical 16, physical 18} gives 2.
std::uint32_t padding_of(const ShardExtent& extent) {
  return extent.physical_end > extent.logical_end ? extent.physical_end - extent.logical_end : 0;
}

}  // namespace

// Each output shard's extents are shifted by offsets into view coordinates, and its logical ends
// are clamped to the view's output shape. The merge axis is then walked one row at a time; each
// row goes through map_slice to a source region. Every source intersection returned for that
// region becomes a pair with the matching destination, and the destination is shifted back into
// the output shard's own coordinates.
std::expected<std::vector<ViewPair>, ExpansionError> TileGraphBuilder::window_view_mappings(
    std::span<const BlockValueId> source_shards, std::span<const BlockValueId> output_shards,
    const txu_codegen::graph::view::AxisFactorView& view, std::span<const std::uint32_t> offsets) const {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  std::vector<ViewPair> pairs;
  // The input shape is read from the first source shard only, so an empty source list must return
  // before that read.
  if (source_shards.empty()) return pairs;
  const txu_codegen::graph::TensorShape& input = value(source_shards.front()).tensor.shape;
  const std::size_t split = view.split_axis;
  const std::size_t merge = view.merge_axis;
  // Axes past the end of offsets get 0, so an empty offsets span leaves every window unshifted.
  const auto offset = [&](std::size_t axis) { return axis < offsets.size() ? offsets[axis] : 0u; };

  for (BlockValueId output_shard : output_shards) {
    const graph::BlockValue& output = value(output_shard);
    std::vector<ShardExtent> window = output.extents;
    for (std::size_t i = 0; i < window.size(); ++i) {
      window[i].start += offset(i);
      window[i].logical_end += offset(i);
      window[i].physical_end += offset(i);
    }
    // If the view cannot produce an output shape for this input, the call returns
    // InvalidOperatorPlan for the whole call, not just for this shard.
    const auto output_shape = view.output_shape(input);
    if (!output_shape) return invalid;
    // Clamping keeps padding positions past the view's shape out of the rows and slices mapped
    // below.
    for (std::size_t i = 0; i < std::min(window.size(), output_shape->rank()); ++i) {
      window[i].logical_end = std::min(window[i].logical_end, (*output_shape)[i]);
    }
    // The axis check comes after clamping but before any row is walked; an out-of-range axis
    // aborts the call.
    if (merge >= window.size() || split >= window.size()) return invalid;

    // An output shard whose merge extent is empty, such as [3, 3), runs no rows and adds no pairs.
    for (std::uint32_t r = window[merge].start; r < window[merge].logical_end; ++r) {
      // Each row narrows the merge axis to one position with no padding, so map_slice sees a
      // one-row slice.
      std::vector<ShardExtent> row = window;
      row[merge].start = r;
      row[merge].logical_end = r + 1;
      row[merge].physical_end = r + 1;
      std::vector<txu_codegen::graph::view::SliceRange> ranges;
      ranges.reserve(row.size());
      for (const ShardExtent& extent : row) ranges.push_back({extent.start, extent.logical_end});
      const auto source_region = view.map_slice(input, *output_shape, ranges);
      if (!source_region) return invalid;
      std::vector<ShardExtent> region;
      region.reserve(source_region->size());
      // The source region gets one extent per axis, indexed by position, with its physical end
      // equal to its logical end.
      for (std::size_t i = 0; i < source_region->size(); ++i) {
        region.push_back(ShardExtent{static_cast<std::uint16_t>(i), (*source_region)[i].start, (*source_region)[i].end,
                                     (*source_region)[i].end});
      }
      // Gives the distance of this row's split-axis block from the row's own split start. For
      // example, with heads {2, 0, 4}, output row 5 maps to source channels [16, 32) while the row
      // spans [0, 16), so shift is 16.
      const std::uint32_t shift = region[split].start - row[split].start;
      const std::uint32_t split_dimension = (*output_shape)[split];

      // Each intersection returned for this region and tile becomes exactly one pair.
      for (auto& [intersection, source_shard] : intersecting_shard_set(source_shards, region, output.tile)) {
        std::vector<ShardExtent> destination = intersection;
        // The intersection is in source coordinates, so the destination takes the current row on
        // the merge axis and moves the split axis back by shift.
        destination[merge] = row[merge];
        destination[split].start -= shift;
        destination[split].logical_end -= shift;
        destination[split].physical_end -= shift;

        const ShardExtent& own = value(source_shard).extents[split];
        // Padding is carried only when both the intersection and the source shard span exactly
        // [shift, shift + split_dimension). For example, a source of [16, 32, 36) meets an output
        // padding of 2: source padding is 4, extra is min(4, 2) = 2, giving [16, 32, 34] and [0,
        // 16, 18].
        if (intersection[split].start == shift && intersection[split].logical_end == shift + split_dimension &&
            own.start == shift && own.logical_end == shift + split_dimension) {
          const std::uint32_t source_padding =
              own.physical_end > shift + split_dimension ? own.physical_end - (shift + split_dimension) : 0;
          const std::uint32_t extra = std::min(source_padding, padding_of(window[split]));
          intersection[split].physical_end += extra;
          destination[split].physical_end += extra;
        }
        // Removing the offsets again expresses the destination relative to the output shard
        // instead of the view.
        for (std::size_t i = 0; i < destination.size(); ++i) {
          destination[i].start -= offset(i);
          destination[i].logical_end -= offset(i);
          destination[i].physical_end -= offset(i);
        }
        pairs.emplace_back(ShardView{source_shard, std::move(intersection)},
                           ShardView{output_shard, std::move(destination)});
      }
    }
  }
  return pairs;
}

// Cuts each pair into pieces along 16-position panels on the last two axes. It returns an empty
// optional for the whole call if any pair has incompatible formats or any piece has unaligned or
// unequal byte spans, even after earlier pairs succeeded. Malformed views give
// InvalidOperatorPlan.
std::expected<std::optional<std::vector<ViewPair>>, ExpansionError> TileGraphBuilder::f16_micro_panel_mappings(
    std::span<const ViewPair> pairs) const {
  constexpr std::uint32_t panel = 16;
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  std::vector<ViewPair> result;
  for (const auto& [source_view, destination_view] : pairs) {
    const graph::BlockValue& source = value(source_view.shard);
    const graph::BlockValue& destination = value(destination_view.shard);
    // One pair whose formats cannot exchange panels makes the whole call inapplicable.
    if (!source.tensor.format.supports_f16_micro_panel_exchange(destination.tensor.format)) return std::nullopt;

    const std::size_t source_rank = source_view.extents.size();
    const std::size_t destination_rank = destination_view.extents.size();
    // Each view needs at least two axes and must have the same rank as the shard it views.
    if (source_rank < 2 || destination_rank < 2 || source_rank != source.extents.size() ||
        destination_rank != destination.extents.size()) {
      return invalid;
    }
    // The product of all axes before the last two must be exactly 1. A reversed extent, a
    // multiplication overflow, an empty leading axis giving 0, or a batch of 2 each yield
    // InvalidOperatorPlan.
    for (const ShardView* view : {&source_view, &destination_view}) {
      std::uint32_t leading = 1;
      for (std::size_t i = 0; i + 2 < view->extents.size(); ++i) {
        const auto& extent = view->extents[i];
        if (extent.logical_end < extent.start ||
            __builtin_mul_overflow(leading, extent.logical_end - extent.start, &leading)) {
          return invalid;
        }
      }
      if (leading != 1) return invalid;
    }

    ShardView from = source_view;
    ShardView to = destination_view;
    // u and t are the row axes on each side, and u + 1 and t + 1 are the column axes.
    const std::size_t u = source_rank - 2;
    const std::size_t t = destination_rank - 2;
    // When the shape has too few axes, the dimension falls back to 0.
    const std::uint32_t source_dimension = source.tensor.shape.rank() > u ? source.tensor.shape[u] : 0;
    const std::uint32_t destination_dimension = destination.tensor.shape.rank() > t ? destination.tensor.shape[t] : 0;
    // Only a pair that reaches the logical end of the row axis on both sides has its last panel
    // extended.
    if (from.extents[u].logical_end == source_dimension && to.extents[t].logical_end == destination_dimension) {
      const auto beyond = [](std::uint32_t end, std::uint32_t dimension) {
        return end > dimension ? end - dimension : 0u;
      };
      // The unsigned wrap in start - dimension keeps the modulo correct, because 2^32 is a
      // multiple of 16, so each term counts the positions from the dimension to the next panel
      // boundary measured from the shard start. For example, with shard start 32 and dimension 40,
      // the term is 8; with a physical end of 64, beyond gives 24; extra is then min(8, 8, 24, 24)
      // = 8.
      const std::uint32_t extra =
          std::min({static_cast<std::uint32_t>(source.extents[u].start - source_dimension) % panel,
                    static_cast<std::uint32_t>(destination.extents[t].start - destination_dimension) % panel,
                    beyond(source.extents[u].physical_end, source_dimension),
                    beyond(destination.extents[t].physical_end, destination_dimension)});
      // The pair reaches at least to the end of the last panel. A view that already carries padding
      // (a copy keeps what both shards share after a common end) keeps it and gains no more.
      from.extents[u].physical_end = std::max(from.extents[u].physical_end, source_dimension + extra);
      to.extents[t].physical_end = std::max(to.extents[t].physical_end, destination_dimension + extra);
    }

    // Row axes are cut at panel boundaries measured from each shard's own start; any error from
    // the split leaves the function as its error.
    ZELVOR_TRY_ASSIGN(
        auto rows, mapping::split_mapping_at_panel_boundaries(from.extents[u], source.extents[u].start, to.extents[t],
                                                              destination.extents[t].start));
    ZELVOR_TRY_ASSIGN(auto columns,
                      mapping::split_mapping_at_panel_boundaries(from.extents[u + 1], source.extents[u + 1].start,
                                                                 to.extents[t + 1], destination.extents[t + 1].start));

    // Every row piece is paired with every column piece. For example, a whole 32 by 32 view gives
    // 2 × 2 = 4 pieces, in row-major order.
    for (const auto& [source_rows, destination_rows] : rows) {
      for (const auto& [source_columns, destination_columns] : columns) {
        ShardView sub_source = from;
        ShardView sub_destination = to;
        sub_source.extents[u] = source_rows;
        sub_source.extents[u + 1] = source_columns;
        sub_destination.extents[t] = destination_rows;
        sub_destination.extents[t + 1] = destination_columns;
        // The byte spans are computed against the full shard extents, so the panel layout of the
        // whole shard decides the spans.
        auto source_spans = storage::physical_byte_spans(source.tensor.format, source.extents, sub_source.extents);
        if (!source_spans) return std::unexpected(ExpansionError::Storage{source_spans.error()});
        auto destination_spans =
            storage::physical_byte_spans(destination.tensor.format, destination.extents, sub_destination.extents);
        if (!destination_spans) return std::unexpected(ExpansionError::Storage{destination_spans.error()});
        std::uint64_t source_total = 0;
        std::uint64_t destination_total = 0;
        // Every span must start at a multiple of 4 bytes and have a length that is a multiple of 4
        // bytes, or panel exchange does not apply.
        const auto aligned = [](const storage::ByteSpan& span) { return span.offset % 4 == 0 && span.length % 4 == 0; };
        for (const auto& span : *source_spans) {
          if (!aligned(span)) return std::nullopt;
          source_total += span.length;
        }
        for (const auto& span : *destination_spans) {
          if (!aligned(span)) return std::nullopt;
          destination_total += span.length;
        }
        // Both sides must move the same number of bytes; a mismatch makes the call inapplicable
        // instead of an error.
        if (source_total != destination_total) return std::nullopt;
        result.emplace_back(std::move(sub_source), std::move(sub_destination));
      }
    }
  }
  return result;
}

}  // namespace txu_codegen::low::expand
