/*
 * Tests region estimation end to end: a region's inputs, operations and live values become a
 * program, which is resolved, analysed and returned with its estimate block. Small helpers build
 * row-split F16 tensors, values whose position in the vector equals their identifier, GeLU
 * operator plans with or without a deferred output, and direct-retile conversions. Most tests go
 * through `estimate`, which runs region_estimate_with with a FakeImplementer. On success it checks
 * the resolved invariants and that the program's own peaks equal the returned ones. The last test
 * calls the real region_estimate and compares it with a fresh analysis.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/memory/internal/region_estimate_with.hpp"
#include "txu_codegen/estimate/memory/region_estimate.hpp"
#include "txu_codegen/mid/program_invariants.hpp"
#include "txu_codegen/testing/fake_implementer.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::estimate::memory {

// Lets gtest print MemoryPeaks in failure messages through its debug format. It must sit in the
// type's namespace for argument-dependent lookup to find it.
void PrintTo(const MemoryPeaks& peaks, std::ostream* os) { *os << zelvor::debug_string(peaks); }

namespace {

using graph::OperationId;
using graph::TensorShape;
using graph::ValueId;
using txu_codegen::mid::MidInput;
using txu_codegen::mid::MidOperation;
using txu_codegen::mid::MidOperationKind;
using txu_codegen::mid::MidProgram;
using txu_codegen::mid::MidValue;
using txu_codegen::mid::MidValueId;
using txu_codegen::mid::layout::TensorAxis;
using txu_codegen::mid::layout::TensorType;
using txu_codegen::mid::operators::ConversionPlan;
using txu_codegen::mid::operators::ConversionStrategy;
using txu_codegen::mid::operators::DeferredOutputPlan;
using txu_codegen::mid::operators::MidOperator;
using txu_codegen::mid::operators::OperandRequirement;
using txu_codegen::mid::operators::OperatorDispatch;
using txu_codegen::mid::operators::OperatorPlan;
using txu_codegen::mid::operators::TileKernelSpec;
using txu_codegen::testing::FakeImplementer;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;

constexpr MidValueId id(std::uint32_t index) { return MidValueId{index}; }

// An F16 tensor of `rows` x 32 elements, rows split over `tiles` tiles.
TensorType rows(std::uint32_t rows, std::uint16_t tiles = 4) {
  // Axis 0 is split over `tiles`, so rows(64) with the default 4 tiles holds 16 x 32 x 2 = 1,024
  // bytes per tile, and rows(256) holds 4,096.
  return typed(TensorShape{rows, 32}, tiled(tiles, 1, {split(TensorAxis::from_start(0), tiles)}));
}

std::vector<MidValue> values_of(const std::vector<TensorType>& types) {
  std::vector<MidValue> values;
  // Value i carries MidValueId i and ValueId i, so an id(i) used in an operation names values[i].
  for (std::uint32_t i = 0; i < types.size(); ++i) values.push_back(MidValue{types[i], id(i), ValueId{i}, id(i), 0});
  return values;
}

// A GeLU plan by default, dispatched as a tile-local pointwise GeLU kernel with no operand
// requirements. The tests vary only whether a deferred output is present, never its fields.
OperatorPlan plan(MidOperator op = MidOperator::Gelu{}, bool deferred = false) {
  OperatorPlan result{std::move(op),
                      OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                                  txu_codegen::mid::operators::PointwiseInputMapping::TileLocal},
                      {},
                      std::nullopt};
  if (deferred) result.deferred_output = DeferredOutputPlan{0, {1, 0, 2}, 100, 10};
  return result;
}

// One input, one output and OperationId 1; conversions use OperationId 2.
MidOperation operator_operation(OperatorPlan plan, MidValueId input, MidValueId output) {
  return MidOperation{
      MidOperationKind::Operator{std::move(plan), {std::nullopt}, nullptr}, {input}, {output}, OperationId{1}, 0, 0};
}

MidOperation conversion(const TensorType& from, const TensorType& to, MidValueId input, MidValueId output) {
  return MidOperation{
      ConversionPlan{OperandRequirement{from.format}, OperandRequirement{to.format}, ConversionStrategy::DirectRetile},
      {input},
      {output},
      OperationId{2},
      0,
      0};
}

std::optional<RegionEstimate> estimate(const std::vector<MidValueId>& inputs,
                                       const std::vector<MidOperation>& operations, const std::vector<MidValueId>& live,
                                       const std::vector<MidValue>& values,
                                       const analysis::ValueMultiplicity& multiplicity = {}) {
  FakeImplementer fake;
  auto result = internal::region_estimate_with(inputs, operations, live, values, multiplicity, fake.function());
  if (result) {
    // Resolved, and its estimate block is the estimate returned.
    EXPECT_TRUE(txu_codegen::mid::check_resolved_invariants(*result->program));
    EXPECT_EQ(result->program->peaks(), result->peaks);
  }
  return result;
}

// An empty region still yields an estimate: one tile, zero cycles and all-zero peaks, not the
// u64::MAX peaks of MemoryPeaks::missing.
TEST(RegionEstimate, EmptyRegionWithoutValuesCostsNothing) {
  const auto result = estimate({}, {}, {}, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->program->operations.empty());
  EXPECT_EQ(result->program->tile_count, 1);
  EXPECT_EQ(result->program->cycles(), (program::ProgramCycles{0, 0}));
  EXPECT_EQ(result->peaks, MemoryPeaks{});
}

TEST(RegionEstimate, RegionProgramKeepsTheSourcesOfLiveDeferredOutputs) {
  // v0 -> deferred v1 -> deferred v2 (live); v3 -> deferred v4 (not live).
  const std::vector values = values_of({rows(64, 4), rows(64, 8), rows(64, 4), rows(64, 2), rows(64, 2)});
  const std::vector operations{operator_operation(plan({}, true), id(0), id(1)),
                               operator_operation(plan({}, true), id(1), id(2)),
                               operator_operation(plan({}, true), id(3), id(4))};
  // region_program only assembles the program without analysing it, so its cycles and peaks stay
  // zero.
  const MidProgram program =
      internal::region_program(std::vector{id(0), id(3)}, operations, std::vector{id(2)}, values);
  // Live v2 comes first, then its deferred source v1, then that one's source v0. v4 is not live,
  // so v3 is not added.
  EXPECT_EQ(program.outputs, (std::vector{id(2), id(1), id(0)}));
  EXPECT_EQ(program.inputs, (std::vector{MidInput{"", id(0), false}, MidInput{"", id(3), false}}));
  EXPECT_EQ(program.values, values);
  EXPECT_EQ(program.operations, operations);
  // 8 is the largest tile count among the values, that of v1.
  EXPECT_EQ(program.tile_count, 8);
  EXPECT_EQ(program.cycles(), (program::ProgramCycles{0, 0}));
  EXPECT_EQ(program.peaks(), MemoryPeaks{});
}

TEST(RegionEstimate, MultiplicityReachesTheAnalysis) {
  // 16 x 32 F16 elements per tile: 1,024 bytes each for the input and the converted value.
  const std::vector values = values_of({rows(64), rows(64)});
  const std::vector operations{conversion(rows(64), rows(64), id(0), id(1))};
  const auto once = estimate({id(0)}, operations, {id(1)}, values);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->program->cycles(), (program::ProgramCycles{1024 / 8 + 288, 0}));
  // The input and the converted value each take 1,024 bytes a tile, so the peak is 2,048 and the
  // largest standard block is 1,024. With v0 counted three times, its block becomes 3,072 and the
  // peak 3,072 + 1,024 = 4,096.
  EXPECT_EQ(once->peaks, (MemoryPeaks{2048, 0, 2048, 0, 1024, 0}));
  const auto thrice = estimate({id(0)}, operations, {id(1)}, values, {{id(0), 3}});
  ASSERT_TRUE(thrice);
  EXPECT_EQ(thrice->peaks, (MemoryPeaks{4096, 0, 4096, 0, 3072, 0}));
}

TEST(RegionEstimate, LiveDeferredOutputKeepsItsSourceLiveToTheEnd) {
  // v0 (4,096 bytes a tile) -> v1 (1,024), then v2 (8,192) -> v3 (8,192); the second operator's
  // footprint is the peak. With the first operator deferred, v0 stays live through it.
  const std::vector values = values_of({rows(256), rows(64), rows(512), rows(512)});
  // Both runs use the same two operators, so any difference comes only from deferring the first.
  const auto with_first = [&](bool deferred) {
    const std::vector operations{operator_operation(plan({}, deferred), id(0), id(1)),
                                 operator_operation(plan(), id(2), id(3))};
    return estimate({id(0), id(2)}, operations, {id(1), id(3)}, values);
  };
  const auto plain = with_first(false);
  const auto deferred = with_first(true);
  ASSERT_TRUE(plain && deferred);
  // The deferred program lists v0 after the live values. The peak rises by exactly v0's 4,096
  // bytes, while cycles stay the same.
  EXPECT_EQ(deferred->program->outputs, (std::vector{id(1), id(3), id(0)}));
  EXPECT_EQ(deferred->peaks.peak_total_bytes, plain->peaks.peak_total_bytes + 4096);
  EXPECT_EQ(deferred->program->cycles(), plain->program->cycles());
}

TEST(RegionEstimate, AbsentWhenTheRegionCannotBeResolvedOrAnalysed) {
  const std::vector values = values_of({rows(64), rows(64)});
  // An Add over a single input, built from the default plan, gives no estimate.
  EXPECT_FALSE(estimate({id(0)}, {operator_operation(plan(MidOperator::Add{}), id(0), id(1))}, {id(1)}, values));
  // A layout tiling an axis the shape lacks: the converted value has no shard to measure.
  const TensorType unresolvable = typed(TensorShape{64, 32}, tiled(4, 1, {split(TensorAxis::from_start(2), 4)}));
  const std::vector bad = values_of({rows(64), unresolvable});
  EXPECT_FALSE(estimate({id(0)}, {conversion(rows(64), unresolvable, id(0), id(1))}, {id(1)}, bad));
}

TEST(RegionEstimate, OperatorsAreImplementedByTheBuilder) {
  const TensorType type = rows(64);
  OperatorPlan gelu = plan();
  // The operand requirements are set to the values' own format.
  gelu.requirements.inputs = {OperandRequirement{type.format}};
  gelu.requirements.output = OperandRequirement{type.format};
  const std::vector values = values_of({type, type});
  const auto result = region_estimate(std::vector{id(0)}, std::vector{operator_operation(gelu, id(0), id(1))},
                                      std::vector{id(1)}, values, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(txu_codegen::mid::check_resolved_invariants(*result->program));
  // A fresh analysis of the returned program, with no multiplicity, must give the same cycles and
  // peaks as the estimate.
  const auto analysis = analysis::analyze(*result->program, {});
  ASSERT_TRUE(analysis);
  EXPECT_EQ(result->program->cycles(), analysis->first);
  EXPECT_GT(result->program->estimated_cycles, 0u);
  EXPECT_EQ(result->peaks, analysis->second);

  // A GeLU dispatched as a view cannot be built.
  OperatorPlan unbuildable = gelu;
  // Only the dispatch differs from the plan that succeeded, so the absence comes from it.
  unbuildable.dispatch = OperatorDispatch::View{};
  EXPECT_FALSE(region_estimate(std::vector{id(0)}, std::vector{operator_operation(unbuildable, id(0), id(1))},
                               std::vector{id(1)}, values, {}));
}

}  // namespace
}  // namespace txu_codegen::estimate::memory
