// Consumer-derived column groupings and attention layouts.
#include "txu_codegen/mid/candidates/consumer_layouts.hpp"

#include <algorithm>
#include <variant>

#include "zelvor/integer.hpp"

namespace txu_codegen::mid::candidates {

// Only the first result counts, and its use count must be exactly one. The first later operation
// that lists it as an input decides alone, so a reader that is not a view ends the search with
// nothing. Example: result shape [128, 768], read by a view with merge axis 0, split axis 1 and
// factor 12, gives (16, 12) since 768 % 12 == 0; a factor of 10 gives nothing.
std::optional<ColumnGrouping> grouped_output_layout(std::span<const graph::Operation> operations, std::size_t index,
                                                    const graph::Operation& operation,
                                                    const graph::TensorShape& result_shape,
                                                    const std::map<graph::ValueId, std::size_t>& use_counts) {
  if (operation.results.empty()) return std::nullopt;
  const graph::ValueId result = operation.results.front();
  const auto uses = use_counts.find(result);
  if (uses == use_counts.end() || uses->second != 1) return std::nullopt;
  for (std::size_t i = index + 1; i < operations.size(); ++i) {
    if (std::ranges::find(operations[i].inputs, result) == operations[i].inputs.end()) continue;
    const auto* view = std::get_if<graph::View>(&operations[i].kind);
    if (view == nullptr) return std::nullopt;
    const std::size_t rank = result_shape.rank();
    const std::uint32_t factor = view->view.factor;
    // rank == 0 is tested before split_axis + 1 is compared and before index rank - 1 is read, and
    // factor < 1 rules out a modulo by zero.
    if (view->view.merge_axis != 0 || rank == 0 || view->view.split_axis + 1 != rank || factor < 1 || factor > 65535 ||
        result_shape[rank - 1] % factor != 0) {
      return std::nullopt;
    }
    return ColumnGrouping{16, static_cast<std::uint16_t>(factor)};
  }
  // Reached when no later operation reads the result, even though its use count is one.
  return std::nullopt;
}

std::vector<layout::Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, std::size_t index,
                                                    graph::ValueId result, const graph::TensorShape& result_shape,
                                                    const PipelineConfig& config) {
  std::vector<layout::Layout> layouts;
  // Axis 0 is taken as the head count; it must be nonzero, since it divides the tile count, and it
  // must fit 16 bits.
  if (result_shape.rank() < 2 || result_shape[0] < 1 || result_shape[0] > 65535) return layouts;
  const auto heads = static_cast<std::uint16_t>(result_shape[0]);
  const std::uint64_t rows = result_shape[1];
  const std::uint64_t per_head = config.tile_count / heads;
  // Example: 64 tiles and 8 heads give 8 tiles per head; with 300 rows, key_blocks = min(8,
  // ceil(300 / 64) = 5) = 5 and query_rows = min(8, 300) = 8. More heads than tiles make both
  // zero, and then no layout is added.
  const auto key_blocks = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(per_head, std::min<std::uint64_t>(zelvor::ceil_div(rows, 64), 65535)));
  const auto query_rows = static_cast<std::uint16_t>(std::min<std::uint64_t>({per_head, rows, 65535}));
  // Keeps first-appearance order and drops any layout equal to one already collected.
  const auto add = [&](layout::Layout layout) {
    if (std::ranges::find(layouts, layout) == layouts.end()) layouts.push_back(std::move(layout));
  };
  for (std::size_t i = index + 1; i < operations.size(); ++i) {
    if (!std::holds_alternative<graph::FlashAttention>(operations[i].kind)) continue;
    // Input positions 0, 1 and 2 are read as query, key and value. A result at any other position
    // adds nothing, and a result read at several positions of one attention adds a layout for
    // each.
    for (std::size_t j = 0; j < operations[i].inputs.size(); ++j) {
      if (operations[i].inputs[j] != result) continue;
      if (j == 0 && query_rows != 0) {
        layout::Layout query = layout::Layout::attention_output(heads, query_rows);
        query.order = layout::ElementOrder::amp(layout::AmpOrder::Left);
        add(std::move(query));
      } else if (j == 1 && key_blocks != 0) {
        add(layout::Layout::attention_key(heads, key_blocks));
      } else if (j == 2 && key_blocks != 0) {
        layout::Layout value = layout::Layout::attention_key(heads, key_blocks);
        value.order = layout::ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16));
        add(std::move(value));
      }
    }
  }
  return layouts;
}

}  // namespace txu_codegen::mid::candidates
