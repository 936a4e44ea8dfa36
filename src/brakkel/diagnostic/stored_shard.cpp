// Shard element lists through the lowering's logical byte spans.
#include "brakkel/diagnostic/stored_shard.hpp"

#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/graph/shard_view.hpp"

namespace brakkel::diagnostic {

zelvor::Result<std::vector<ShardElement>> stored_shard_elements(
    const txu_codegen::low::graph::BlockValue& storage, std::span<const txu_codegen::mid::layout::ShardExtent> extents,
    const txu_codegen::graph::TensorShape& shape, txu_codegen::mid::layout::Precision precision) {
  // The view uses the extents with the padding cut off, so the spans cover only logical elements.
  txu_codegen::low::graph::ShardView const view{storage.id, logical_region(extents)};
  auto spans = txu_codegen::low::expand::copies::logical_view_byte_spans(storage, view);
  // The lowering's error message is kept as a zelvor::Error.
  if (!spans) return std::unexpected(zelvor::Error(spans.error().message()));
  // Bytes are split into elements of the precision's size, and indices come from walking the cut
  // extents.
  return shard_element_list(*spans, precision.element_size(), shape, view.extents);
}

}  // namespace brakkel::diagnostic
