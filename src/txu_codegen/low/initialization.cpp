// Padding-clear removal over the projected program.
#include "txu_codegen/low/initialization.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::initialization {

namespace {

using graph::BlockValueId;
using mid::layout::AmpOrder;
using mid::operators::TileKernelSpec;
using storage::ByteSpan;

// The bytes of `value` that hold real elements of every axis but the padded one (the last one, or
// the second to last for matrix-unit TransposedLeft) together with that axis's padding.
std::optional<std::vector<ByteSpan>> padding_spans(const graph::BlockValue& value) {
  // The padded axis depends on the element order: the last axis for row-major or matrix-unit Left,
  // and the second to last for TransposedLeft. Any other order yields no spans.
  const auto& order = value.tensor.format.layout.order;
  const std::size_t rank = value.extents.size();
  std::optional<std::size_t> padded_axis;
  if ((order.is_row_major() || order.as_amp() == AmpOrder::Left) && rank >= 1) padded_axis = rank - 1;
  if (order.as_amp() == AmpOrder::TransposedLeft && rank >= 2) padded_axis = rank - 2;
  if (!padded_axis) return std::nullopt;
  std::vector<mid::layout::ShardExtent> extents = value.extents;
  for (std::size_t i = 0; i < rank; ++i) {
    // Clamps every other axis to its logical end, so the spans cover real positions on those axes
    // plus the padded axis's padding. For the test's 6×12 operand stored as 8×16, axis 0 stops at
    // 6, so padding rows 6 and 7 are not covered.
    if (i != *padded_axis) extents[i].physical_end = extents[i].logical_end;
  }
  auto spans = storage::physical_byte_spans(value.tensor.format, value.extents, extents);
  if (!spans) return std::nullopt;
  return std::move(*spans);
}

}  // namespace

void reuse_finite_padding(LowProgram& program) {
  const graph::TileGraph& graph = *program.graph;
  for (const graph::BlockValue& value : graph.values) {
    // If any value is not F16, the pass returns before doing anything, including logging.
    if (value.tensor.format.precision.kind() != mid::layout::Precision::Kind::F16) return;
  }
  // Each value maps to its storage root, and every set below is keyed by roots, so values that
  // share storage share status; `at` throws for an id outside the table.
  const std::vector<BlockValueId> roots = graph::storage_roots(graph.values);
  const auto root = [&](BlockValueId id) { return roots.at(id.index); };

  std::set<BlockValueId> load_time;
  // Seeds load-time data with the roots of inputs whose kind is 1.
  for (const graph::ProgramInput& input : graph.inputs) {
    if (input.kind != 1) continue;
    for (BlockValueId block : input.blocks) load_time.insert(root(block));
  }
  // For each written root, records the roots it is written from.
  std::map<BlockValueId, std::set<BlockValueId>> writers;
  for (const graph::LocalCopy& copy : graph.local_copies) writers[root(copy.destination)].insert(root(copy.source));
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const graph::LogicalExchange& exchange : phase.transfers) {
      for (const graph::ShardView& destination : exchange.destinations) {
        writers[root(destination.shard)].insert(root(exchange.source.shard));
      }
    }
  }
  for (const graph::KernelRun& run : graph.kernel_runs) {
    // Zero fills are skipped here, so a clear does not count as a write.
    if (run.spec().is<TileKernelSpec::FillZero>()) continue;
    const BlockValueId output = root(run.output.shard);
    load_time.erase(output);
    // A kernel output lists itself as its own source. Because the output is not in `load_time`,
    // the `all_of` check below can never re-add it.
    writers[output].insert(output);
  }
  // Every written root must earn load-time status from its sources.
  for (const auto& [written, sources] : writers) load_time.erase(written);
  // `before` starts at size + 1 so the loop runs at least once. The set only grows, so it stops
  // after the first pass that adds nothing. Example: a parameter on tile 1 sent into R gives R the
  // sources {parameter}, so R is added in the first pass.
  for (std::size_t before = load_time.size() + 1; before != load_time.size();) {
    before = load_time.size();
    for (const auto& [written, sources] : writers) {
      if (std::all_of(sources.begin(), sources.end(), [&](BlockValueId s) { return load_time.contains(s); })) {
        load_time.insert(written);
      }
    }
  }

  std::set<BlockValueId> candidates;
  std::set<BlockValueId> readers;
  for (const graph::KernelRun& run : graph.kernel_runs) {
    // Operand 0 of a two-operand GEMM is the left operand. It becomes a candidate only if the
    // right operand has views and every right view's root is load-time data; otherwise it counts
    // as a read.
    if (run.spec().is<TileKernelSpec::Gemm>() && run.operands.size() == 2) {
      const auto& right = run.operands[1].views;
      const bool eligible = !right.empty() && std::all_of(right.begin(), right.end(), [&](const graph::ShardView& v) {
        return load_time.contains(root(v.shard));
      });
      for (const auto& view : run.operands[0].views) (eligible ? candidates : readers).insert(root(view.shard));
      for (const auto& view : right) readers.insert(root(view.shard));
    } else {
      for (const auto& operand : run.operands) {
        for (const auto& view : operand.views) readers.insert(root(view.shard));
      }
    }
    // Non-FillZero outputs count as reads, so a left operand that a kernel also writes is
    // excluded.
    if (!run.spec().is<TileKernelSpec::FillZero>()) readers.insert(root(run.output.shard));
  }
  for (const graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const graph::LogicalExchange& exchange : phase.transfers) readers.insert(root(exchange.source.shard));
  }
  for (const graph::LocalCopy& copy : graph.local_copies) readers.insert(root(copy.source));
  for (const graph::ValueBlocks& output : graph.outputs) {
    for (BlockValueId block : output.blocks) readers.insert(root(block));
  }
  // Values bound into repeats count as reads.
  for (const RepeatRun& run : program.repeat_runs) {
    for (const graph::RepeatCarried& carried : run.carried) {
      for (BlockValueId block : {carried.initial, carried.argument, carried.yielded, carried.result}) {
        readers.insert(root(block));
      }
    }
  }
  // Any other read cancels a candidate, including use as the left operand of a GEMM that is not
  // eligible.
  for (BlockValueId reader : readers) candidates.erase(reader);

  // Keyed by the output value id, not its root, because the spans depend on that value's own
  // layout and extents.
  std::map<BlockValueId, std::optional<std::vector<ByteSpan>>> spans_cache;
  std::uint32_t removed = 0;
  const auto removable = [&](const TileWork& item) {
    if (item.kind != TileWorkKind::Kernel) return false;
    const graph::KernelRun& run = graph.kernel_runs.at(item.payload);
    const auto* fill = run.spec().get_if<TileKernelSpec::FillZero>();
    // Only padding-only zero fills of surviving candidates qualify.
    if (fill == nullptr || !fill->padding_only || !candidates.contains(root(run.output.shard))) return false;
    auto cached = spans_cache.find(run.output.shard);
    if (cached == spans_cache.end()) {
      cached = spans_cache.emplace(run.output.shard, padding_spans(graph.values.at(run.output.shard.index))).first;
    }
    if (!cached->second) return false;
    // The end is computed in 64 bits so that offset + bytes cannot wrap. For the fill {24, 8}, end
    // is 32, so a span must start at or before 24 and reach 32.
    const std::uint64_t end = std::uint64_t{fill->offset} + fill->bytes;
    // The fill must lie wholly inside a single span.
    return std::any_of(cached->second->begin(), cached->second->end(), [&](const ByteSpan& span) {
      return span.offset <= fill->offset && std::uint64_t{span.offset} + span.length >= end;
    });
  };
  const auto prune = [&](TileWorkList& list) {
    // `remove_if` keeps the surviving items in execution order, and the distance to the old end
    // counts the removed ones.
    const auto kept = std::remove_if(list.work.begin(), list.work.end(), removable);
    removed += static_cast<std::uint32_t>(list.work.end() - kept);
    list.work.erase(kept, list.work.end());
  };
  // Kernel items in both tile lists and repeat bodies index the shared `kernel_runs`, so both
  // kinds of list are pruned.
  for (TileWorkList& list : program.tiles) prune(list);
  for (RepeatRun& run : program.repeat_runs) prune(run.body);
  // Logged even when nothing was removed.
  ZELVOR_EVENT(zelvor::log::Level::Info, "txu_codegen::low::initialization",
               "eliminated finite GEMM padding clears using load-time SRAM initialization", {"removed", removed});
}

}  // namespace txu_codegen::low::initialization
