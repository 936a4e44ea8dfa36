// Entering kernel runs and exchange phases into the builder: run formation, metadata interning,
// the per-matrix split of batched products, and the rule that merges a transfer list into the
// previous exchange phase of the same source operation.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/low/expand/gemm.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

namespace {

// This is the log target of this file's events; the merge test checks it on the consolidation
// event.
constexpr std::string_view target = "txu_codegen::low::expand::emit";
// Run and phase indices are stored as 32-bit ids, so tables beyond this size are refused with
// IdOverflow.
constexpr std::size_t id_limit = std::numeric_limits<std::uint32_t>::max();

using graph::BlockOperation;
using graph::BlockValueId;
using graph::LogicalExchange;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

// Each map entry becomes one transfer. Sorting before `std::unique` makes equal destinations
// adjacent, so for example {d2, d1, d2} becomes {d1, d2}.
void list_transfers(const TransferMap& map, bool ordered, std::vector<LogicalExchange>& transfers) {
  for (const auto& [source, destinations] : map) {
    LogicalExchange exchange{source, destinations, ordered};
    std::sort(exchange.destinations.begin(), exchange.destinations.end());
    exchange.destinations.erase(std::unique(exchange.destinations.begin(), exchange.destinations.end()),
                                exchange.destinations.end());
    transfers.push_back(std::move(exchange));
  }
}

// The storage roots of every block value that a source or destination view of `transfers` names.
std::set<BlockValueId> transfer_roots(const std::vector<graph::BlockValue>& values,
                                      const std::vector<LogicalExchange>& transfers) {
  std::set<BlockValueId> roots;
  for (const LogicalExchange& exchange : transfers) {
    roots.insert(graph::storage_root(values, exchange.source.shard));
    for (const auto& destination : exchange.destinations) roots.insert(graph::storage_root(values, destination.shard));
  }
  return roots;
}

}  // namespace

// Each operand's format is read from the block value of its first view. An operand with no views
// makes the plan invalid before any requirements are computed.
std::expected<graph::KernelRun, ExpansionError> TileGraphBuilder::kernel_run(const graph::WorkProvenance& provenance,
                                                                             const TileKernelSpec& spec,
                                                                             std::vector<graph::KernelOperand> operands,
                                                                             graph::ShardView output) const {
  std::vector<mid::layout::TensorFormat> formats;
  formats.reserve(operands.size());
  for (const auto& operand : operands) {
    if (operand.views.empty()) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    formats.push_back(value(operand.views.front().shard).tensor.format);
  }
  // Requirements are derived from the spec together with the operand formats and the output
  // format, so runs over equal formats get equal requirements.
  auto requirements = call::KernelRequirements::create(spec, formats, value(output.shard).tensor.format);
  return graph::KernelRun::create(provenance, spec, std::move(operands), std::move(output), std::move(requirements));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_kernel(graph::BlockRegion& region, std::uint16_t tile,
                                                                    graph::KernelRun run) {
  // Outputs in matrix-unit Left or Output order keep batched products whole, while every other
  // order, TransposedOutput included, may be split.
  const auto output_order = run.requirements().output.layout.order.as_amp();
  const bool matrix_unit_output =
      output_order == mid::layout::AmpOrder::Left || output_order == mid::layout::AmpOrder::Output;
  // A GEMM with three or more output axes has `n` leading batch axes. `index` starts at zeros and
  // the recursive split fills it position by position.
  if (run.spec().is<TileKernelSpec::Gemm>() && run.output.extents.size() >= 3 && !matrix_unit_output) {
    const std::size_t n = run.output.extents.size() - 2;
    std::vector<std::uint32_t> index(n, 0);
    std::vector<graph::KernelRun> runs;
    ZELVOR_TRY(gemm::split_gemm_matrices(run, 0, index, n, runs));
    // A split that yields a single matrix falls through, so the original run is appended unchanged
    // rather than its one slice.
    if (runs.size() >= 2) {
      for (auto& matrix : runs) {
        ZELVOR_TRY(append_single_kernel(region, tile, std::move(matrix)));
      }
      return {};
    }
  }
  return append_single_kernel(region, tile, std::move(run));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_single_kernel(graph::BlockRegion& region,
                                                                           std::uint16_t tile, graph::KernelRun run) {
  // `metadata_index_` maps hashes to indices in `metadata`. A hash only nominates candidates, and
  // the full record comparison decides.
  const std::size_t hash = graph::hash_value(*run.metadata);
  bool shared = false;
  // Equal records hash alike; of several candidates the first handed out wins.
  std::size_t first = metadata.size();
  auto [begin, end] = metadata_index_.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    // Of the equal records, the lowest index is kept. In the interning test, runs with provenance
    // kernel, kernel, cast, kernel end up using records 0, 0, 1, 0.
    if (it->second < first && *metadata[it->second] == *run.metadata) first = it->second;
  }
  if (first < metadata.size()) {
    run.metadata = metadata[first];
    shared = true;
  }
  // The overflow check comes before the metadata table is touched, so a refused run leaves both
  // tables as they were.
  if (kernel_runs.size() > id_limit) return std::unexpected(ExpansionError::IdOverflow{});
  // A new record gets the index equal to the table size before the push, and that index is what
  // the hash entry stores.
  if (!shared) {
    metadata_index_.emplace(hash, metadata.size());
    metadata.push_back(run.metadata);
  }
  const auto index = static_cast<std::uint32_t>(kernel_runs.size());
  kernel_runs.push_back(std::move(run));
  // Each run gets its own region entry on `tile` even when its metadata is shared; only the
  // metadata record is reused.
  region.push_back(BlockOperation::Kernel{tile, index});
  return {};
}

// The new transfers merge into the last phase only if all of these hold: the phase has the same
// source operation, the region walk back to that phase's exchange passes only local copies
// touching none of their storage roots, and the phase shares no root with them.
bool TileGraphBuilder::try_merge_into_last_phase(std::vector<LogicalExchange>& transfers,
                                                 const graph::WorkProvenance& provenance,
                                                 const graph::BlockRegion& region) {
  if (exchange_phases.empty()) return false;
  graph::ExchangePhase& last = exchange_phases.back();
  // A phase without a source operation never takes merges, and neither does a new list whose
  // operation differs from the phase's.
  if (!last.provenance.operation.has_value() || last.provenance.operation != provenance.operation) return false;

  // Storage is compared by root on both sides, so a transfer never moves past a copy, and never
  // joins a transfer, that reaches the same bytes through another block value.
  const std::set<BlockValueId> new_roots = transfer_roots(values, transfers);
  // Walking back from the end of the region, the transfers pass local copies until they reach the
  // last phase.
  enum class Step { Passed, Reached, Blocked };
  bool found = false;
  for (auto it = region.rbegin(); it != region.rend(); ++it) {
    const Step step = it->visit(
        [&](const BlockOperation::Exchange& exchange) {
          // The first exchange met from the end must be the last phase's own exchange; any other
          // exchange stops the walk.
          return exchange.phase == last.id ? Step::Reached : Step::Blocked;
        },
        [&](const BlockOperation::LocalCopy& copy) {
          assert(copy.copy.index < local_copies.size());
          // A copy blocks the merge when either its source or its destination shares a storage
          // root with the new transfers, so aliases count as well.
          const graph::LocalCopy& operation = local_copies[copy.copy.index];
          const bool shared = new_roots.contains(graph::storage_root(values, operation.source)) ||
                              new_roots.contains(graph::storage_root(values, operation.destination));
          return shared ? Step::Blocked : Step::Passed;
        },
        // A transfer never moves past a kernel run, a repeat or a checkpoint.
        [](const OneOf<BlockOperation::Kernel, BlockOperation::Repeat, BlockOperation::Checkpoint> auto&) {
          return Step::Blocked;
        });
    if (step == Step::Blocked) return false;
    if (step == Step::Reached) {
      found = true;
      break;
    }
  }
  // If the region never reaches the last phase's exchange, for example a fresh region, no merge
  // happens.
  if (!found) return false;
  // A phase may not both receive and send the same storage. In the test, sending `a1` after the
  // phase received it starts a new phase.
  for (BlockValueId root : transfer_roots(values, last.transfers)) {
    if (new_roots.contains(root)) return false;
  }

  last.transfers.insert(last.transfers.end(), std::make_move_iterator(transfers.begin()),
                        std::make_move_iterator(transfers.end()));
  // When the value or the reason differs, the merged phase keeps only the operation. For example,
  // values 1 and 2 of operation 5 give {5, none, OperatorInputs}.
  if (last.provenance.value != provenance.value || last.provenance.reason != provenance.reason) {
    last.provenance = graph::WorkProvenance{provenance.operation, std::nullopt, graph::WorkReason::OperatorInputs};
  }
  ZELVOR_EVENT(zelvor::log::Level::Debug, target, "consolidated independent exchange transfers",
               {"phase", last.id.index}, {"operation", zelvor::debug_string(provenance.operation)});
  return true;
}

std::expected<void, ExpansionError> TileGraphBuilder::append_exchange_phase(std::vector<LogicalExchange> transfers,
                                                                            const graph::WorkProvenance& provenance,
                                                                            graph::BlockRegion& region) {
  // An empty list adds neither a phase nor a region entry.
  if (transfers.empty()) return {};
  if (try_merge_into_last_phase(transfers, provenance, region)) return {};
  // The overflow check applies only when a new phase is created, since a merge adds none.
  if (exchange_phases.size() > id_limit) return std::unexpected(ExpansionError::IdOverflow{});
  // A phase's id equals its index in `exchange_phases`.
  const graph::ExchangePhaseId id{static_cast<std::uint32_t>(exchange_phases.size())};
  exchange_phases.push_back(graph::ExchangePhase{std::move(transfers), provenance, id});
  ZELVOR_EVENT(zelvor::log::Level::Debug, target, "scheduled exchange phase", {"phase", id.index},
               {"operation", zelvor::debug_string(provenance.operation)},
               {"value", zelvor::debug_string(provenance.value)}, {"reason", zelvor::debug_string(provenance.reason)});
  region.push_back(BlockOperation::Exchange{id});
  return {};
}

std::expected<void, ExpansionError> TileGraphBuilder::append_mixed_phase(const TransferMap& unordered,
                                                                         const TransferMap& ordered,
                                                                         const graph::WorkProvenance& provenance,
                                                                         graph::BlockRegion& region) {
  std::vector<LogicalExchange> transfers;
  transfers.reserve(unordered.size() + ordered.size());
  // Unordered transfers are listed before ordered ones within the single phase that both form.
  list_transfers(unordered, false, transfers);
  list_transfers(ordered, true, transfers);
  return append_exchange_phase(std::move(transfers), provenance, region);
}

std::expected<void, ExpansionError> TileGraphBuilder::append_ordered_phase(const TransferMap& transfers,
                                                                           const graph::WorkProvenance& provenance,
                                                                           graph::BlockRegion& region) {
  std::vector<LogicalExchange> list;
  list.reserve(transfers.size());
  list_transfers(transfers, true, list);
  return append_exchange_phase(std::move(list), provenance, region);
}

}  // namespace txu_codegen::low::expand
