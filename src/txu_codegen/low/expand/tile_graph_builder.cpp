// The builder's state.
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

#include <cassert>
#include <algorithm>
#include <map>
#include <optional>

#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"

namespace txu_codegen::low::expand {

TileGraphBuilder::TileGraphBuilder(std::uint16_t tiles, std::size_t mid_value_count)
    : value_shards(mid_value_count),
      tile_count(tiles),
      pending_reads(mid_value_count, 0),
      keeps_storage(mid_value_count, false),
      alias_targets(mid_value_count, false) {}

const graph::BlockValue& TileGraphBuilder::value(graph::BlockValueId id) const {
  assert(id.index < values.size());
  return values[id.index];
}

std::vector<ShardIntersection> TileGraphBuilder::intersecting_shard_set(
    std::span<const graph::BlockValueId> candidates, std::span<const mid::layout::ShardExtent> region,
    std::uint16_t preferred_tile) const {
  // Intersection -> (first candidate, first candidate on the preferred tile).
  std::map<std::vector<mid::layout::ShardExtent>, std::pair<graph::BlockValueId, std::optional<graph::BlockValueId>>>
      groups;
  for (graph::BlockValueId candidate : candidates) {
    const graph::BlockValue& shard = value(candidate);
    if (shard.extents.size() != region.size()) continue;
    std::vector<mid::layout::ShardExtent> intersection;
    intersection.reserve(region.size());
    bool empty = false;
    for (std::size_t axis = 0; axis < region.size(); ++axis) {
      const std::uint32_t start = std::max(shard.extents[axis].start, region[axis].start);
      const std::uint32_t end = std::min(shard.extents[axis].logical_end, region[axis].logical_end);
      if (start >= end) {
        empty = true;
        break;
      }
      intersection.push_back({region[axis].axis, start, end, end});
    }
    if (empty) continue;
    auto [group, inserted] = groups.try_emplace(std::move(intersection), candidate, std::nullopt);
    if (!group->second.second && shard.tile == preferred_tile) group->second.second = candidate;
  }
  std::vector<ShardIntersection> result;
  result.reserve(groups.size());
  for (auto& [intersection, chosen] : groups) result.emplace_back(intersection, chosen.second.value_or(chosen.first));
  return result;
}

std::expected<void, ExpansionError> TileGraphBuilder::append_zero_range(graph::BlockRegion& region,
                                                                        graph::BlockValueId block,
                                                                        std::uint32_t offset, std::uint32_t bytes,
                                                                        bool padding_only,
                                                                        const graph::WorkProvenance& provenance) {
  auto run = kernel_run(provenance, mid::operators::TileKernelSpec::FillZero{offset, bytes, padding_only}, {},
                        full_view(block));
  if (!run) return std::unexpected(run.error());
  return append_kernel(region, value(block).tile, std::move(*run));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_copy_clears(graph::BlockRegion& region,
                                                                         graph::BlockValueId block,
                                                                         std::span<const storage::ByteSpan> gaps,
                                                                         const graph::WorkProvenance& provenance) {
  constexpr std::uint32_t coalesce_distance = 528;
  if (gaps.empty()) return {};
  const graph::BlockValue& shard = value(block);
  const copy::ShardStorage storage{&shard.tensor.format, shard.extents};
  const copy::CopyMapping own{storage, shard.extents, shard.extents};
  auto padding = copy::uncovered_copy_bytes(storage, std::span(&own, 1), false);
  if (!padding) return std::unexpected(ExpansionError::from_storage(padding.error()));
  const bool padding_only = !gaps.empty() && std::equal(gaps.begin(), gaps.end(), padding->begin(), padding->end());

  std::vector<storage::ByteSpan> runs;
  for (const storage::ByteSpan& gap : gaps) {
    if (!runs.empty()) {
      storage::ByteSpan& run = runs.back();
      const std::uint32_t distance = gap.offset - run.offset - run.length;
      if (distance <= coalesce_distance) {
        run.length = gap.offset + gap.length - run.offset;
        continue;
      }
    }
    runs.push_back(gap);
  }
  for (const storage::ByteSpan& run : runs) {
    if (auto appended = append_zero_range(region, block, run.offset, run.length, padding_only, provenance); !appended) {
      return appended;
    }
  }
  return {};
}

}  // namespace txu_codegen::low::expand
