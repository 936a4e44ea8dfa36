/*
 * Checks the catalogue: candidate counts per tile count and per divisor, the default tile-count
 * list and its concatenated catalogue, the field values of grid GEMM templates, the twin and
 * fixed-template positions, the list's first-wins deduplication and the shape-derived tile counts.
 * Several checks find candidates by position, so they depend on the order in which the catalogue
 * appends its groups: grid GEMMs, then three row-split GEMMs, then six fixed templates.
 * grid_candidates_per_divisor reads that order back as runs of equal left-operand replica counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::catalogue {
namespace {

using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using operators::MidOperator;
using operators::OperatorDispatch;

constexpr std::size_t kFixedAndRowSplit = 9;  // three row-split GEMMs and six fixed templates

// The number of grid GEMMs per divisor, in catalogue order: consecutive grid candidates whose left
// operand has the same number of replicas (one per grid column) belong to one divisor.
std::vector<std::size_t> grid_candidates_per_divisor(const std::vector<OperatorCandidate>& candidates) {
  std::vector<std::size_t> runs;
  std::uint16_t previous = 0;
  // The bound `i + k < size` skips the last nine candidates and cannot underflow when fewer exist;
  // each divisor has its own Q, which is the left operand's replica count, so a change of replicas
  // marks the next divisor.
  for (std::size_t i = 0; i + kFixedAndRowSplit < candidates.size(); ++i) {
    std::uint16_t const columns = candidates[i].plan.requirements.inputs[0].format.layout.tiling.replicas;
    if (runs.empty() || columns != previous) runs.push_back(0);
    ++runs.back();
    previous = columns;
  }
  return runs;
}

TEST(Catalogue, CandidateCountsPerTileCount) {
  std::vector<OperatorCandidate> const one = operator_candidates_for_tile_count(1);
  // 17 = 8 grid candidates for the one divisor (P = 1, Q = 1) plus the 9 row-split and fixed ones.
  EXPECT_EQ(one.size(), 17U);
  EXPECT_EQ(grid_candidates_per_divisor(one), (std::vector<std::size_t>{8}));

  // Divisors Q = 6, 3, 2, 1 give P = 1, 2, 3 (odd: no variant 7) and 6.
  EXPECT_EQ(grid_candidates_per_divisor(operator_candidates_for_tile_count(6)),
            (std::vector<std::size_t>{8, 15, 15, 17}));

  std::vector<OperatorCandidate> const full = operator_candidates_for_tile_count(1472);
  // 234 = 225 grid candidates plus 9: 8 for P = 1, 15 for each of P = 2 and P = 23, and 17 for
  // each of the 11 other divisors.
  EXPECT_EQ(full.size(), 234U);
  // 1472 = 64 x 23: Q from 1472 down to 1 gives P = 1, 2, 4, 8, 16, 23, 32, 46, 64, 92, 184, 368, 736, 1472.
  EXPECT_EQ(grid_candidates_per_divisor(full),
            (std::vector<std::size_t>{8, 15, 17, 17, 17, 15, 17, 17, 17, 17, 17, 17, 17, 17}));

  // 1024 has 11 divisors: 8 + 15 + 9 x 17 = 176 grid candidates, plus 9; any power of two 2^k with
  // k >= 1 gives 15 + 17k in all.
  EXPECT_EQ(operator_candidates_for_tile_count(1024).size(), 185U);
  // With 0 tiles the divisor loop never runs, leaving just the row-split and fixed candidates.
  EXPECT_EQ(operator_candidates_for_tile_count(0).size(), kFixedAndRowSplit);
}

TEST(Catalogue, DefaultCatalogue) {
  EXPECT_EQ(default_catalogue_tile_counts(1472),
            (std::vector<std::uint16_t>{1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));
  EXPECT_EQ(default_catalogue_tile_counts(64), (std::vector<std::uint16_t>{64, 32, 16, 8, 4, 2, 1}));
  EXPECT_EQ(default_catalogue_tile_counts(1), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(default_catalogue_tile_counts(0), (std::vector<std::uint16_t>{0}));

  // Tile count 1 draws only on itself, so the default catalogue equals the single-count one.
  EXPECT_EQ(default_operator_candidates(1), operator_candidates_for_tile_count(1));
  std::vector<OperatorCandidate> const catalogue = default_operator_candidates(1472);
  // 1336 = 234 + 185 for 1024 + 900 for 512 down to 2 (15 + 17k each) + 17 for 1; the sizes simply
  // add up, so no candidate repeats across counts.
  EXPECT_EQ(catalogue.size(), 1336U);
  std::vector<OperatorCandidate> const first = operator_candidates_for_tile_count(1472);
  // The 1472 candidates open the default catalogue, in their own order.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), catalogue.begin()));
}

TEST(Catalogue, GridGemmTemplate) {
  // P = 4 rows, Q = 2 columns over 8 tiles, f16, weights in two interleaved row groups.
  OperatorCandidate const candidate =
      amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, 128, GemmGrid{8, 4, 2, false}, 2, true);
  const auto& requirements = candidate.plan.requirements;
  const layout::TensorTiling& left = requirements.inputs[0].format.layout.tiling;
  EXPECT_EQ(left.replicas, 2);
  // The row stride is Q = 2 because the grid has more than one column and is not column-major.
  EXPECT_EQ(left.axes[0].tile_stride, std::optional<std::uint16_t>(2));
  EXPECT_EQ(requirements.inputs[0].materialization, operators::OperandMaterialization::DispatchSlices);
  EXPECT_EQ(requirements.inputs[0].access_tail_bytes, 16U);
  const Layout& weights = requirements.inputs[1].format.layout;
  EXPECT_EQ(weights.tiling.tile_count, 8);  // 2 columns x 2 row groups x 2 replicas
  // replicas = 4 rows / 2 groups.
  EXPECT_EQ(weights.tiling.replicas, 2);
  EXPECT_EQ(weights.memory_class, MemoryClass::Txu21Interleaved);
  // f16 selects the left-result grid layout, here with the 128 column block.
  EXPECT_EQ(requirements.output.format.layout, Layout::amp_left_result_grid(128, 8, 4, 2, false));
  EXPECT_EQ(requirements.distinct_elements,
            (std::vector<std::vector<operators::MemoryOperand>>{
                {operators::MemoryOperand::output(), operators::MemoryOperand::input(0)}}));
  // f16 multiplication accumulates in F16.
  EXPECT_EQ(candidate.plan.op,
            (MidOperator{MidOperator::Gemm{{}, Precision::f16(), operators::AccumulationPrecision::F16}}));
  EXPECT_EQ(candidate.layout_source, CandidateLayoutSource::fixed());

  // Weight partitions equal to the rows: the weights cover all tiles once.
  OperatorCandidate const full_split =
      amp_grid_gemm_operator_candidate(Precision::f32(), 64, 32, 64, GemmGrid{8, 4, 2, false}, 4, false);
  // 4 groups for 4 rows give replicas 1 and 2 x 4 = 8 weight tiles; f32 selects the output grid
  // layout.
  EXPECT_EQ(full_split.plan.requirements.inputs[1].format.layout.tiling.tile_count, 8);
  EXPECT_EQ(full_split.plan.requirements.inputs[1].format.layout.tiling.replicas, 1);
  EXPECT_EQ(full_split.plan.requirements.output.format.layout, Layout::amp_output_grid(64, 8, 4, 2, false));

  // A single column over all rows: the left operand is the plain row split.
  OperatorCandidate const rows =
      amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, 64, GemmGrid{4, 4, 1, false}, 1, false);
  // Q = 1 with P equal to the tile count drops the row stride, which makes the layout match
  // amp_left.
  EXPECT_EQ(rows.plan.requirements.inputs[0].format.layout, Layout::amp_left(64, 4));
}

TEST(Catalogue, PairsAndTemplates) {
  std::vector<OperatorCandidate> const candidates = operator_candidates_for_tile_count(1);
  // The first grid candidate (f16, standard weights) is followed by its match-remote twin.
  OperatorCandidate twin = candidates[0];
  twin.plan.requirements.inputs[1].local_staging = operators::LocalOperandStaging::MatchRemote;
  EXPECT_EQ(candidates[1], twin);

  // The last six are GeLU on interleaved f16, GeLU on f16 and f32 rows, Add in f16 and f32, then
  // attention, so size - 6 is the interleaved GeLU.
  const OperatorCandidate& gelu = candidates[candidates.size() - 6];
  EXPECT_TRUE(gelu.plan.op.is<MidOperator::Gelu>());
  EXPECT_EQ(gelu.layout_source, CandidateLayoutSource::input_format(0));
  EXPECT_EQ(gelu.plan.requirements.output_aliasing, operators::OutputAliasing::may_alias_inputs({0}));
  EXPECT_EQ(gelu.plan.requirements.inputs[0].format.layout.memory_class, MemoryClass::Txu21Interleaved);

  // size - 3 is the f16 Add, whose aliasing is widened to both inputs after construction.
  const OperatorCandidate& add = candidates[candidates.size() - 3];
  EXPECT_TRUE(add.plan.op.is<MidOperator::Add>());
  EXPECT_EQ(add.plan.requirements.output_aliasing, operators::OutputAliasing::may_alias_inputs({0, 1}));
  EXPECT_EQ(add.plan.dispatch.get_if<OperatorDispatch::Pointwise>()->input_mapping,
            operators::PointwiseInputMapping::BroadcastToOutput);

  const OperatorCandidate& attention = candidates.back();
  const auto* kernel = attention.plan.dispatch.get_if<OperatorDispatch::Pointwise>()
                           ->kernel.get_if<operators::TileKernelSpec::FlashAttention>();
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->accumulate, operators::AccumulationPrecision::F32);
  EXPECT_EQ(attention.plan.requirements.output.format.precision, Precision::f32());
  EXPECT_EQ(attention.plan.requirements.output_aliasing, operators::OutputAliasing::fresh());

  // with_dispatch replaces only the dispatch; the requirements stay equal.
  OperatorCandidate const viewed = attention.with_dispatch(OperatorDispatch::View{});
  EXPECT_TRUE(viewed.plan.dispatch.is<OperatorDispatch::View>());
  EXPECT_EQ(viewed.plan.requirements, attention.plan.requirements);
}

TEST(Catalogue, ListKeepsTheFirstOfEqualCandidates) {
  std::vector<OperatorCandidate> const one = operator_candidates_for_tile_count(1);
  std::vector<OperatorCandidate> doubled = one;
  doubled.insert(doubled.end(), one.begin(), one.end());
  // Deduplicating two copies gives back one copy unchanged, which also shows the single-count
  // catalogue holds no repeats.
  EXPECT_EQ(deduplicate(doubled), one);

  OperatorCandidateList list;
  // push returns true when it adds a candidate and false for one equal to an entry; the list keeps
  // push order, not catalogue order.
  EXPECT_TRUE(list.push(one[3]));
  EXPECT_TRUE(list.push(one[1]));
  EXPECT_FALSE(list.push(one[3]));
  EXPECT_TRUE(list.contains(one[1]));
  EXPECT_FALSE(list.contains(one[0]));
  // The same plan with another layout source is another candidate.
  OperatorCandidate following = one[3];
  following.layout_source = CandidateLayoutSource::compatible_input_format(0);
  EXPECT_TRUE(list.push(following));
  EXPECT_EQ(list.candidates(), (std::vector<OperatorCandidate>{one[3], one[1], following}));

  // A stray index on a Fixed source does not make another candidate; on an indexed source it does.
  OperatorCandidate stray = one[1];
  stray.layout_source.index = 5;
  EXPECT_EQ(stray, one[1]);
  EXPECT_FALSE(list.push(stray));
  OperatorCandidate other_operand = following;
  other_operand.layout_source.index = 1;
  EXPECT_NE(other_operand, following);
  EXPECT_TRUE(list.push(other_operand));
}

TEST(Catalogue, ShapeAwareTileCounts) {
  auto shapes = [](std::vector<std::vector<std::uint32_t>> dims) {
    std::map<graph::ValueId, graph::TensorShape> map;
    std::uint32_t id = 0;
    for (auto& d : dims) map.emplace(graph::ValueId{id++}, graph::TensorShape(std::move(d)));
    return map;
  };
  // 100 gives 1472 - 72 = 1400, 1000 gives 1000 and 768 gives 768 (at least 736); 64 divides 1472
  // and is dropped.
  EXPECT_EQ(shape_aware_active_tile_counts(1472, shapes({{64, 100}, {768, 1000}})),
            (std::vector<std::uint16_t>{1400, 1000, 768}));
  // 1 is below 2, 1472 divides the count and 2000 exceeds it, so nothing is kept.
  EXPECT_TRUE(shape_aware_active_tile_counts(1472, shapes({{1, 1472, 2000}})).empty());
  // Repeats are removed; 700 gives 1400 twice, 500 gives 1000; 64 divides the count.
  EXPECT_EQ(shape_aware_active_tile_counts(1472, shapes({{700}, {500, 700}, {64}})),
            (std::vector<std::uint16_t>{1400, 1000}));
  // Below half of the count is too small: 3 tiles over dimension 2 give 2 (>= 2 = ceil(3 / 2)).
  EXPECT_EQ(shape_aware_active_tile_counts(3, shapes({{2}})), (std::vector<std::uint16_t>{2}));
  // With 0 tiles every dimension exceeds the count.
  EXPECT_TRUE(shape_aware_active_tile_counts(0, shapes({{2, 7}})).empty());
}

}  // namespace
}  // namespace txu_codegen::mid::catalogue
