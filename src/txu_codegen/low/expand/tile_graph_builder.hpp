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

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::low::expand {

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

 private:
  // Metadata hash -> positions in `metadata` with that hash, in order of first use.
  std::unordered_multimap<std::size_t, std::size_t> metadata_index_;

  bool try_merge_into_last_phase(std::vector<graph::LogicalExchange>& transfers,
                                 const graph::WorkProvenance& provenance, const graph::BlockRegion& region);
};

}  // namespace txu_codegen::low::expand
