// Partial-sum reduction: every group of partials is gathered on the tile of each output shard it
// overlaps into a packed receive buffer and summed into ping-pong accumulators, round by round.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/expand/mapping.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;

namespace {

// Work of one reduction round, shared by every group and output shard: transfers keyed by source
// view, and kernel runs tagged with their tile.
struct Round {
  TransferMap exchanges;
  std::vector<std::pair<std::uint16_t, graph::KernelRun>> kernels;
};

// Bound for 64-bit sizes and offsets before they are narrowed to 32 bits.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Each group is first checked (F16, one element order, equal extents). Then, for every output
// shard it overlaps, three packed buffers are set up on the output's tile: two ping-pong
// accumulators and one receive buffer with d slots. The first partial seeds an accumulator, and
// the others arrive d per round. All checks finish before anything is appended to the region.
std::expected<void, ExpansionError> TileGraphBuilder::append_sum_partials(
    const std::vector<std::vector<ShardView>>& groups, std::span<const BlockValueId> output_shards,
    mid::ReductionStaging staging, const graph::WorkProvenance& provenance, graph::BlockRegion& region) {
  const auto invalid = std::unexpected(ExpansionError::InvalidOperatorPlan{});
  const auto overflow = std::unexpected(ExpansionError::IdOverflow{});
  std::vector<Round> rounds;
  std::vector<copies::PendingCopy> initial_copies;
  std::vector<copies::PendingCopy> final_copies;
  std::uint64_t reduction_roots = 0;
  const auto is_f16 = [](const graph::BlockValue& block) {
    return block.tensor.format.precision.kind() == mid::layout::Precision::Kind::F16;
  };

  for (const std::vector<ShardView>& group : groups) {
    const std::size_t n = group.size();
    if (n == 0) return invalid;
    // d is the number of partials received per round: 1 when streamed, otherwise n - 1 with a
    // minimum of 1. The round count is ceil((n - 1) / d). With n = 4 this gives 1 round when
    // complete and 3 rounds when streamed; with n = 1 it gives 0 rounds.
    const std::size_t d = staging == mid::ReductionStaging::Streamed ? 1 : std::max<std::size_t>(n - 1, 1);
    const std::size_t round_count = (n - 1 + d - 1) / d;
    if (rounds.size() < round_count) rounds.resize(round_count);

    const ShardView& root = group.front();
    const mid::layout::ElementOrder root_order = value(root.shard).tensor.format.layout.order;
    for (const ShardView& view : group) {
      const graph::BlockValue& block = value(view.shard);
      if (view.extents != root.extents || !is_f16(block) || block.tensor.format.layout.order != root_order)
        return invalid;
    }
    std::uint64_t group_elements = 1;
    for (const auto& extent : root.extents) {
      if (__builtin_mul_overflow(group_elements, static_cast<std::uint64_t>(extent.stored()), &group_elements)) {
        return overflow;
      }
    }
    std::uint64_t covered = 0;

    for (BlockValueId output : output_shards) {
      const graph::BlockValue& output_block = value(output);
      if (!is_f16(output_block) || output_block.tensor.format.layout.order != root_order) return invalid;
      // An output of a different rank is skipped rather than rejected.
      if (output_block.extents.size() != root.extents.size()) continue;
      auto region_extents = mapping::intersect_extents_with_shared_padding(output_block.extents, root.extents);
      if (!region_extents) continue;
      std::uint32_t elements = 1;
      for (const auto& extent : *region_extents) {
        if (__builtin_mul_overflow(elements, extent.stored(), &elements)) return overflow;
      }
      // Each overlap must be a nonzero multiple of 8 elements. The sizes of all overlaps are
      // summed and later compared with the group's size.
      if (elements == 0 || elements % 8 != 0) return invalid;
      if (__builtin_add_overflow(covered, std::uint64_t{elements}, &covered)) return overflow;
      const std::uint16_t tile = output_block.tile;
      const ShardView destination{output, *region_extents};

      // A single partial needs no kernel. It is copied locally or exchanged in round 0 straight
      // into the output region.
      if (n == 1) {
        const ShardView source{root.shard, *region_extents};
        if (value(root.shard).tile == tile) {
          ZELVOR_TRY(copies::append_span_copies(values, source, destination, tile, final_copies, true));
        } else {
          if (rounds.empty()) rounds.resize(1);
          rounds[0].exchanges[source].push_back(destination);
        }
        continue;
      }

      // The receive buffer holds d slots of `elements` each, so its size must fit in 32 bits.
      if (std::uint64_t{elements} * d > u32_max) return overflow;
      ZELVOR_TRY_ASSIGN(auto x, push_packed_buffer(tile, elements, graph::BlockOrigin::Kind::Scratch));
      ZELVOR_TRY_ASSIGN(auto received, push_packed_buffer(tile, static_cast<std::uint32_t>(elements * d),
                                                          graph::BlockOrigin::Kind::ReductionPartials));
      ZELVOR_TRY_ASSIGN(auto y, push_packed_buffer(tile, elements, graph::BlockOrigin::Kind::Scratch));

      // The seed is the first partial already on the output's tile, and index 0 when none is. It
      // reaches x by a local copy or by a round-0 exchange.
      std::size_t first = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (value(group[i].shard).tile == tile) {
          first = i;
          break;
        }
      }
      const ShardView first_source{group[first].shard, *region_extents};
      if (value(group[first].shard).tile == tile) {
        ZELVOR_TRY(copies::append_span_copies(values, first_source, full_view(x), tile, initial_copies, true));
      } else {
        rounds[0].exchanges[first_source].push_back(full_view(x));
      }

      // The remaining partials are consumed in index order, d per round. Partial j of a round
      // fills slot [j * elements, (j + 1) * elements) of the receive buffer. With 16 elements and
      // d = 3, the slots are [0,16), [16,32) and [32,48).
      std::vector<std::size_t> others;
      for (std::size_t i = 0; i < n; ++i) {
        if (i != first) others.push_back(i);
      }
      for (std::size_t r = 0; r * d < others.size(); ++r) {
        const std::size_t length = std::min(d, others.size() - r * d);
        for (std::size_t j = 0; j < length; ++j) {
          const std::uint64_t start = std::uint64_t{j} * elements;
          const std::uint64_t end = std::uint64_t{j + 1} * elements;
          if (end > u32_max) return overflow;
          const ShardView source{group[others[r * d + j]].shard, *region_extents};
          rounds[r].exchanges[source].push_back(
              ShardView{received,
                        {mid::layout::ShardExtent{0, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                                  static_cast<std::uint32_t>(end)}}});
        }
        // Even rounds read x and write y, odd rounds read y and write x. Each kernel sums the
        // accumulator plus the `length` received slots.
        const BlockValueId input = r % 2 == 0 ? x : y;
        const BlockValueId accumulated = r % 2 == 0 ? y : x;
        // The cap keeps length + 1 within the 16-bit partial count.
        if (length > 65'534) return overflow;
        ZELVOR_TRY_ASSIGN(
            auto run,
            kernel_run(provenance, mid::operators::TileKernelSpec::ReductionSum{static_cast<std::uint16_t>(length + 1)},
                       {graph::KernelOperand{{full_view(input)}}, graph::KernelOperand{{full_view(received)}}},
                       full_view(accumulated)));
        rounds[r].kernels.emplace_back(tile, std::move(run));
      }
      // The last round, round_count - 1, writes y when round_count is odd and x when it is even.
      // For example, 1 or 3 rounds leave the sum in y.
      const BlockValueId sum = round_count % 2 == 0 ? x : y;
      ZELVOR_TRY(copies::append_span_copies(values, full_view(sum), destination, tile, final_copies, true));
      ++reduction_roots;
    }
    // The summed overlap sizes of all output shards must equal the group's element count.
    if (covered != group_elements) return invalid;
  }

  const graph::WorkProvenance inputs{provenance.operation, provenance.value, graph::WorkReason::OperatorInputs};
  // Within each round, the exchange phase comes first and that round's kernels last. The seeding
  // local copies go between the first exchange phase and the first kernels, because some seeds
  // arrive by exchange in round 0. Final copies into the outputs come after every round.
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    ZELVOR_TRY(append_ordered_phase(rounds[r].exchanges, inputs, region));
    if (r == 0) {
      ZELVOR_TRY(append_local_copies(initial_copies, region));
    }
    for (auto& [tile, run] : rounds[r].kernels) {
      ZELVOR_TRY(append_kernel(region, tile, std::move(run)));
    }
  }
  // With no rounds, no kernel runs, so the seeding copies are emitted on their own.
  if (rounds.empty()) {
    ZELVOR_TRY(append_local_copies(initial_copies, region));
  }
  ZELVOR_TRY(append_local_copies(final_copies, region));
  ZELVOR_EVENT(zelvor::log::Level::Debug, "txu_codegen::low::expand::reduce", "materialized packed parallel reduction",
               {"reduction_roots", reduction_roots});
  return {};
}

}  // namespace txu_codegen::low::expand
