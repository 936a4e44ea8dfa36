// The builder's state.
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>

#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

// Each per-value table holds one entry per mid-level value, indexed by its id. Reads start at zero
// and both flags start false until `note_uses` fills them.
TileGraphBuilder::TileGraphBuilder(std::uint16_t tiles, std::size_t mid_value_count)
    : value_shards(mid_value_count),
      tile_count(tiles),
      pending_reads(mid_value_count, 0),
      keeps_storage(mid_value_count, false),
      alias_targets(mid_value_count, false) {}

const graph::BlockValue& TileGraphBuilder::value(graph::BlockValueId id) const {
  // Checked only in debug builds. An id out of range is not caught otherwise.
  assert(id.index < values.size());
  return values[id.index];
}

std::vector<ShardIntersection> TileGraphBuilder::intersecting_shard_set(
    std::span<const graph::BlockValueId> candidates, std::span<const mid::layout::ShardExtent> region,
    std::uint16_t preferred_tile) const {
  // The intersections side by side in one buffer, `rank` extents each, in candidate order.
  const std::size_t rank = region.size();
  // Each kept candidate adds `rank` extents to `flat`, and `owners[i]` owns entry i.
  std::vector<mid::layout::ShardExtent> flat;
  std::vector<graph::BlockValueId> owners;
  for (graph::BlockValueId candidate : candidates) {
    const graph::BlockValue& shard = value(candidate);
    // A candidate of a different rank is skipped rather than reported.
    if (shard.extents.size() != rank) continue;
    const std::size_t base = flat.size();
    bool empty = false;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      // Each axis is intersected as [max start, min logical end). For example, a shard over rows
      // [0, 4) against a region of [2, 8) gives [2, 4). A shard over [4, 8) against [0, 4) gives
      // start 4 ≥ end 4, so it is dropped.
      const std::uint32_t start = std::max(shard.extents[axis].start, region[axis].start);
      const std::uint32_t end = std::min(shard.extents[axis].logical_end, region[axis].logical_end);
      if (start >= end) {
        empty = true;
        break;
      }
      // The region's axis is kept, and the intersected end fills both of the last two fields.
      flat.push_back({region[axis].axis, start, end, end});
    }
    // Axes already pushed for this candidate are removed, so `flat` stays a whole number of
    // `rank`-sized entries.
    if (empty) {
      flat.resize(base);
      continue;
    }
    owners.push_back(candidate);
  }
  const auto extents_of = [&](std::size_t entry) {
    return std::span<const mid::layout::ShardExtent>(flat.data() + entry * rank, rank);
  };
  // Compares intersections lexicographically, extent by extent. Two entries are equal when neither
  // comes before the other.
  const auto before = [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(extents_of(a).begin(), extents_of(a).end(), extents_of(b).begin(),
                                        extents_of(b).end());
  };
  // Groups of equal intersections in ascending order, candidate order kept within a group.
  std::vector<std::size_t> order(owners.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps candidate order within a group of equal intersections. An already sorted
  // order is left untouched.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);

  std::vector<ShardIntersection> result;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    std::optional<graph::BlockValueId> chosen;
    // Extends j over the run of entries equal to the group's first. The outer loop then resumes at
    // the next distinct intersection.
    while (j < order.size() && !before(order[i], order[j]) && !before(order[j], order[i])) {
      // Takes the first owner in the group on `preferred_tile`. If none is there, the group's
      // first entry is used, which is also its first candidate because the sort was stable.
      if (!chosen && value(owners[order[j]]).tile == preferred_tile) chosen = owners[order[j]];
      ++j;
    }
    const auto extents = extents_of(order[i]);
    result.emplace_back(std::vector<mid::layout::ShardExtent>(extents.begin(), extents.end()),
                        chosen.value_or(owners[order[i]]));
    i = j;
  }
  return result;
}

std::expected<void, ExpansionError> TileGraphBuilder::append_zero_range(graph::BlockRegion& region,
                                                                        graph::BlockValueId block, std::uint32_t offset,
                                                                        std::uint32_t bytes, bool padding_only,
                                                                        const graph::WorkProvenance& provenance) {
  // A FillZero spec with no operands, writing over the full view of `block`. Errors from forming
  // the run are returned unchanged.
  ZELVOR_TRY_ASSIGN(auto run,
                    kernel_run(provenance, mid::operators::TileKernelSpec::FillZero{offset, bytes, padding_only}, {},
                               full_view(block)));
  return append_kernel(region, value(block).tile, std::move(run));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_copy_clears(graph::BlockRegion& region,
                                                                         graph::BlockValueId block,
                                                                         std::span<const storage::ByteSpan> gaps,
                                                                         const graph::WorkProvenance& provenance) {
  // Gaps whose separation is at most this many bytes are cleared by one run. The bytes between
  // them are zeroed too.
  constexpr std::uint32_t coalesce_distance = 528;
  // No gaps means no work, and no padding computation either.
  if (gaps.empty()) return {};
  const graph::BlockValue& shard = value(block);
  const copy::ShardStorage storage{&shard.tensor.format, shard.extents};
  const copy::CopyMapping own{storage, shard.extents, shard.extents};
  // The bytes that a copy of the shard's full extents onto itself leaves unwritten, taken as the
  // shard's padding.
  auto padding = copy::uncovered_copy_bytes(storage, std::span(&own, 1), false);
  if (!padding) return std::unexpected(ExpansionError::Storage{padding.error()});
  // The flag applies to every run. It is set only when the gaps match the padding span for span.
  const bool padding_only = !gaps.empty() && std::equal(gaps.begin(), gaps.end(), padding->begin(), padding->end());

  std::vector<storage::ByteSpan> runs;
  for (const storage::ByteSpan& gap : gaps) {
    if (!runs.empty()) {
      storage::ByteSpan& run = runs.back();
      // This relies on the gaps being sorted and disjoint, so the gap starts at or after the
      // current run's end.
      const std::uint32_t distance = gap.offset - run.offset - run.length;
      // Example: a run [0, 100) and a gap at 600 of length 50 are 500 bytes apart, so they merge
      // into [0, 650). A gap at 1200 would be 550 bytes away and starts a new run.
      if (distance <= coalesce_distance) {
        run.length = gap.offset + gap.length - run.offset;
        continue;
      }
    }
    runs.push_back(gap);
  }
  // One fill-zero kernel per coalesced run. The first failure stops the loop, and runs already
  // appended stay in the region.
  for (const storage::ByteSpan& run : runs) {
    ZELVOR_TRY(append_zero_range(region, block, run.offset, run.length, padding_only, provenance));
  }
  return {};
}

}  // namespace txu_codegen::low::expand
