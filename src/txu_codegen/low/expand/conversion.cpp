// Layout conversion by mapped views: per destination block value, the bytes to clear, whether to
// stage through a row-major buffer and a rearrangement kernel, and the copies and exchanges, all
// emitted as clears, staging copies, one exchange phase, direct copies, rearrangement kernels.
#include "txu_codegen/low/expand/conversion.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "txu_codegen/low/copy/copy_plan.hpp"
#include "txu_codegen/low/copy/copy_spans.hpp"
#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using copy::CopyOrder;
using graph::BlockValueId;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using zelvor::saturating_add;
using zelvor::saturating_mul;

namespace {

// Cycle constants of the staging decision.
constexpr std::uint64_t message_cycles = 160;
// A direct copy counts each span as ceil(length / message_bytes) messages, each costing
// message_cycles.
constexpr std::uint64_t message_bytes = 16'592;
// Clearing a padded destination costs its size in bytes divided by this, rounded up, plus
// fixed_cycles.
constexpr std::uint64_t clear_bytes_per_cycle = 48;
constexpr std::uint64_t fixed_cycles = 11;

// Takes the address of the value's format, so the result relies on that value staying where it is.
copy::ShardStorage storage_of(const graph::BlockValue& value) { return {&value.tensor.format, value.extents}; }

// Offset and length must both be multiples of 4. For example, {6, 8} fails on its offset.
bool aligned(const storage::ByteSpan& span) { return span.offset % 4 == 0 && span.length % 4 == 0; }

// The cycles of rearranging `elements` elements into `order`.
std::uint64_t transform_cycles(const ElementOrder& order, std::uint64_t elements) {
  // For 1000 elements: row-major costs 0, Matrix 64 by 16 blocks 8096, other block-major orders
  // 10011, Left 4011 and TransposedRight 3011.
  if (order.is_row_major()) return 0;
  if (auto block = order.as_block_major()) {
    if (block->kind == BlockMajorOrder::Kind::Matrix && block->row_block == 64 && block->column_block == 16) {
      return saturating_add(saturating_mul(4, elements), 4096);
    }
    return saturating_add(saturating_mul(10, elements), fixed_cycles);
  }
  // Any order that is neither row-major nor block-major is read as an amp order.
  switch (*order.as_amp()) {
    case AmpOrder::Left:
      return saturating_add(saturating_mul(4, elements), fixed_cycles);
    case AmpOrder::TransposedRight:
      return saturating_add(saturating_mul(3, elements), fixed_cycles);
    default:
      return saturating_add(saturating_mul(10, elements), fixed_cycles);
  }
}

// Whether a rearrangement kernel can produce a destination of this format.
bool has_rearrangement_kernel(const mid::layout::TensorFormat& format) {
  // Only f16 destinations qualify, with matrix block-major, Left or TransposedRight order.
  if (format.precision.kind() != mid::layout::Precision::Kind::F16) return false;
  const ElementOrder& order = format.layout.order;
  if (auto block = order.as_block_major()) return block->kind == BlockMajorOrder::Kind::Matrix;
  return order.as_amp() == AmpOrder::Left || order.as_amp() == AmpOrder::TransposedRight;
}

// The staging value of `destination`: its shape and precision, row-major over one tile, its
// extents without padding.
graph::BlockValue staging_value(const graph::BlockValue& destination) {
  mid::layout::Layout layout;
  layout.tiling = mid::layout::TensorTiling{1, 1, {}};
  layout.order = ElementOrder::row_major();
  layout.memory_class = mid::layout::MemoryClass::Txu21Standard;
  graph::BlockValue staging{
      mid::layout::TensorType{destination.tensor.shape,
                              mid::layout::TensorFormat{destination.tensor.format.precision, std::move(layout)}},
      destination.extents, graph::BlockOrigin::scratch(), BlockValueId{}, destination.tile};
  // Padding is dropped, so extent(1, 0, 12, 16) becomes physical end 12.
  for (auto& extent : staging.extents) extent.physical_end = extent.logical_end;
  return staging;
}

void drop_padding(ShardView& view) {
  // Used on staged pairs so they match the unpadded staging extents.
  for (auto& extent : view.extents) extent.physical_end = extent.logical_end;
}

}  // namespace

// Groups the pairs by destination shard and settles a plan for each group: clears only, or a
// row-major staging value with a Rearrange kernel. Clears go into region at once. Copies and
// exchanges are gathered in a batch and emitted after all groups, in this order: copies into
// staging, one mixed exchange phase, other local copies, then the rearrangement kernels.
std::expected<void, ExpansionError> TileGraphBuilder::build_mapped_views(std::vector<ViewPair> pairs, bool direct,
                                                                         bool physical,
                                                                         const graph::WorkProvenance& provenance,
                                                                         graph::BlockRegion& region) {
  bool physical_spans = physical;
  // order picks which of the two exchange maps in the batch a cross-tile pair joins.
  CopyOrder order = physical ? CopyOrder::Physical : CopyOrder::Logical;
  if (!direct) {
    ZELVOR_TRY_ASSIGN(auto panels, f16_micro_panel_mappings(pairs));
    // When micro-panel mappings exist, they replace the pairs and force physical spans and
    // physical order.
    if (panels) {
      pairs = std::move(*panels);
      physical_spans = true;
      order = CopyOrder::Physical;
    } else {
      // Without them, spans are logical even if physical was asked for, while order keeps its
      // first setting.
      physical_spans = false;
    }
  }

  // std::map visits destinations in id order. The pairs are moved out, so pairs is not read
  // afterwards.
  std::map<BlockValueId, std::vector<ViewPair>> groups;
  for (ViewPair& pair : pairs) groups[pair.second.shard].push_back(std::move(pair));

  conversion::MaterializationBatch batch;
  for (auto& [destination_id, group] : groups) {
    std::vector<copy::CopyMapping> mappings;
    mappings.reserve(group.size());
    for (const auto& [source, destination] : group) {
      mappings.push_back(copy::CopyMapping{storage_of(value(source.shard)), source.extents, destination.extents});
    }
    const graph::BlockValue& destination_value = value(destination_id);
    const copy::ShardStorage destination_storage = storage_of(destination_value);

    copy::CopyPlan plan;
    if (physical_spans) {
      // Physical spans never stage; the destination only gets its uncovered bytes cleared.
      auto clears = copy::uncovered_copy_bytes(destination_storage, mappings, true);
      if (!clears) return std::unexpected(ExpansionError::Storage{clears.error()});
      plan.clears = std::move(*clears);
    } else {
      // misaligned forces staging. direct_feasible and messages estimate the cost of copying
      // directly.
      bool misaligned = false;
      bool direct_feasible = true;
      std::uint64_t messages = 0;
      for (const copy::CopyMapping& mapping : mappings) {
        auto source_spans =
            storage::byte_spans(*mapping.source.format, mapping.source.extents, mapping.source_extents, false);
        if (!source_spans) return std::unexpected(ExpansionError::Storage{source_spans.error()});
        auto destination_spans = storage::byte_spans(*destination_storage.format, destination_storage.extents,
                                                     mapping.destination_extents, false);
        if (!destination_spans) return std::unexpected(ExpansionError::Storage{destination_spans.error()});
        // Misalignment is recorded before the early continue, so any misaligned mapping counts
        // even after the direct path has been ruled out.
        if (!std::all_of(destination_spans->begin(), destination_spans->end(), aligned)) misaligned = true;
        if (!direct_feasible) continue;
        if (misaligned || !std::all_of(source_spans->begin(), source_spans->end(), aligned)) {
          direct_feasible = false;
          continue;
        }
        std::uint64_t mapping_messages = 0;
        auto walked = copy::for_each_copy_span(
            *source_spans, *destination_spans, [&](std::uint32_t, std::uint32_t, std::uint32_t length) {
              // For example, a 40000-byte span counts as 3 messages.
              mapping_messages = saturating_add(mapping_messages, zelvor::ceil_div(length, message_bytes));
            });
        // If the source and destination spans cannot be walked together, a direct copy is ruled
        // out.
        if (!walked) {
          direct_feasible = false;
        } else {
          messages = saturating_add(messages, mapping_messages);
        }
      }

      const std::uint64_t element_size = destination_value.tensor.format.precision.element_size();
      std::uint64_t size = element_size;
      bool padded = false;
      for (const auto& extent : destination_value.extents) {
        // size is element_size times each stored extent. For example, f16 with 2 by 12 stored in
        // 16 gives 2 × 2 × 16 = 64 bytes, and the extent counts as padded.
        if (__builtin_mul_overflow(size, static_cast<std::uint64_t>(extent.stored()), &size)) {
          return std::unexpected(ExpansionError::Storage{storage::StorageError::Overflow{}});
        }
        padded = padded || extent.physical_end > extent.logical_end;
      }
      // Byte offsets downstream are 32-bit, so a larger destination is an overflow.
      if (size > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ExpansionError::Storage{storage::StorageError::Overflow{}});
      }
      const std::uint64_t elements = zelvor::ceil_div(size, element_size);
      // The clear cost applies only when padding must be zeroed; for 64 bytes it is 2 + 11 = 13
      // cycles.
      const std::uint64_t clear_cycles = padded ? zelvor::ceil_div(size, clear_bytes_per_cycle) + fixed_cycles : 0;
      const std::uint64_t direct_cycles = saturating_add(saturating_mul(message_cycles, messages), clear_cycles);
      const ElementOrder& destination_order = destination_value.tensor.format.layout.order;

      bool stage = false;
      if (misaligned) {
        stage = true;
      } else if (!mappings.empty()) {
        const bool same_orders = std::all_of(group.begin(), group.end(), [&](const ViewPair& pair) {
          return value(pair.first.shard).tensor.format.layout.order == destination_order;
        });
        // Staging happens only when some source order differs and the direct path is not strictly
        // cheaper. For 1000 elements into Left, 25 messages cost 4000 cycles and copy directly,
        // while 26 cost 4160 and stage.
        stage = !same_orders && !(direct_feasible && direct_cycles < transform_cycles(destination_order, elements));
      }
      // A destination format without a rearrangement kernel falls back to direct copies with
      // clears, even when misaligned.
      if (stage && !has_rearrangement_kernel(destination_value.tensor.format)) stage = false;

      if (stage) {
        graph::BlockValue staging = staging_value(destination_value);
        mid::operators::TileKernelSpec kernel = mid::operators::TileKernelSpec::Rearrange{
            staging.tensor.format.layout, destination_value.tensor.format.layout};
        plan.staging = copy::CopyStaging{std::move(staging), std::move(kernel)};
      } else {
        auto clears = copy::uncovered_copy_bytes(destination_storage, mappings, false);
        if (!clears) return std::unexpected(ExpansionError::Storage{clears.error()});
        plan.clears = std::move(*clears);
      }
    }

    // Clears are appended ahead of every copy and exchange in the batch.
    ZELVOR_TRY(append_copy_clears(region, destination_id, plan.clears, provenance));

    std::optional<BlockValueId> staging_id;
    if (plan.staging) {
      // The staging value gets its id only when it is pushed.
      ZELVOR_TRY_ASSIGN(auto pushed, push_shard(std::move(plan.staging->value)));
      staging_id = pushed;
      const graph::BlockValue& staging = value(*staging_id);
      std::vector<copy::CopyMapping> staging_mappings;
      staging_mappings.reserve(group.size());
      for (const auto& [source, destination] : group) {
        staging_mappings.push_back(
            copy::CopyMapping{storage_of(value(source.shard)), source.extents, destination.extents});
      }
      // Bytes of the staging value that no mapping writes are cleared in logical mode.
      auto gaps = copy::uncovered_copy_bytes(storage_of(staging), staging_mappings, false);
      if (!gaps) return std::unexpected(ExpansionError::Storage{gaps.error()});
      ZELVOR_TRY(append_copy_clears(region, *staging_id, *gaps, provenance));
      // Every pair of the group now writes into the staging shard. Both sides lose padding to
      // match its extents.
      for (auto& [source, destination] : group) {
        destination.shard = *staging_id;
        drop_padding(source);
        drop_padding(destination);
      }
    }

    for (const auto& [source, destination] : group) {
      const std::uint16_t source_tile = value(source.shard).tile;
      const std::uint16_t destination_tile = value(destination.shard).tile;
      if (source_tile == destination_tile) {
        // Copies into staging go before the exchanges; direct copies go after them.
        auto& copies = staging_id ? batch.before_copies : batch.after_copies;
        ZELVOR_TRY(copies::append_span_copies(values, source, destination, destination_tile, copies, physical_spans));
      } else {
        // Cross-tile pairs are grouped under their source view, so one source can feed several
        // destinations.
        batch.exchanges[static_cast<std::size_t>(order)][source].push_back(destination);
      }
    }

    if (staging_id) {
      // The rearrangement reads the whole staging value and writes the whole destination.
      ZELVOR_TRY_ASSIGN(auto run,
                        kernel_run(provenance, plan.staging->kernel, {graph::KernelOperand{{full_view(*staging_id)}}},
                                   full_view(destination_id)));
      batch.kernel_runs.emplace_back(value(destination_id).tile, std::move(run));
    }
  }

  // Kernels come last because a staging value can be filled by both local copies and exchanges.
  ZELVOR_TRY(append_local_copies(batch.before_copies, region));
  ZELVOR_TRY(append_mixed_phase(batch.exchanges[0], batch.exchanges[1], provenance, region));
  ZELVOR_TRY(append_local_copies(batch.after_copies, region));
  for (auto& [tile, run] : batch.kernel_runs) {
    ZELVOR_TRY(append_kernel(region, tile, std::move(run)));
  }
  return {};
}

// Each copy's id is its position in local_copies. The region entry records that id with the tile,
// and ids must fit in uint32.
std::expected<void, ExpansionError> TileGraphBuilder::append_local_copies(
    std::vector<std::pair<std::uint16_t, graph::LocalCopy>>& copies, graph::BlockRegion& region) {
  for (auto& [tile, copy] : copies) {
    if (local_copies.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExpansionError::IdOverflow{});
    }
    region.push_back(
        graph::BlockOperation::LocalCopy{tile, graph::LocalCopyId{static_cast<std::uint32_t>(local_copies.size())}});
    local_copies.push_back(std::move(copy));
  }
  return {};
}

// Checks every shard before emitting anything. If any shard cannot be unpacked, it returns nullopt
// and leaves region unchanged. Otherwise each shard gets a row-major f16 copy on its own tile,
// filled by a Rearrange run, and the new ids are returned in value_shards order.
std::expected<std::optional<std::vector<BlockValueId>>, ExpansionError> TileGraphBuilder::unpack_amp_to_row_major(
    mid::MidValueId mid_value, const graph::WorkProvenance& provenance, graph::BlockRegion& region) {
  if (mid_value.index >= value_shards.size() || value_shards[mid_value.index].empty()) {
    return std::unexpected(ExpansionError::UnknownValue{mid_value});
  }
  // Held by value while new shards are pushed below.
  const std::vector<BlockValueId> shards = value_shards[mid_value.index];
  for (BlockValueId shard : shards) {
    const graph::BlockValue& block = value(shard);
    const auto amp = block.tensor.format.layout.order.as_amp();
    // Unpacking needs three axes and f16. With Output order, axis 2 must store a multiple of 16
    // elements; with TransposedLeft, axis 1 must.
    const bool unpackable = block.extents.size() == 3 &&
                            block.tensor.format.precision.kind() == mid::layout::Precision::Kind::F16 &&
                            ((amp == AmpOrder::Output && block.extents[2].stored() % 16 == 0) ||
                             (amp == AmpOrder::TransposedLeft && block.extents[1].stored() % 16 == 0));
    if (!unpackable) {
      ZELVOR_EVENT(zelvor::log::Level::Debug, "txu_codegen::low::expand::conversion",
                   "cannot unpack source storage into row-major order", {"shard", shard.index},
                   {"rank", static_cast<std::uint64_t>(block.extents.size())},
                   {"precision", zelvor::debug_string(block.tensor.format.precision)},
                   {"order", zelvor::debug_string(block.tensor.format.layout.order)},
                   {"extents", zelvor::debug_string(block.extents)});
      return std::nullopt;
    }
  }
  std::vector<BlockValueId> copies;
  copies.reserve(shards.size());
  for (BlockValueId shard : shards) {
    graph::BlockValue copy = staging_value(value(shard));
    // Restores the source's extents, padding included, over the unpadded ones that staging_value
    // set.
    copy.extents = value(shard).extents;
    ZELVOR_TRY_ASSIGN(auto pushed, push_shard(std::move(copy)));
    ZELVOR_TRY_ASSIGN(auto run, kernel_run(provenance,
                                           mid::operators::TileKernelSpec::Rearrange{
                                               value(shard).tensor.format.layout, value(pushed).tensor.format.layout},
                                           {graph::KernelOperand{{full_view(shard)}}}, full_view(pushed)));
    ZELVOR_TRY(append_kernel(region, value(shard).tile, std::move(run)));
    copies.push_back(pushed);
  }
  return copies;
}

}  // namespace txu_codegen::low::expand
