// The state of the tile-graph expansion: the future tables of the tile graph, the shards of every
// mid-level value, the interned kernel-run metadata and the view aliases, with the operations
// that enter kernel runs and exchange phases into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "txu_codegen/mid/primitive.hpp"
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/storage/byte_span.hpp"

namespace txu_codegen::low::expand {

// A narrowing of one extent of a view: its position in the extent list and the new [start, end).
struct ViewConstraint {
  std::uint64_t position = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One result of `intersecting_shard_set`: the intersection's extents and the block chosen for it.
using ShardIntersection = std::pair<std::vector<mid::layout::ShardExtent>, graph::BlockValueId>;

// Source view and destination view holding the same elements in logical order.
using ViewPair = std::pair<graph::ShardView, graph::ShardView>;

// Source view -> the views that receive it.
using TransferMap = std::map<graph::ShardView, std::vector<graph::ShardView>>;

struct TileGraphBuilder {
  std::vector<graph::BlockValue> values;
  // One list per mid-level value, in the order its layout lists its shards; empty without shards.
  std::vector<std::vector<graph::BlockValueId>> value_shards;
  std::vector<graph::ExchangePhase> exchange_phases;
  std::vector<graph::KernelRun> kernel_runs;
  std::vector<graph::LocalCopy> local_copies;
  // Shared metadata records handed out so far, in order of first use.
  std::vector<std::shared_ptr<const graph::KernelRunMetadata>> metadata;
  // A block value present here is a view of the mapped view (origin ViewAlias).
  std::map<graph::BlockValueId, graph::ShardView> view_aliases;
  std::uint16_t tile_count = 0;

  TileGraphBuilder(std::uint16_t tile_count, std::size_t mid_value_count);

  // --- Shards and views ---

  // Appends `value` with its id set to its position; IdOverflow when 2^32 block values exist.
  std::expected<graph::BlockValueId, ExpansionError> push_shard(graph::BlockValue value);

  // Appends a packed F16 buffer [n] on `tile` with origin `kind` and no payload.
  std::expected<graph::BlockValueId, ExpansionError> push_packed_buffer(std::uint16_t tile, std::uint32_t elements,
                                                                        graph::BlockOrigin::Kind kind);

  // The whole of `block`, or the view it aliases.
  graph::ShardView full_view(graph::BlockValueId block) const;

  // `full_view(block)` narrowed by each constraint in order; InvalidOperatorPlan for a position
  // beyond the extents, a start before the extent's start, an empty range or an end beyond the
  // physical end. The logical end is clamped into the new range.
  std::expected<graph::ShardView, ExpansionError> narrow_view(graph::BlockValueId block,
                                                              std::span<const ViewConstraint> constraints) const;

  // `view` narrowed by each constraint in order, with the rules of `narrow_view`.
  static std::expected<graph::ShardView, ExpansionError> narrow(graph::ShardView view,
                                                                std::span<const ViewConstraint> constraints);

  // `narrow_view` with one constraint per axis window of a kernel operand, in the window's order.
  std::expected<graph::ShardView, ExpansionError> window(graph::BlockValueId block,
                                                         const mid::primitive::OperandWindow& window) const;

  // The stored bytes of `block` plus `tail`, rounded up to a multiple of `alignment` (at least 1);
  // IdOverflow when that needs 32 bits or more.
  std::expected<std::uint32_t, ExpansionError> shard_stride(graph::BlockValueId block, std::uint32_t alignment,
                                                            std::uint32_t tail) const;

  // The shard of `value` with exactly `block`'s extents, preferring one on `block`'s tile.
  std::expected<graph::BlockValueId, ExpansionError> corresponding_shard(mid::MidValueId value,
                                                                         graph::BlockValueId block) const;

  // The non-empty intersections of `region` with the candidates of its rank, one per distinct
  // intersection in extent order, each with the first candidate on `preferred_tile` or else the
  // first candidate giving it.
  std::vector<ShardIntersection> intersecting_shard_set(std::span<const graph::BlockValueId> candidates,
                                                        std::span<const mid::layout::ShardExtent> region,
                                                        std::uint16_t preferred_tile) const;

  // A fill-zero run over [offset, offset + bytes) of `block`, on its tile.
  std::expected<void, ExpansionError> append_zero_range(graph::BlockRegion& region, graph::BlockValueId block,
                                                        std::uint32_t offset, std::uint32_t bytes, bool padding_only,
                                                        const graph::WorkProvenance& provenance);

  // Clears the `gaps` of `block` (sorted, disjoint) that its copies leave unwritten, gaps up to 528
  // bytes apart with one run; the runs are marked padding-only when the gaps are exactly the
  // block's padding.
  std::expected<void, ExpansionError> append_copy_clears(graph::BlockRegion& region, graph::BlockValueId block,
                                                         std::span<const storage::ByteSpan> gaps,
                                                         const graph::WorkProvenance& provenance);

  // --- Kernel runs and exchange phases ---

  // A run of `spec` over `operands` writing `output`, its requirements formed from the formats of
  // the block values of each operand's first view and of the output view.
  std::expected<graph::KernelRun, ExpansionError> kernel_run(const graph::WorkProvenance& provenance,
                                                             const mid::operators::TileKernelSpec& spec,
                                                             std::vector<graph::KernelOperand> operands,
                                                             graph::ShardView output) const;

  // Appends `run` on `tile`, split into one run per matrix when it is a batched matrix product.
  std::expected<void, ExpansionError> append_kernel(graph::BlockRegion& region, std::uint16_t tile,
                                                    graph::KernelRun run);

  // Appends `run` on `tile` as it is, sharing an equal metadata record handed out before.
  std::expected<void, ExpansionError> append_single_kernel(graph::BlockRegion& region, std::uint16_t tile,
                                                           graph::KernelRun run);

  // Enters `transfers` as a new exchange phase, or into the previous phase when that is safe.
  std::expected<void, ExpansionError> append_exchange_phase(std::vector<graph::LogicalExchange> transfers,
                                                            const graph::WorkProvenance& provenance,
                                                            graph::BlockRegion& region);

  // One phase of `unordered`'s transfers (logical span order) followed by `ordered`'s.
  std::expected<void, ExpansionError> append_mixed_phase(const TransferMap& unordered, const TransferMap& ordered,
                                                         const graph::WorkProvenance& provenance,
                                                         graph::BlockRegion& region);

  // One phase of `transfers`, all paired in physical span order.
  std::expected<void, ExpansionError> append_ordered_phase(const TransferMap& transfers,
                                                           const graph::WorkProvenance& provenance,
                                                           graph::BlockRegion& region);

  // The block value with this id (which must exist).
  const graph::BlockValue& value(graph::BlockValueId id) const;

  // --- Views and layout conversions ---

  // For every output shard (placed by `offsets` inside the view's output), per merge-axis row,
  // the parts of the source shards that supply it, as view pairs in the output shard's
  // coordinates. InvalidOperatorPlan when the view's output shape or a row's source region cannot
  // be formed.
  std::expected<std::vector<ViewPair>, ExpansionError> window_view_mappings(
      std::span<const graph::BlockValueId> source_shards, std::span<const graph::BlockValueId> output_shards,
      const txu_codegen::graph::view::AxisFactorView& view, std::span<const std::uint32_t> offsets) const;

  // The pairs cut into F16 micro-panel pairs that may move in physical address order, or nothing
  // when some pair is not eligible or some cut pair has unaligned or unequal spans.
  std::expected<std::optional<std::vector<ViewPair>>, ExpansionError> f16_micro_panel_mappings(
      std::span<const ViewPair> pairs) const;

  // Moves every pair's elements: clears of unwritten destination bytes, local copies on one tile,
  // one exchange phase across tiles, and row-major staging with a rearrangement kernel where that
  // is needed or cheaper. `direct` (and `physical`, always equal to it) says the pairs may be
  // paired by address.
  std::expected<void, ExpansionError> build_mapped_views(std::vector<ViewPair> pairs, bool direct, bool physical,
                                                         const graph::WorkProvenance& provenance,
                                                         graph::BlockRegion& region);

  // Gives every shard of `value` (matrix-unit Output or TransposedLeft, F16, rank 3) a row-major
  // copy on its tile made by one rearrangement run; nothing when some shard cannot be unpacked.
  std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError> unpack_amp_to_row_major(
      mid::MidValueId value, const graph::WorkProvenance& provenance, graph::BlockRegion& region);

  // --- Partial sums ---

  // Reduces every group of equal-extent partial views into the output shards it overlaps, in
  // rounds of one exchange phase and the reduction kernels that consume it.
  std::expected<void, ExpansionError> append_sum_partials(const std::vector<std::vector<graph::ShardView>>& groups,
                                                          std::span<const graph::BlockValueId> output_shards,
                                                          mid::ReductionStaging staging,
                                                          const graph::WorkProvenance& provenance,
                                                          graph::BlockRegion& region);

  // Appends pending copies to the copy table and the region, in order.
  std::expected<void, ExpansionError> append_local_copies(
      std::vector<std::pair<std::uint16_t, graph::LocalCopy>>& copies, graph::BlockRegion& region);

  // --- Primitive lowering and the region walk ---

  // Lowers one primitive step of `operation` into `region`.
  std::expected<void, ExpansionError> build_primitive(const mid::MidOperation& operation,
                                                      const mid::primitive::Primitive& primitive,
                                                      graph::BlockRegion& region);

  // The part of `input` that `output` reads under right-aligned broadcasting, or nothing when
  // `input` does not hold all of it.
  std::optional<graph::ShardView> broadcast_view(graph::BlockValueId input, graph::BlockValueId output) const;

  // Lowers `operations` in order into a new region; checkpoints only at the top level.
  std::expected<graph::BlockRegion, ExpansionError> build_region(std::span<const mid::MidOperation> operations,
                                                                 bool checkpoints);

  // Reads of each mid-level value by operations not yet lowered, plus one standing read for
  // values that must stay intact (program outputs, repeat invariants, iterated elements and
  // yields): an in-place kernel over a value still read copies it first.
  std::vector<std::uint32_t> pending_reads;
  // Values whose shards must have storage of their own: an aliasing copy does not alias them.
  std::vector<bool> keeps_storage;
  // Values some aliasing copy output reads through a view alias: never overwritten in place.
  std::vector<bool> alias_targets;

  // Fills the three tables above from a whole program.
  void note_uses(const mid::MidProgram& program);

 private:
  std::expected<void, ExpansionError> build_compute(const mid::MidOperation& operation,
                                                    const mid::primitive::Kernel& kernel, graph::BlockRegion& region);
  std::expected<void, ExpansionError> build_blocked_product(const mid::primitive::Kernel& kernel,
                                                            const graph::ShardView& left, const graph::ShardView& right,
                                                            graph::BlockValueId output,
                                                            const graph::WorkProvenance& provenance,
                                                            graph::BlockRegion& region);
  std::expected<void, ExpansionError> build_conversion(const mid::MidOperation& operation,
                                                       const mid::operators::ConversionPlan& plan,
                                                       graph::BlockRegion& region);
  std::expected<void, ExpansionError> build_repeat(const mid::MidOperation& operation, const mid::MidRepeat& repeat,
                                                   graph::BlockRegion& region);

  // Metadata hash -> positions in `metadata` with that hash, in order of first use.
  std::unordered_multimap<std::size_t, std::size_t> metadata_index_;

  bool try_merge_into_last_phase(std::vector<graph::LogicalExchange>& transfers,
                                 const graph::WorkProvenance& provenance, const graph::BlockRegion& region);
};

}  // namespace txu_codegen::low::expand
