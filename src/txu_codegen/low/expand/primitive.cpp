// Operator primitive lowering: tensor copies (or view aliases), factor views and offset views as
// mapped views, one kernel run per output shard (with the blocked matrix product), partial sums,
// kernel operand windows and the broadcast test of pointwise operands.
#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <vector>

#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/expand/mapping.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;
using mid::layout::ShardExtent;
using mid::operators::TileKernelSpec;
namespace primitive = mid::primitive;

namespace {

// Log target for the debug and info events that record which exchange strategy a View step chose
// and whether it ended as a micro-panel exchange.
constexpr std::string_view views_target = "txu_codegen::low::expand::views";

// Returns nullptr when the offset list is shorter than the rank, and callers then skip that axis,
// so a short list leaves the trailing axes unshifted.
const std::uint32_t* offset_at(std::span<const std::uint32_t> offsets, std::size_t axis) {
  return axis < offsets.size() ? &offsets[axis] : nullptr;
}

}  // namespace

// Each restriction becomes a ViewConstraint with the same axis, start and end, and the block's
// view is narrowed by all of them together; any error comes from narrow_view unchanged.
std::expected<graph::ShardView, ExpansionError> TileGraphBuilder::window(
    graph::BlockValueId block, const mid::primitive::OperandWindow& operand_window) const {
  std::vector<ViewConstraint> constraints;
  constraints.reserve(operand_window.restrictions.size());
  for (const auto& axis : operand_window.restrictions) constraints.push_back({axis.axis, axis.start, axis.end});
  return narrow_view(block, constraints);
}

// Lines the input up against the trailing axes of the output and narrows each input axis to what
// the output needs. An input of higher rank than the output has no view. For an input of shape [1,
// 16] against an output of rank 3 whose axis 2 is [0, 8), the result is axis 0 = [0, 1)
// (broadcast) and axis 1 = [0, 8).
std::optional<ShardView> TileGraphBuilder::broadcast_view(BlockValueId input, BlockValueId output) const {
  const graph::BlockValue& in = value(input);
  const graph::BlockValue& out = value(output);
  const std::size_t input_rank = in.extents.size();
  const std::size_t output_rank = out.extents.size();
  if (input_rank > output_rank) return std::nullopt;
  ShardView view{input, in.extents};
  for (std::size_t i = 0; i < input_rank; ++i) {
    ShardExtent& extent = view.extents[i];
    const bool broadcast = i < in.tensor.shape.rank() && in.tensor.shape[i] == 1;
    if (broadcast) {
      // A broadcast axis can only be read from a shard that holds element 0 of it and stores at
      // least one element.
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.start = 0;
      extent.logical_end = 1;
      extent.physical_end = 1;
    } else {
      // Input axis i pairs with output axis output_rank - input_rank + i, so with a rank-2 input
      // and a rank-3 output, input axes 0 and 1 read output axes 1 and 2.
      const ShardExtent& needed = out.extents[output_rank - input_rank + i];
      // The input shard must already contain the whole range the output shard needs on this axis,
      // or no broadcast view exists.
      if (needed.start < extent.start || needed.logical_end > extent.logical_end) return std::nullopt;
      extent.start = needed.start;
      extent.logical_end = needed.logical_end;
      // The narrowed view carries no padding: it ends physically where the needed logical range
      // ends.
      extent.physical_end = needed.logical_end;
    }
  }
  return view;
}

namespace {

// The shards of `value`, or UnknownValue.
std::expected<std::vector<BlockValueId>, ExpansionError> shards_of(const TileGraphBuilder& builder,
                                                                   mid::MidValueId value) {
  // An index past the table and a value with no recorded shards are both reported as UnknownValue.
  if (value.index >= builder.value_shards.size() || builder.value_shards[value.index].empty()) {
    return std::unexpected(ExpansionError::UnknownValue{value});
  }
  return builder.value_shards[value.index];
}

// Multiplies the element size by the stored length of each axis in 64 bits, then requires the
// product to fit in 32 bits. For 2-byte elements with stored lengths 16 and 8, the result is 256.
// Overflow at either stage is a storage Overflow error.
std::expected<std::uint32_t, ExpansionError> shard_bytes(const graph::BlockValue& block) {
  std::uint64_t bytes = block.tensor.format.precision.element_size();
  for (const auto& extent : block.extents) {
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(extent.stored()), &bytes)) {
      return std::unexpected(ExpansionError::Storage{storage::StorageError::Overflow{}});
    }
  }
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError::Storage{storage::StorageError::Overflow{}});
  }
  return static_cast<std::uint32_t>(bytes);
}

}  // namespace

// Dispatches on the primitive kind. Any step that is not Materialize, View, MaterializeView or
// Kernel is taken to be ReducePartials and is dereferenced without a check.
std::expected<void, ExpansionError> TileGraphBuilder::build_primitive(const mid::MidOperation& operation,
                                                                      const primitive::Primitive& step,
                                                                      graph::BlockRegion& region) {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  const graph::WorkProvenance provenance = operation_provenance(operation);
  // The first output, if there is one, is used as the value in the provenance of view exchanges
  // and AMP unpacking.
  const std::optional<mid::MidValueId> first_result =
      operation.outputs.empty() ? std::nullopt : std::optional(operation.outputs.front());

  // Each result shard is mapped back into input coordinates by adding the copy offsets. The input
  // shards overlapping that window are collected. The result then becomes an alias of one source,
  // is zero-filled when nothing overlaps, or receives one copy pair per overlapping source.
  if (const auto* copy = step.get_if<primitive::Materialize>()) {
    if (operation.inputs.size() != 1 || operation.outputs.size() != 1) {
      return std::unexpected(ExpansionError::ResultArity{});
    }
    ZELVOR_TRY_ASSIGN(auto inputs, shards_of(*this, operation.inputs[0]));
    ZELVOR_TRY_ASSIGN(auto results, shards_of(*this, operation.outputs[0]));
    const bool zero_offsets = std::all_of(copy->offsets.begin(), copy->offsets.end(), [](auto o) { return o == 0; });
    // Aliasing is allowed only for a direct copy with all offsets zero whose output is not marked
    // in keeps_storage. The at() lookup throws when the output index is outside that table.
    const bool may_alias = copy->direct && zero_offsets && !keeps_storage.at(operation.outputs[0].index);
    std::vector<ViewPair> pairs;
    for (BlockValueId result : results) {
      std::vector<ShardExtent> window = value(result).extents;
      // For example, a result axis [0, 8) with offset 4 becomes the input window [4, 12). Any
      // wraparound in the three additions is reported as IdOverflow.
      for (std::size_t k = 0; k < window.size(); ++k) {
        const std::uint32_t* offset = offset_at(copy->offsets, k);
        if (offset == nullptr) continue;
        if (__builtin_add_overflow(window[k].start, *offset, &window[k].start) ||
            __builtin_add_overflow(window[k].logical_end, *offset, &window[k].logical_end) ||
            __builtin_add_overflow(window[k].physical_end, *offset, &window[k].physical_end)) {
          return std::unexpected(ExpansionError::IdOverflow{});
        }
      }
      std::vector<std::pair<std::vector<ShardExtent>, BlockValueId>> sources;
      for (auto& [intersection, input] : intersecting_shard_set(inputs, window, value(result).tile)) {
        // Shared padding is kept where an input shard and the window end their logical range at
        // the same place. The assert relies on intersecting_shard_set returning only shards that
        // overlap the window.
        auto extents = mapping::intersect_extents_with_shared_padding(value(input).extents, window);
        assert(extents.has_value() && extents->size() == window.size() && "selected intersection remains nonempty");
        sources.emplace_back(std::move(*extents), input);
      }
      // The alias needs exactly one source whose intersection equals the result's extents, on the
      // same tile, with the same precision and element order. The result then points at the block
      // that owns the bytes, behind full_view, and no copy is emitted for it.
      if (may_alias && sources.size() == 1) {
        const auto& [extents, input] = sources.front();
        const graph::BlockValue& source = value(input);
        const graph::BlockValue& target = value(result);
        if (extents == target.extents && source.tile == target.tile &&
            source.tensor.format.precision == target.tensor.format.precision &&
            source.tensor.format.layout.order == target.tensor.format.layout.order) {
          const BlockValueId owner_block = full_view(input).shard;
          view_aliases[result] = ShardView{owner_block, extents};
          values[result.index].origin = graph::BlockOrigin::view_alias();
          // The input, and through chains of aliases the value that owns the bytes, must not be
          // overwritten in place while the alias may still be read.
          alias_targets.at(operation.inputs[0].index) = true;
          // When the owning block comes from a value, that value is marked as well, so a chain of
          // aliases protects the storage at its root.
          if (const graph::BlockOrigin& owner = value(owner_block).origin;
              owner.kind == graph::BlockOrigin::Kind::Value && owner.payload < alias_targets.size()) {
            alias_targets[owner.payload] = true;
          }
          continue;
        }
      }
      // No input shard overlaps this result, so its whole storage is cleared instead.
      if (sources.empty()) {
        ZELVOR_TRY_ASSIGN(auto bytes, shard_bytes(value(result)));
        // A shard without stored elements has nothing to clear.
        if (bytes == 0) continue;
        ZELVOR_TRY(append_zero_range(region, result, 0, bytes, false, provenance));
        continue;
      }
      // Each destination is the source intersection moved back by the offsets. A source of [4, 12)
      // with offset 4 lands at [0, 8) of the result.
      for (auto& [extents, input] : sources) {
        std::vector<ShardExtent> destination = extents;
        for (std::size_t k = 0; k < destination.size(); ++k) {
          const std::uint32_t* offset = offset_at(copy->offsets, k);
          if (offset == nullptr) continue;
          destination[k].start -= *offset;
          destination[k].logical_end -= *offset;
          destination[k].physical_end -= *offset;
        }
        pairs.emplace_back(ShardView{full_view(input).shard, std::move(extents)},
                           ShardView{result, std::move(destination)});
      }
    }
    // Both ordering flags passed to build_mapped_views come only from whether the first input
    // shard and the first result shard share an element order.
    const bool same =
        value(inputs.front()).tensor.format.layout.order == value(results.front()).tensor.format.layout.order;
    return build_mapped_views(std::move(pairs), same, same, provenance, region);
  }

  // When the formats support an f16 micro-panel exchange and panel mappings can be formed, the
  // view is lowered as an ordered panel exchange. Otherwise it falls back to plain mappings,
  // unpacking AMP sources to row-major first.
  if (const auto* view = step.get_if<primitive::View>()) {
    if (operation.inputs.size() != 1) return invalid;
    if (operation.outputs.size() != 1) return std::unexpected(ExpansionError::ResultArity{});
    ZELVOR_TRY_ASSIGN(auto inputs, shards_of(*this, operation.inputs[0]));
    ZELVOR_TRY_ASSIGN(auto results, shards_of(*this, operation.outputs[0]));
    const mid::layout::TensorFormat& source_format = value(inputs.front()).tensor.format;
    const mid::layout::TensorFormat& destination_format = value(results.front()).tensor.format;
    const bool direct = source_format.supports_f16_micro_panel_exchange(destination_format);
    ZELVOR_EVENT(zelvor::log::Level::Debug, views_target, "selected view exchange strategy",
                 {"source", zelvor::debug_string(operation.source)},
                 {"source_order", zelvor::debug_string(source_format.layout.order)},
                 {"destination_order", zelvor::debug_string(destination_format.layout.order)},
                 {"direct_panel_exchange", direct});
    // Exchanges for the view are attributed to operator inputs, while the AMP unpacking below is
    // attributed to the operator kernel.
    const graph::WorkProvenance inputs_provenance{operation.source, first_result, graph::WorkReason::OperatorInputs};
    if (direct) {
      ZELVOR_TRY_ASSIGN(auto mappings, window_view_mappings(inputs, results, view->view, {}));
      ZELVOR_TRY_ASSIGN(auto panels, f16_micro_panel_mappings(mappings));
      if (panels) {
        ZELVOR_EVENT(zelvor::log::Level::Info, views_target, "lowering view as physical micro-panel exchange",
                     {"source", zelvor::debug_string(operation.source)},
                     {"mappings", static_cast<std::uint64_t>(panels->size())});
        return build_mapped_views(std::move(*panels), true, true, inputs_provenance, region);
      }
    }
    std::vector<BlockValueId> sources = inputs;
    const auto amp = source_format.layout.order.as_amp();
    if (amp == mid::layout::AmpOrder::TransposedLeft || amp == mid::layout::AmpOrder::Output) {
      ZELVOR_TRY_ASSIGN(
          auto unpacked,
          unpack_amp_to_row_major(operation.inputs[0],
                                  {operation.source, first_result, graph::WorkReason::OperatorKernel}, region));
      // An unpack that yields no shards makes the plan invalid, rather than mapping from the
      // packed AMP shards.
      if (!unpacked) return invalid;
      sources = std::move(*unpacked);
    }
    ZELVOR_TRY_ASSIGN(auto mappings, window_view_mappings(sources, results, view->view, {}));
    return build_mapped_views(std::move(mappings), false, false, inputs_provenance, region);
  }

  if (const auto* offset_view = step.get_if<primitive::MaterializeView>()) {
    // Only the first input and the first output are read here. Missing either is a ResultArity
    // error.
    if (operation.inputs.empty() || operation.outputs.empty()) return std::unexpected(ExpansionError::ResultArity{});
    ZELVOR_TRY_ASSIGN(auto inputs, shards_of(*this, operation.inputs[0]));
    ZELVOR_TRY_ASSIGN(auto results, shards_of(*this, operation.outputs[0]));
    ZELVOR_TRY_ASSIGN(auto mappings, window_view_mappings(inputs, results, offset_view->view, offset_view->offsets));
    ZELVOR_TRY_ASSIGN(auto panels, f16_micro_panel_mappings(mappings));
    const bool ordered = panels.has_value();
    // The panel mappings are used when they exist, and the two ordering flags record which set of
    // mappings was chosen.
    return build_mapped_views(ordered ? std::move(*panels) : std::move(mappings), ordered, ordered, provenance, region);
  }

  if (const auto* kernel = step.get_if<primitive::Kernel>()) {
    return build_compute(operation, *kernel, region);
  }

  // Each partial is re-described as a new shard over the same bytes with the reduced axis removed.
  // Squeezed shards with equal extents form one group, and each group is summed into the result
  // shards.
  const auto& partials = *step.get_if<primitive::ReducePartials>();
  if (operation.inputs.size() != 1 || operation.outputs.size() != 1) {
    return std::unexpected(ExpansionError::ResultArity{});
  }
  ZELVOR_TRY_ASSIGN(auto inputs, shards_of(*this, operation.inputs[0]));
  ZELVOR_TRY_ASSIGN(auto results, shards_of(*this, operation.outputs[0]));
  std::map<std::vector<ShardExtent>, std::vector<ShardView>> groups;
  for (BlockValueId partial : inputs) {
    graph::BlockValue squeezed = value(partial);
    // The partial needs at least axis + 3 axes and exactly one stored element on the reduced axis.
    // For axis 0 and extents [0,1), [0,16), [0,8), the squeezed shard has [0,16) as axis 0 and
    // [0,8) as axis 1.
    if (squeezed.extents.size() <= std::size_t{partials.axis} + 2 || squeezed.extents[partials.axis].stored() != 1) {
      return invalid;
    }
    squeezed.extents.erase(squeezed.extents.begin() + partials.axis);
    for (std::size_t i = 0; i < squeezed.extents.size(); ++i) squeezed.extents[i].axis = static_cast<std::uint16_t>(i);
    if (partials.axis < squeezed.tensor.shape.rank()) {
      squeezed.tensor.shape.dimensions.erase(squeezed.tensor.shape.dimensions.begin() + partials.axis);
    }
    // Tiling is reset to 1 by 1 on the squeezed description.
    squeezed.tensor.format.layout.tiling = mid::layout::TensorTiling{1, 1, {}};
    squeezed.origin = graph::BlockOrigin::shared_storage(partial);
    ZELVOR_TRY_ASSIGN(auto pushed, push_shard(std::move(squeezed)));
    ShardView view = full_view(pushed);
    // The map orders groups by their extents, so the group order passed on does not depend on the
    // order of the partial shards.
    groups[view.extents].push_back(std::move(view));
  }
  std::vector<std::vector<ShardView>> ordered;
  ordered.reserve(groups.size());
  for (auto& [extents, views] : groups) ordered.push_back(std::move(views));
  return append_sum_partials(ordered, results, partials.staging, provenance, region);
}

}  // namespace txu_codegen::low::expand
