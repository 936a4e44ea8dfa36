// Copy merging and compaction.
#include "txu_codegen/low/passes/simplify.hpp"

#include <cassert>
#include <map>
#include <utility>

#include "txu_codegen/internal/overloaded.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::passes {

namespace {

using graph::BlockOperation;
using txu_codegen::internal::OneOf;

// Whether `next` continues `kept` byte for byte between the same two distinct storages.
bool continues(const graph::LocalCopy& kept, const graph::LocalCopy& next, std::span<const graph::BlockValueId> roots) {
  // Only contiguous copies can be extended by lengthening `bytes`, so any other pattern on either
  // side ends the check.
  if (!kept.pattern.is<copy::CopyPattern::Contiguous>() || !next.pattern.is<copy::CopyPattern::Contiguous>()) {
    return false;
  }
  // Both copies must name the very same source and destination values; equal offsets into other
  // values do not count.
  if (kept.source != next.source || kept.destination != next.destination) return false;
  assert(kept.source.index < roots.size() && kept.destination.index < roots.size());
  // Two values that resolve to one storage root are never fused, even when their offsets line up,
  // as in the test's shared-storage case.
  if (roots[kept.source.index] == roots[kept.destination.index]) return false;
  std::uint32_t source_end = 0;
  std::uint32_t destination_end = 0;
  std::uint32_t total = 0;
  // The two end offsets and the fused length must all fit in 32 bits. `total` is computed only for
  // this check, because merge_copies adds `next.bytes` into `kept.bytes`. On any overflow the pair
  // stays unmerged.
  if (__builtin_add_overflow(kept.source_offset, kept.bytes, &source_end) ||
      __builtin_add_overflow(kept.destination_offset, kept.bytes, &destination_end) ||
      __builtin_add_overflow(kept.bytes, next.bytes, &total)) {
    return false;
  }
  // Example: kept copies 16 bytes from source 0 to destination 64, which ends at 16 and 80. So
  // next must start at source 16 and destination 80, exactly as in the test's "adjacent" case.
  return source_end == next.source_offset && destination_end == next.destination_offset;
}

}  // namespace

// Walks the schedule once, keeps the operations that survive in place, and recurses into repeat
// bodies; the result counts merges at every depth.
std::size_t merge_copies(graph::BlockRegion& region, std::vector<graph::LocalCopy>& copies,
                         std::span<const graph::BlockValueId> roots) {
  // Per tile, the copy that a following copy on the same tile may still extend. Copies on other
  // tiles leave this entry alone, which is why interleaved tiles still merge.
  std::map<std::uint16_t, graph::LocalCopyId> candidates;
  std::size_t merged = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < region.size(); ++i) {
    BlockOperation& operation = region[i];
    bool keep = true;
    operation.visit(
        [&](const BlockOperation::LocalCopy& copy) {
          assert(copy.copy.index < copies.size());
          auto candidate = candidates.find(copy.tile);
          // After a merge the candidate is left unchanged. A third continuing copy then extends
          // the same, already lengthened, entry; with 16, 24 and 8 bytes this makes two merges and
          // one 48-byte copy.
          if (candidate != candidates.end() &&
              continues(copies[candidate->second.index], copies[copy.copy.index], roots)) {
            // Only the first copy's table entry grows; the absorbed entry stays in `copies`, and
            // its schedule operation is dropped below.
            copies[candidate->second.index].bytes += copies[copy.copy.index].bytes;
            ++merged;
            keep = false;
          } else {
            // A copy that does not continue the candidate becomes the new candidate, so a chain
            // restarts from it.
            candidates[copy.tile] = copy.copy;
          }
        },
        [&](const BlockOperation::Kernel& kernel) { candidates.erase(kernel.tile); },
        [&](BlockOperation::Repeat& repeat) {
          // Clearing the candidates means no copy merges into, out of or across a repeat. The body
          // is merged by its own recursive call, which starts with an empty map.
          candidates.clear();
          merged += merge_copies(repeat.repeat->body, copies, roots);
        },
        // No copy merges across an exchange phase, which reaches every tile, or a checkpoint, which
        // reads the storage as it stands between the two copies.
        [&](const OneOf<BlockOperation::Exchange, BlockOperation::Checkpoint> auto&) { candidates.clear(); });
    // Stable in-place compaction: each kept operation slides down to index `kept`, which is never
    // greater than `i`. The self-move is skipped when nothing has been dropped yet.
    if (keep) {
      if (kept != i) region[kept] = std::move(region[i]);
      ++kept;
    }
  }
  // Trims the moved-from tail left behind by the compaction.
  region.erase(region.begin() + static_cast<std::ptrdiff_t>(kept), region.end());
  return merged;
}

void compact_copies(graph::BlockRegion& region, const std::vector<graph::LocalCopy>& copies,
                    std::vector<graph::LocalCopy>& compacted) {
  // Appends to `compacted` without clearing it, so the recursive calls for repeat bodies continue
  // the same numbering.
  for (BlockOperation& operation : region) {
    operation.visit(
        [&](BlockOperation::LocalCopy& copy) {
          assert(copy.copy.index < copies.size());
          compacted.push_back(copies[copy.copy.index]);
          // The new id is the index of the entry just appended. An id that the region names twice
          // therefore gets two entries and two different ids.
          copy.copy = graph::LocalCopyId{static_cast<std::uint32_t>(compacted.size() - 1)};
        },
        [&](BlockOperation::Repeat& repeat) { compact_copies(repeat.repeat->body, copies, compacted); },
        // These refer to no local copy.
        [](const OneOf<BlockOperation::Exchange, BlockOperation::Kernel, BlockOperation::Checkpoint> auto&) {});
  }
}

void simplify(graph::TileGraph& graph) {
  // Roots are indexed by BlockValueId index; `continues` compares them to reject copies within one
  // storage.
  const std::vector<graph::BlockValueId> roots = graph::storage_roots(graph.values);
  const std::size_t merged = merge_copies(graph.body, graph.local_copies, roots);
  // Without merges, both the table and the ids in the body are left exactly as they were. The test
  // checks this with a body that names copy 1 before copy 0.
  if (merged == 0) return;
  std::vector<graph::LocalCopy> compacted;
  compact_copies(graph.body, graph.local_copies, compacted);
  // The rebuilt table holds only the copies still named, so the merged-away entries disappear
  // here.
  graph.local_copies = std::move(compacted);
  ZELVOR_EVENT(zelvor::log::Level::Debug, "txu_codegen::low::passes", "merged adjacent mid copies",
               {"merged", static_cast<std::uint64_t>(merged)});
}

}  // namespace txu_codegen::low::passes
