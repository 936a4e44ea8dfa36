/*
 * Checks that PipelineConfig's constructor sets fixed defaults for a given tile count, and that
 * its with_ builders keep their rules. The finalist count is raised to at least one. An explicit
 * input format and an automatic input for the same value replace each other. Only one GEMM plan
 * constraint is kept per source operation. Each builder returns a new configuration and leaves the
 * one it was called on unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid {
namespace {

using layout::Layout;
using layout::Precision;
using layout::TensorFormat;

// The candidate list is derived from the tile count through the catalogue, so it is compared with
// the catalogue's own result for 1472 rather than with a literal.
TEST(PipelineConfig, Defaults) {
  PipelineConfig const config(1472);
  EXPECT_EQ(config.candidates, catalogue::default_operator_candidates(1472));
  EXPECT_TRUE(config.gemm_plan_constraints.empty());
  EXPECT_TRUE(config.input_formats.empty());
  EXPECT_TRUE(config.automatic_inputs.empty());
  EXPECT_EQ(config.beam_width, 64U);
  EXPECT_EQ(config.exchange_schedule_finalists, 1U);
  EXPECT_EQ(config.package_support_reservation, 49'152U);
  EXPECT_EQ(config.tile_memory_budget, 586'960U);
  EXPECT_EQ(config.tile_count, 1472);
  EXPECT_TRUE(config.shape_aware_candidates);
  EXPECT_FALSE(config.profiling);
  EXPECT_FALSE(config.diagnostic_checkpoints);
  EXPECT_FALSE(config.exchange_diagnostics);
  EXPECT_EQ(config.conversion_mode, ConversionMode::Default);
  EXPECT_EQ(config.attention_strategy, AttentionStrategy::Auto);
  // Pins the underlying values of two enumerators, so reordering ConversionMode or
  // AttentionStrategy makes this test fail.
  EXPECT_EQ(static_cast<int>(ConversionMode::Stream), 2);
  EXPECT_EQ(static_cast<int>(AttentionStrategy::Materialized), 2);
}

// A request for zero finalists is stored as one; any larger value is kept as given.
TEST(PipelineConfig, FinalistsNeverBelowOne) {
  EXPECT_EQ(PipelineConfig(4).with_exchange_schedule_finalists(0).exchange_schedule_finalists, 1U);
  EXPECT_EQ(PipelineConfig(4).with_exchange_schedule_finalists(3).exchange_schedule_finalists, 3U);
}

// The later of with_input and with_automatic_input for one value wins and removes the other entry.
// An explicit input for a different value (5) is added beside it, giving two formats.
TEST(PipelineConfig, ExplicitAndAutomaticInputsReplaceEachOther) {
  graph::ValueId const input{2};
  TensorFormat const format{Precision::f16(), Layout::amp_left(64, 4)};
  PipelineConfig const automatic =
      PipelineConfig(4).with_input(input, format).with_automatic_input(input, Precision::f32());
  EXPECT_TRUE(automatic.input_formats.empty());
  EXPECT_EQ(automatic.automatic_inputs, (std::map<graph::ValueId, Precision>{{input, Precision::f32()}}));

  PipelineConfig const base(4);
  PipelineConfig const explicit_format = base.with_automatic_input(input, Precision::f32())
                                             .with_input(input, format)
                                             .with_input(graph::ValueId{5}, format);
  EXPECT_TRUE(explicit_format.automatic_inputs.empty());
  EXPECT_EQ(explicit_format.input_formats.size(), 2U);
  EXPECT_EQ(explicit_format.input_formats.at(input), format);
  EXPECT_TRUE(base.input_formats.empty());  // builders on a borrowed configuration copy it
}

// A constraint whose source_operation repeats an earlier one (4) replaces it and takes its place
// at the end. The expected order is therefore the constraint for 7 followed by the later one for
// 4.
TEST(PipelineConfig, OneGemmPlanConstraintPerOperation) {
  GemmPlanConstraint first;
  first.source_operation = 4;
  first.row_partitions = 2;
  GemmPlanConstraint other;
  other.source_operation = 7;
  GemmPlanConstraint later;
  later.source_operation = 4;
  later.row_partitions = 8;
  PipelineConfig const config =
      PipelineConfig(4).with_gemm_plan_constraint(first).with_gemm_plan_constraint(other).with_gemm_plan_constraint(
          later);
  EXPECT_EQ(config.gemm_plan_constraints, (std::vector<GemmPlanConstraint>{other, later}));
}

}  // namespace
}  // namespace txu_codegen::mid
