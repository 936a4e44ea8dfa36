// Grid enumeration, the proxy frontier and variant expansion of parallel-reduction GEMM plans.
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>
#include <utility>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::candidates {

namespace {

using layout::AxisTiling;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::TensorAxis;
using operators::GemmDistribution;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using zelvor::ceil_div;
using zelvor::saturating_add;
using zelvor::saturating_mul;

// Byte ceilings checked against each proxy's estimates: this one bounds weight bytes plus output
// bytes, and the next one bounds the peak.
constexpr std::uint64_t kWeightsAndOutputLimit = 424'880;
constexpr std::uint64_t kPeakLimit = 586'960;
// Variants whose per-partition inner block count exceeds this are dropped. The cap also keeps
// inner_block = kpp * 16 within 16 bits (4095 * 16 = 65520).
constexpr std::uint64_t kMaximumInnerBlocksPerGroup = 4095;
constexpr char kTarget[] = "txu_codegen::mid::candidates";

std::uint16_t sat16(std::uint64_t value) { return zelvor::saturating_cast<std::uint16_t>(value); }

// The first tiling of `axis` in the layout, if any.
AxisTiling* tiling_of(Layout& layout, TensorAxis axis) {
  for (AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return &tiling;
  }
  return nullptr;
}

const AxisTiling* tiling_of(const Layout& layout, TensorAxis axis) {
  for (const AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return &tiling;
  }
  return nullptr;
}

// Sets blocks and padding multiples of 16 with zero padding on the tiling of `axis`.
void blocks_of_16(Layout& layout, TensorAxis axis) {
  // A layout with no tiling for the axis is left unchanged.
  if (AxisTiling* tiling = tiling_of(layout, axis)) {
    tiling->block_size = 16;
    tiling->padding_multiple = 16;
    tiling->padding = Padding::Zero;
  }
}

// Example: 7 becomes 8 and 8 stays 8. UINT32_MAX is odd, but it is kept as is so that the addition
// cannot wrap to zero.
std::uint32_t round_up_even(std::uint32_t value) {
  return value % 2 == 0 ? value : (value == UINT32_MAX ? value : value + 1);
}

// Rounds block size and padding multiple of the axis up to even numbers and pads with zeros.
void even_row_blocks(Layout& layout, TensorAxis axis) {
  if (AxisTiling* tiling = tiling_of(layout, axis)) {
    tiling->block_size = round_up_even(tiling->block_size);
    tiling->padding_multiple = round_up_even(tiling->padding_multiple);
    tiling->padding = Padding::Zero;
  }
}

// Pads the grouped columns of one layout; false when its partitions do not split into the groups.
bool group_columns(Layout& layout, const ColumnGrouping& grouping) {
  // The grouped axis is always the last one. Example: 12 partitions split into 4 groups; 5 groups
  // do not divide them, so the layout is left untouched and false is returned.
  AxisTiling* tiling = tiling_of(layout, TensorAxis::from_end(1));
  if (tiling == nullptr || tiling->partitions % grouping.groups != 0) return false;
  tiling->block_size = grouping.group_block;
  tiling->padding_multiple = grouping.group_block;
  tiling->padding_groups = grouping.groups;
  tiling->shard_padding_multiple = 1;
  tiling->padding = Padding::Zero;
  return true;
}

bool is_grouped(const Layout& layout) {
  // A layout counts as grouped once any axis has two or more padding groups; a single group does
  // not count.
  return std::ranges::any_of(layout.tiling.axes, [](const AxisTiling& tiling) { return tiling.padding_groups >= 2; });
}

// The swapped output grid: columns on FromEnd(2), rows on FromEnd(1), transposed left order.
Layout swapped_output(std::uint32_t column_block, std::uint16_t rows, std::uint16_t columns, bool column_order) {
  // column_order decides which tiling gets the non-unit last argument: the column tiling gets rows
  // when it is true, and the row tiling gets columns when it is false.
  std::vector<AxisTiling> axes{
      AxisTiling{TensorAxis::from_end(2), columns, 1, column_block, column_block, 1, Padding::Zero,
                 column_order ? rows : std::uint16_t{1}},
      AxisTiling{TensorAxis::from_end(1), rows, 1, 1, 1, 1, Padding::Reject, column_order ? std::uint16_t{1} : columns},
  };
  // The tile count is rows * columns, clamped by sat16.
  return Layout{layout::TensorTiling{sat16(std::uint64_t{rows} * columns), 1, std::move(axes)},
                layout::ElementOrder::amp(layout::AmpOrder::TransposedLeft), MemoryClass::Txu21Interleaved};
}

// Sort key for the frontier: the four metrics first, then grid shape and grouping to break ties.
// column_blocks is not part of the key, so stable sorting keeps arrival order among proxies that
// differ only there.
auto proxy_key(const ParallelGridProxy& p) {
  return std::tuple(p.compute_cost, p.traffic_cost, p.peak_bytes, p.idle_tiles, p.row_partitions, p.column_partitions,
                    p.inner_partitions, p.grouped);
}

bool proxy_dominates(const ParallelGridProxy& a, const ParallelGridProxy& b) {
  // Pareto dominance: no worse on all four metrics and strictly better on at least one. Identical
  // proxies do not dominate each other, so both survive the frontier.
  const bool no_worse = a.compute_cost <= b.compute_cost && a.traffic_cost <= b.traffic_cost &&
                        a.peak_bytes <= b.peak_bytes && a.idle_tiles <= b.idle_tiles;
  const bool better = a.compute_cost < b.compute_cost || a.traffic_cost < b.traffic_cost ||
                      a.peak_bytes < b.peak_bytes || a.idle_tiles < b.idle_tiles;
  return no_worse && better;
}

// The plan qualifies for parallel reduction: an F16 output-stationary blocked GEMM with output
// column block 64, two operands of rank 2 or more, the output's last axis split over every tile,
// and standard, directly staged weights.
bool qualifies(const OperatorPlan& base, std::span<const layout::TensorType> input_types) {
  const auto* gemm = base.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || !gemm->distribution.is<GemmDistribution::OutputStationary>() ||
      gemm->output_column_block != 64) {
    return false;
  }
  const auto* op = base.op.get_if<operators::MidOperator::Gemm>();
  if (op == nullptr || op->multiply != layout::Precision::f16()) return false;
  // Exactly two input types are required, each of rank 2 or more, because rows, columns and the
  // inner size are read from their last two axes.
  if (input_types.size() != 2 || input_types[0].shape.rank() < 2 || input_types[1].shape.rank() < 2) return false;
  if (base.requirements.inputs.size() < 2) return false;
  const Layout& output = base.requirements.output.format.layout;
  const AxisTiling* last = tiling_of(output, TensorAxis::from_end(1));
  if (last == nullptr || last->partitions != output.tiling.tile_count) return false;
  const operators::OperandRequirement& weights = base.requirements.inputs[1];
  return weights.format.layout.memory_class == MemoryClass::Txu21Standard &&
         weights.local_staging == LocalOperandStaging::Direct;
}

// The problem in one orientation: rows R, columns C, inner blocks Kb, column blocks Cb, the batch
// B, and the grouped column option.
struct Problem {
  bool valid = false;  // Kb and Cb fit 16 bits
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t inner_blocks = 0;
  std::uint64_t column_blocks = 0;
  std::uint64_t batch = 1;
  std::uint64_t grouped_blocks = 0;  // gv when the grouping divides the columns
  bool grouped_usable = false;
  std::uint64_t column_limit = 0;  // L
};

Problem problem(std::span<const layout::TensorType> input_types, const std::optional<ColumnGrouping>& grouping,
                GemmOrientation orientation) {
  // In normal orientation, rows are the left operand's second-to-last axis and columns are the
  // right operand's last axis; Swapped exchanges the two. The inner size is always the left
  // operand's last axis. Example: left [4, 128, 512] and right [512, 1000], normal, give rows 128,
  // columns 1000, inner_blocks 32, column_blocks 63 and batch 4.
  const bool swapped = orientation == GemmOrientation::Swapped;
  const graph::TensorShape& left = input_types[0].shape;
  const graph::TensorShape& right = input_types[1].shape;
  Problem d;
  d.rows = swapped ? right[right.rank() - 1] : left[left.rank() - 2];
  d.columns = swapped ? left[left.rank() - 2] : right[right.rank() - 1];
  d.inner_blocks = ceil_div(left[left.rank() - 1], 16);
  d.column_blocks = ceil_div(d.columns, 16);
  // Oversized block counts return with valid false and the grouping fields unset, and callers then
  // produce nothing.
  if (d.inner_blocks > 65535 || d.column_blocks > 65535) return d;
  d.valid = true;
  // The batch is the saturating product of every left axis before the last two.
  for (std::size_t i = 0; i + 2 < left.rank(); ++i) d.batch = saturating_mul(d.batch, left[i]);
  // Grouping applies only when the groups divide the columns. Example: 720 columns in 12 groups
  // with group block 16 give 12 * ceil(60 / 16) = 48 grouped blocks, usable because 48 >= 45
  // ungrouped blocks.
  if (grouping && grouping->groups != 0 && d.columns % grouping->groups == 0) {
    assert(grouping->group_block != 0 && "a column grouping needs a nonzero group block");
    d.grouped_blocks = std::uint64_t{grouping->groups} * ceil_div(d.columns / grouping->groups, grouping->group_block);
    d.grouped_usable = d.grouped_blocks <= 65535 && d.grouped_blocks >= d.column_blocks;
  }
  // L bounds the column partition count c in the grid search.
  d.column_limit = d.grouped_usable ? d.grouped_blocks : d.column_blocks;
  return d;
}

}  // namespace

void debug_format(std::string& out, const ParallelGridProxy& proxy) {
  zelvor::DebugStruct(out, "ParallelGridProxy")
      .field("compute_cost", proxy.compute_cost)
      .field("traffic_cost", proxy.traffic_cost)
      .field("peak_bytes", proxy.peak_bytes)
      .field("idle_tiles", proxy.idle_tiles)
      .field("row_partitions", proxy.row_partitions)
      .field("column_partitions", proxy.column_partitions)
      .field("inner_partitions", proxy.inner_partitions)
      .field("column_blocks", proxy.column_blocks)
      .field("grouped", proxy.grouped)
      .finish();
}

// Enumerates grids of k inner partitions starting at 2, c column partitions, and r row partitions
// taking the tiles that remain, each in ungrouped and grouped form. It estimates compute, traffic
// and memory for each grid and keeps only grids that stay under both byte limits and use at least
// half the tiles.
std::vector<ParallelGridProxy> parallel_grid_proxies(const OperatorPlan& base,
                                                     std::span<const layout::TensorType> input_types,
                                                     const std::optional<ColumnGrouping>& grouping,
                                                     GemmOrientation orientation) {
  if (!qualifies(base, input_types)) return {};
  const Problem d = problem(input_types, grouping, orientation);
  if (!d.valid) return {};
  const std::uint64_t tiles = base.requirements.output.format.layout.tiling.tile_count;
  // o selects the operand in the left role: input 1 when swapped, otherwise input 0.
  const std::size_t o = orientation == GemmOrientation::Swapped ? 1 : 0;
  const std::uint64_t left_element = base.requirements.inputs[o].format.precision.element_size();
  const std::uint64_t right_element = base.requirements.inputs[1 - o].format.precision.element_size();
  const std::uint64_t out_element = base.requirements.output.format.precision.element_size();

  std::vector<ParallelGridProxy> proxies;
  for (std::uint64_t k = 2; k <= std::min(d.inner_blocks, tiles); ++k) {
    for (std::uint64_t c = 1; c <= std::min(tiles / k, d.column_limit); ++c) {
      for (int option = 0; option < 2; ++option) {
        const bool grouped = option == 1;
        // Ungrouped grids cannot exceed the ungrouped block count, even when L is the larger
        // grouped count. Grouped grids need c to be a multiple of the group count.
        if (!grouped && c > d.column_blocks) continue;
        if (grouped && !(d.grouped_usable && c % grouping->groups == 0)) continue;
        const std::uint64_t blocks = grouped ? d.grouped_blocks : d.column_blocks;
        // A grid using fewer than half the tiles is skipped before anything divides by its rows.
        const std::uint64_t r = std::min<std::uint64_t>(std::min<std::uint64_t>(d.rows, 65535), (tiles / k) / c);
        const std::uint64_t used = r * c * k;
        // At least ceil(tiles / 2) tiles must be in use. With 64 tiles, k = 2 and c = 8, 128 rows
        // give r = 4 and use all 64 tiles, but a single row gives r = 1 and uses only 16, so that
        // grid is skipped.
        if (used < tiles - tiles / 2) continue;
        const std::uint64_t kpp = ceil_div(d.inner_blocks, k);
        // Skips any k that would leave the last inner partition empty. Example: with 10 inner
        // blocks, k = 4 gives kpp 3, and 3 * 3 = 9 < 10, so it is kept; k = 6 gives kpp 2, and 2 *
        // 5 = 10, so it is skipped.
        if (kpp * (k - 1) >= d.inner_blocks) continue;
        const std::uint64_t cpp = ceil_div(blocks, c);
        const std::uint64_t rpp = ceil_div(d.rows, r);
        // The batch folds into each partition's row count, saturating.
        const std::uint64_t rows = saturating_mul(d.batch, rpp);
        ParallelGridProxy proxy;
        // Example: 64 tiles, 32 inner blocks, 128 rows, 63 column blocks, batch 1, k = 2 and c = 8
        // give r = 4, kpp 16, cpp 8 and rpp 32. Compute is then 8 * 16 * (4 * 32 + 160) = 36864,
        // and traffic is 16 * 40 + 8 * 1 * 32 = 896.
        proxy.compute_cost = saturating_mul(saturating_mul(cpp, kpp), saturating_add(saturating_mul(4, rows), 160));
        proxy.traffic_cost = saturating_add(saturating_mul(kpp, cpp + rpp), saturating_mul(cpp * (k - 1), rpp));
        const std::uint64_t left_bytes = saturating_mul(saturating_mul(rows, kpp), 16 * left_element);
        const std::uint64_t right_bytes = saturating_mul(cpp * kpp, 256 * right_element);
        const std::uint64_t out_bytes = saturating_mul(saturating_mul(rows, cpp), 16 * out_element);
        // The peak is the larger of the three operand footprints together and four times the
        // output footprint.
        proxy.peak_bytes =
            std::max(saturating_add(saturating_add(left_bytes, right_bytes), out_bytes), saturating_mul(4, out_bytes));
        if (saturating_add(right_bytes, out_bytes) > kWeightsAndOutputLimit || proxy.peak_bytes > kPeakLimit) {
          continue;
        }
        // Idle tiles are stored modulo 65536.
        proxy.idle_tiles = (tiles - used) % 65536;
        // These narrowings keep their values: r is capped at 65535, c at L, k at inner_blocks, and
        // blocks at 65535 by the problem's checks.
        proxy.row_partitions = static_cast<std::uint16_t>(r);
        proxy.column_partitions = static_cast<std::uint16_t>(c);
        proxy.inner_partitions = static_cast<std::uint16_t>(k);
        proxy.column_blocks = static_cast<std::uint16_t>(blocks);
        proxy.grouped = grouped;
        proxies.push_back(proxy);
      }
    }
  }
  return proxies;
}

// Each proxy is compared only with kept proxies that have the same inner partitions and grouping.
// A newcomer dominated by a kept proxy is dropped; otherwise it removes every kept proxy it
// dominates and then joins. The survivors are ordered by proxy_key, with ties left in arrival
// order.
std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> proxies) {
  std::vector<ParallelGridProxy> chosen;
  for (const ParallelGridProxy& proxy : proxies) {
    const auto comparable = [&](const ParallelGridProxy& kept) {
      return kept.inner_partitions == proxy.inner_partitions && kept.grouped == proxy.grouped;
    };
    if (std::ranges::any_of(
            chosen, [&](const ParallelGridProxy& kept) { return comparable(kept) && proxy_dominates(kept, proxy); })) {
      continue;
    }
    std::erase_if(chosen,
                  [&](const ParallelGridProxy& kept) { return comparable(kept) && proxy_dominates(proxy, kept); });
    chosen.push_back(proxy);
  }
  std::ranges::stable_sort(
      chosen, [](const ParallelGridProxy& a, const ParallelGridProxy& b) { return proxy_key(a) < proxy_key(b); });
  return chosen;
}

// Builds full operator plans from the grids. generated_grids counts every proxy and
// proxy_frontier_grids counts the chosen ones. Each chosen grid is expanded over two weight memory
// classes, the result grids, the output orders, the local stagings and both reduction stagings,
// and each variant is pushed with the counts updated.
ParallelReductionVariants parallel_reduction_variants(const OperatorPlan& base,
                                                      std::span<const layout::TensorType> input_types,
                                                      bool result_grids, const GemmPlanConstraint* constraint,
                                                      const std::optional<ColumnGrouping>& grouping,
                                                      GemmOrientation orientation) {
  ParallelReductionVariants result;
  const std::vector<ParallelGridProxy> proxies = parallel_grid_proxies(base, input_types, grouping, orientation);
  result.generated_grids = proxies.size();
  if (proxies.empty()) return result;
  const bool swapped = orientation == GemmOrientation::Swapped;
  const std::size_t o = swapped ? 1 : 0;
  const Problem d = problem(input_types, grouping, orientation);

  // Choose grids: the constraint's, or the frontier within equal inner partitions and grouping.
  std::vector<ParallelGridProxy> chosen;
  // A constraint replaces the frontier: every proxy with the constraint's orientation and the same
  // r, c and k is chosen, even a dominated one. A mismatched orientation chooses nothing.
  if (constraint != nullptr) {
    for (const ParallelGridProxy& proxy : proxies) {
      if (constraint->orientation == orientation && proxy.row_partitions == constraint->row_partitions &&
          proxy.column_partitions == constraint->column_partitions &&
          proxy.inner_partitions == constraint->inner_partitions) {
        chosen.push_back(proxy);
      }
    }
  } else {
    chosen = parallel_grid_frontier(proxies);
  }
  result.proxy_frontier_grids = chosen.size();

  // Expand every chosen grid into plan variants.
  const TensorAxis row_axis = TensorAxis::from_end(swapped ? 1 : 2);
  // This is ceil(rows / 2), so 7 rows allow at most 4 output row partitions.
  const std::uint64_t row_partition_limit = d.rows - d.rows / 2;
  for (const ParallelGridProxy& proxy : chosen) {
    const std::uint64_t kpp = ceil_div(d.inner_blocks, proxy.inner_partitions);
    if (kpp > kMaximumInnerBlocksPerGroup) continue;
    const std::uint16_t r = proxy.row_partitions;
    const std::uint16_t c = proxy.column_partitions;
    const std::uint16_t k = proxy.inner_partitions;
    const auto inner_block = static_cast<std::uint16_t>(kpp * 16);
    // Example: 63 column blocks over c = 8 give ceil(63 / 8) * 16 = 128 columns per partition.
    const auto column_block = static_cast<std::uint32_t>(ceil_div(proxy.column_blocks, c) * 16);
    const std::uint16_t grid_tiles = sat16(std::uint64_t{r} * c * k);

    for (const MemoryClass memory_class : {MemoryClass::Txu21Standard, MemoryClass::Txu21Interleaved}) {
      OperatorPlan plan = base;
      std::vector<LocalOperandStaging> stagings{LocalOperandStaging::Direct};
      // In normal orientation, input 0 takes the parallel-grid left layout and input 1 takes the
      // weights, blocked by 16 on its last axis. When swapped, input 1 takes the transposed grid
      // and is materialized as dispatch slices, and input 0 holds transposed weights blocked by 16
      // on its second-to-last axis. The output must then not share elements with input 1, and
      // MatchRemote becomes a second weight staging.
      if (!swapped) {
        plan.requirements.inputs[0].format.layout = Layout::amp_left_parallel_grid(inner_block, grid_tiles, r, c, k);
        Layout weights = Layout::block_major_matrix_storage(inner_block, column_block, c, k, 1, memory_class);
        blocks_of_16(weights, TensorAxis::from_end(1));
        plan.requirements.inputs[1].format.layout = std::move(weights);
      } else {
        plan.requirements.inputs[1].format.layout =
            Layout::amp_transposed_left_parallel_grid(inner_block, grid_tiles, r, c, k);
        plan.requirements.inputs[1].materialization = operators::OperandMaterialization::DispatchSlices;
        Layout weights =
            Layout::transposed_block_major_matrix_storage(inner_block, column_block, c, k, r, memory_class);
        blocks_of_16(weights, TensorAxis::from_end(2));
        plan.requirements.inputs[0].format.layout = std::move(weights);
        plan.requirements.distinct_elements = {
            {operators::MemoryOperand::output(), operators::MemoryOperand::input(1)}};
        stagings.push_back(LocalOperandStaging::MatchRemote);
      }

      // The unsplit result (1, 1) is always tried. With result_grids, k is also spread over result
      // rows when k <= rows / r, or otherwise over result columns when k <= column_blocks / c.
      // Example: 128 rows, r = 4 and k = 2 give (2, 1).
      std::vector<std::pair<std::uint16_t, std::uint16_t>> grids{{1, 1}};
      if (result_grids) {
        if (k <= std::min<std::uint64_t>(d.rows / r, 65535)) {
          grids.emplace_back(k, 1);
        } else if (k <= d.column_blocks / c) {
          grids.emplace_back(1, k);
        }
      }
      for (const auto& [result_rows, result_columns] : grids) {
        const std::uint16_t out_rows = sat16(std::uint64_t{r} * result_rows);
        const std::uint16_t out_columns = sat16(std::uint64_t{c} * result_columns);
        // Split result columns use 16-wide output blocks; otherwise the output keeps the weights'
        // column block.
        const std::uint32_t output_block = result_columns >= 2 ? 16 : column_block;
        std::vector<bool> orders{false};
        // The column-order alternative is offered only for an unsplit result on a grid with more
        // than one row partition and more than one column partition.
        if (out_rows != 1 && out_columns != 1 && result_rows == 1 && result_columns == 1) orders.push_back(true);
        for (const bool column_order : orders) {
          OperatorPlan variant = plan;
          Layout output;
          if (!swapped) {
            output = Layout::amp_output_grid(output_block, sat16(std::uint64_t{out_rows} * out_columns), out_rows,
                                             out_columns, column_order);
            output.order = layout::ElementOrder::amp(layout::AmpOrder::Left);
            blocks_of_16(output, TensorAxis::from_end(1));
          } else {
            output = swapped_output(output_block, out_rows, out_columns, column_order);
            blocks_of_16(output, TensorAxis::from_end(2));
          }
          // Falls back to r when the output has no tiling on the row axis, then rejects output row
          // splits above ceil(rows / 2).
          const AxisTiling* output_rows = tiling_of(output, row_axis);
          const std::uint64_t row_partitions = output_rows != nullptr ? output_rows->partitions : r;
          if (row_partitions > row_partition_limit) continue;
          // Both the row-role input and the output get even row block sizes and zero padding.
          even_row_blocks(variant.requirements.inputs[o].format.layout, row_axis);
          even_row_blocks(output, row_axis);
          // A grouped grid needs a grouping, an f16 output and nonzero group fields. Input 1 and
          // the output must both split into the groups; otherwise only this output order is
          // skipped.
          if (proxy.grouped) {
            if (!grouping || base.requirements.output.format.precision != layout::Precision::f16() ||
                grouping->group_block == 0 || grouping->groups == 0) {
              continue;
            }
            if (!group_columns(variant.requirements.inputs[1].format.layout, *grouping)) continue;
            if (!group_columns(output, *grouping)) continue;
          }
          variant.requirements.output.format.layout = std::move(output);
          // The same variant is reused across stagings; each push_back copies it with the current
          // weight staging and dispatch.
          for (const LocalOperandStaging staging : stagings) {
            variant.requirements.inputs[1 - o].local_staging = staging;
            for (const ReductionStaging reduction : {ReductionStaging::Complete, ReductionStaging::Streamed}) {
              variant.dispatch = OperatorDispatch::BlockedGemm{
                  inner_block, column_block, orientation,
                  GemmDistribution::ParallelReduction{r, c, k, result_rows, result_columns, reduction}};
              // Each push counts as one generated variant, and also as a grouped variant when its
              // output has two or more padding groups.
              ++result.generated_variants;
              if (is_grouped(variant.requirements.output.format.layout)) ++result.generated_grouped_variants;
              result.plans.push_back(variant);
            }
          }
        }
      }
    }
  }
  return result;
}

// Requires a blocked GEMM with a parallel-reduction distribution, then compares ten fields. The
// weights are input 0 when swapped and input 1 otherwise, and a plan lacking that input never
// matches.
bool matches_gemm_plan_constraint(const OperatorPlan& plan, const GemmPlanConstraint& constraint) {
  const auto* gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr) return false;
  const auto* reduction = gemm->distribution.get_if<GemmDistribution::ParallelReduction>();
  if (reduction == nullptr) return false;
  const std::size_t weights = gemm->orientation == GemmOrientation::Swapped ? 0 : 1;
  if (weights >= plan.requirements.inputs.size()) return false;
  const operators::OperandRequirement& weight = plan.requirements.inputs[weights];
  return gemm->orientation == constraint.orientation && reduction->row_partitions == constraint.row_partitions &&
         reduction->column_partitions == constraint.column_partitions &&
         reduction->inner_partitions == constraint.inner_partitions &&
         reduction->result_row_partitions == constraint.result_row_partitions &&
         reduction->result_column_partitions == constraint.result_column_partitions &&
         gemm->output_column_block == constraint.output_column_block &&
         reduction->reduction_staging == constraint.reduction_staging &&
         weight.format.layout.memory_class == constraint.weight_memory_class &&
         weight.local_staging == constraint.local_weight_staging;
}

// Drops non-matching plans in place and keeps the rest in their order.
std::vector<OperatorPlan> constrained_parallel_variants(std::vector<OperatorPlan> plans,
                                                        const GemmPlanConstraint& constraint) {
  std::erase_if(plans, [&](const OperatorPlan& plan) { return !matches_gemm_plan_constraint(plan, constraint); });
  return plans;
}

// Logs at debug level the count at each stage: generated grids, frontier grids, generated
// variants, and how many plans were retained and how many of those are grouped.
void log_retained_parallel_candidates(GemmOrientation orientation, const ParallelReductionVariants& variants,
                                      std::span<const OperatorPlan> retained) {
  ZELVOR_EVENT(
      zelvor::log::Level::Debug, kTarget, "retained parallel GEMM candidates",
      {"orientation", zelvor::debug_string(orientation)}, {"generated_grids", variants.generated_grids},
      {"proxy_frontier_grids", variants.proxy_frontier_grids}, {"generated_variants", variants.generated_variants},
      {"generated_grouped_variants", variants.generated_grouped_variants},
      {"retained_grouped_variants",
       static_cast<std::uint64_t>(std::ranges::count_if(
           retained, [](const OperatorPlan& plan) { return is_grouped(plan.requirements.output.format.layout); }))},
      {"retained_variants", static_cast<std::uint64_t>(retained.size())});
}

}  // namespace txu_codegen::mid::candidates
