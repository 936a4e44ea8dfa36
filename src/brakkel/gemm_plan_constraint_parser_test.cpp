/*
 * Exercises parse_gemm_plan_constraint on valid text, on the extreme values each number field
 * accepts, and on a table of bad inputs whose expected messages also fix the order in which the
 * parser's checks run.
 */
#include "brakkel/gemm_plan_constraint_parser.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zelvor/debug_format.hpp"

namespace brakkel {
namespace {

using txu_codegen::mid::GemmOrientation;
using txu_codegen::mid::GemmPlanConstraint;
using txu_codegen::mid::LocalOperandStaging;
using txu_codegen::mid::ReductionStaging;
using txu_codegen::mid::layout::MemoryClass;

TEST(ParseGemmPlanConstraint, ReadsEveryField) {
  auto parsed = parse_gemm_plan_constraint("3:4x8x2:4x8:64:standard:normal:complete:direct");
  // ASSERT stops the test here on failure, before the dereferences below; the streamed message
  // shows why parsing failed.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, (GemmPlanConstraint{
                         .source_operation = 3,
                         .orientation = GemmOrientation::Normal,
                         .row_partitions = 4,
                         .column_partitions = 8,
                         .inner_partitions = 2,
                         .result_row_partitions = 4,
                         .result_column_partitions = 8,
                         .output_column_block = 64,
                         .weight_memory_class = MemoryClass::Txu21Standard,
                         .reduction_staging = ReductionStaging::Complete,
                         .local_weight_staging = LocalOperandStaging::Direct,
                     }));
  // Pins the debug formatting of the whole constraint, so any change to how it is printed fails
  // this check.
  EXPECT_EQ(zelvor::debug_string(*parsed),
            "GemmPlanConstraint { source_operation: 3, orientation: Normal, row_partitions: 4, column_partitions: 8, "
            "inner_partitions: 2, result_row_partitions: 4, result_column_partitions: 8, output_column_block: 64, "
            "weight_memory_class: Txu21Standard, reduction_staging: Complete, local_weight_staging: Direct }");
}

TEST(ParseGemmPlanConstraint, ReadsTheOtherKeywordsAndLimits) {
  // One is the smallest partition count accepted, the operation number may be zero, and every
  // keyword takes its second spelling.
  auto parsed = parse_gemm_plan_constraint("0:1x1x1:1x1:1:interleaved:swapped:streamed:match-remote");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source_operation, 0U);
  EXPECT_EQ(parsed->weight_memory_class, MemoryClass::Txu21Interleaved);
  EXPECT_EQ(parsed->orientation, GemmOrientation::Swapped);
  EXPECT_EQ(parsed->reduction_staging, ReductionStaging::Streamed);
  EXPECT_EQ(parsed->local_weight_staging, LocalOperandStaging::MatchRemote);

  // A single leading plus and leading zeros are accepted. 65535 and 4294967295 are the largest
  // values of the 16-bit grid fields and of the 32-bit operation and column block fields.
  auto limits =
      parse_gemm_plan_constraint("+4294967295:65535x0065535x1:1x65535:4294967295:standard:normal:complete:direct");
  ASSERT_TRUE(limits) << limits.error().message();
  EXPECT_EQ(limits->source_operation, 4294967295U);
  EXPECT_EQ(limits->column_partitions, 65535);
  EXPECT_EQ(limits->output_column_block, 4294967295U);
}

TEST(ParseGemmPlanConstraint, RejectsWithTheFirstFailingCheck) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Each value trips a different check: a missing or extra field, a grid with the wrong count, an
  // uppercase X that does not split, overflow past 65535, an empty piece, a sign other than one
  // leading plus, or a leading space. The zero column block row also has four bad keywords,
  // showing that numbers are judged first.
  Case const cases[] = {
      {"3:4x8x2:4x8:64:standard:normal:complete", "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {"3:4x8x2:4x8:64:standard:normal:complete:direct:",
       "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {"", "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {"3:4x8:4x8:64:standard:normal:complete:direct", "GEMM grid must be ROWSxCOLUMNSxINNER"},
      {"3:4x8x2x1:4x8:64:standard:normal:complete:direct", "GEMM grid must be ROWSxCOLUMNSxINNER"},
      {"3:4X8X2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      {"3:4x8x2:4x8x1:64:standard:normal:complete:direct", "result grid must be ROWSxCOLUMNS"},
      {"3:4x0x2:4x8:64:standard:normal:complete:direct", "GEMM and result grid partitions must be nonzero"},
      {"3:4x8x2:0x8:64:standard:normal:complete:direct", "GEMM and result grid partitions must be nonzero"},
      {"3:4x8x2:4x8:0:Standard:NORMAL:x:y", "GEMM output column block must be nonzero"},
      {"3:4x65536x2:4x8:64:standard:normal:complete:direct", "number too large to fit in target type"},
      {"3:4xx2:4x8:64:standard:normal:complete:direct", "cannot parse integer from empty string"},
      {"3:4x8x2:4x8::standard:normal:complete:direct", "cannot parse integer from empty string"},
      {"-7:4x8x2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      {"+:4x8x2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      {"++7:4x8x2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      {" 7:4x8x2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      // The scan reports the first failure: overflow before the later non-digit.
      {"99999999999z:4x8x2:4x8:64:standard:normal:complete:direct", "number too large to fit in target type"},
      {"z99999999999:4x8x2:4x8:64:standard:normal:complete:direct", "invalid digit found in string"},
      // Numbers are read before keywords; the operation after the column block.
      {"x:4x8x2:4x8:0:standard:normal:complete:direct", "GEMM output column block must be nonzero"},
      {"x:4x8x2:4x8:64:bad:bad:bad:bad", "invalid digit found in string"},
      {"3:4x8x2:4x8:64:Standard:normal:complete:direct", "memory must be standard or interleaved"},
      {"3:4x8x2:4x8:64:standard:NORMAL:complete:direct", "orientation must be normal or swapped"},
      {"3:4x8x2:4x8:64:Standard:NORMAL:complete:direct", "orientation must be normal or swapped"},
      {"3:4x8x2:4x8:64:standard:normal:full:direct", "reduction must be complete or streamed"},
      {"3:4x8x2:4x8:64:standard:normal:complete:match_remote", "local staging must be direct or match-remote"},
  };
  // ASSERT_FALSE ends the test at the first value that parses, so no later case is checked after
  // an unexpected success.
  for (const Case& c : cases) {
    auto parsed = parse_gemm_plan_constraint(c.value);
    ASSERT_FALSE(parsed) << c.value;
    // Number errors take their text from IntegerParseError, so these cases also pin its wording.
    EXPECT_EQ(parsed.error().message(), c.message) << c.value;
  }
  // The accepted counterpart of the rejected "+" and "++7": one plus followed by digits reads as
  // 7.
  EXPECT_EQ(parse_gemm_plan_constraint("+7:4x8x2:4x8:64:standard:normal:complete:direct")->source_operation, 7U);
}

}  // namespace
}  // namespace brakkel
