// Kernel specializations of synthetic kernel runs and their collection over projected programs.
#include "txu_codegen/kernel/specialization/kernel_inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/kernel/testing/kernel_runs.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::kernel::specialization {
namespace {

using namespace kernel::testing;  // NOLINT(google-build-using-namespace)
using low::call::KernelAbiError;
using low::graph::KernelRun;
using mid::operators::GemmKernelMode;
using mid::operators::GemmWeightLoad;
using ::testing::ElementsAre;

// Short names for the two GEMM modes used in the keys below.
constexpr GemmKernelMode init = GemmKernelMode::Initialize;
constexpr GemmKernelMode accumulate = GemmKernelMode::Accumulate;

// Collapses a key or its error into one string, so each case compares a single expected text.
std::string key_text(const KernelRun& run) {
  auto const key = KernelSpecialization::from_run(run);
  return key ? zelvor::debug_string(*key) : key.error().message();
}

TEST(KernelSpecialization, GemmRowsFollowTheColumnAxisOfTheOutputOrder) {
  ElementOrder const transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
  struct Case {
    std::vector<ShardExtent> output;
    ElementOrder order;
    std::string expected;  // the rows, or the error message
  };
  std::string const missing = "GEMM output view does not have a matrix row axis";
  // Traces through run_rows. For {4, 16, 64} in row-major order the last axis is the column axis,
  // so rows = 4 × 16 = 64. In a transposed order the column axis is the second-last one, so rows =
  // 4 × 64 = 256. A lone row-major axis gives the empty product 1. A lone axis in a transposed
  // order, or no axes at all, has too few axes. A zero length gives 0 rows. 65536 × 65536
  // overflows 32 bits. Each of these last cases reports the missing-row-axis message.
  std::vector<Case> const cases = {
      {box({4, 16, 64}), ElementOrder::row_major(), "64"},
      {box({4, 16, 64}), transposed_left, "256"},
      {box({4, 16, 64}), ElementOrder::amp(AmpOrder::TransposedOutput), "256"},
      // Physical lengths count: rows 40 of 48 stored.
      {panel(40, 48, 20, 32), ElementOrder::amp(AmpOrder::Output), "48"},
      {box({64}), ElementOrder::row_major(), "1"},
      {box({64}), transposed_left, missing},
      {{}, ElementOrder::row_major(), missing},
      {box({0, 64}), ElementOrder::row_major(), missing},
      {box({65536, 65536, 4}), ElementOrder::row_major(), missing},
  };
  for (const Case& c : cases) {
    // Only the output extents and the output order change between cases; the precision, weight
    // load, blocks and mode stay fixed.
    KernelRun const run = gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, accumulate, c.output, c.order);
    auto const key = KernelSpecialization::from_run(run);
    // get_if is dereferenced only after success, where a GEMM run always yields the Gemm
    // alternative.
    std::string const actual =
        key ? std::to_string(key->get_if<KernelSpecialization::Gemm>()->rows) : key.error().message();
    EXPECT_EQ(actual, c.expected) << zelvor::debug_string(c.output);
  }
  // Every field of the key, including the mode, shows in its debug text.
  EXPECT_EQ(key_text(gemm_run(Precision::f32(), GemmWeightLoad::Interleaved, 64, 32, accumulate, box({8, 32}))),
            "Gemm { precision: F32, weight_load: Interleaved, inner_block: 64, output_columns: 32, mode: Accumulate, "
            "rows: 8 }");
}

TEST(KernelSpecialization, RearrangementsUnpacksAndAttentionStages) {
  ElementOrder const left = ElementOrder::amp(AmpOrder::Left);
  ElementOrder const right = ElementOrder::amp(AmpOrder::TransposedRight);
  ElementOrder const blocked = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  struct Case {
    KernelRun run;
    std::string expected;
  };
  std::string const mismatch = "kernel requirements do not match the tile-kernel family";
  // Traces through rearrangement. For a 40-of-64 row panel, targets other than AmpLeft zero both
  // logical lengths. A full 64-row panel, or one stored 32 rows high, keeps them. With three axes,
  // only the last two count: lengths are taken from the start offset, so 30 − 8 = 22 and 40 − 8 =
  // 32 rows, and 20 − 16 = 4 and 32 − 16 = 16 columns. The mismatch cases are a one-axis view, an
  // unpack from a non-unpack order, a transposed block-major target and families with fixed
  // symbols.
  std::vector<Case> const cases = {
      // A partial 64-row panel records no logical extents, except in the left order.
      {rearrange_run(right, panel(40, 64, 12, 16)),
       "Rearrange { target: AmpTransposedRight, logical_rows: 0, physical_rows: 64, logical_columns: 0, "
       "physical_columns: 16 }"},
      {rearrange_run(left, panel(40, 64, 12, 16)),
       "Rearrange { target: AmpLeft, logical_rows: 40, physical_rows: 64, logical_columns: 12, physical_columns: 16 }"},
      {rearrange_run(right, panel(64, 64, 12, 16)),
       "Rearrange { target: AmpTransposedRight, logical_rows: 64, physical_rows: 64, logical_columns: 12, "
       "physical_columns: 16 }"},
      {rearrange_run(blocked, panel(40, 64, 12, 16)),
       "Rearrange { target: BlockMajor { row_block: 64, column_block: 16 }, logical_rows: 0, physical_rows: 64, "
       "logical_columns: 0, physical_columns: 16 }"},
      // Not a 64-row panel: nothing is zeroed.
      {rearrange_run(right, panel(20, 32, 12, 16)),
       "Rearrange { target: AmpTransposedRight, logical_rows: 20, physical_rows: 32, logical_columns: 12, "
       "physical_columns: 16 }"},
      // Only the last two axes count.
      {rearrange_run(left, {low::testing::extent(0, 0, 3), low::testing::extent(1, 8, 30, 40),
                            low::testing::extent(2, 16, 20, 32)}),
       "Rearrange { target: AmpLeft, logical_rows: 22, physical_rows: 32, logical_columns: 4, physical_columns: 16 }"},
      {unpack_run(ElementOrder::amp(AmpOrder::TransposedLeft), panel(10, 16, 24, 32)),
       "Unpack { source: AmpTransposedLeft, logical_rows: 10, physical_rows: 16, logical_columns: 24, "
       "physical_columns: 32 }"},
      {unpack_run(ElementOrder::amp(AmpOrder::Output), box({2, 16, 16})),
       "Unpack { source: AmpOutput, logical_rows: 16, physical_rows: 16, logical_columns: 16, physical_columns: 16 }"},
      {rearrange_run(left, box({16})), mismatch},
      {unpack_run(ElementOrder::amp(AmpOrder::Left), box({16, 16})), mismatch},
      {rearrange_run(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)), box({64, 16})), mismatch},
      {softmax_run(64, 100, 128, 4),
       "AttentionSoftmax { head_dimension: 64, key_columns: 100, padded_key_columns: 128, rows: 4 }"},
      {merge_run(64, 80, 128, 8),
       "AttentionMerge { value_dimension: 64, padded_value_dimension: 80, key_block_columns: 128, rows: 8 }"},
      {flash_attention_run(2, 8, 16, 64, 0x3E000000),
       "FlashAttention { shape: AttentionKernelShape { matrices: 2, query_rows: 8, key_rows: 16, query_dimension: 64, "
       "value_dimension: 64, scale_bits: 1040187392 } }"},
      {gelu_run(), mismatch},
      {fill_run(), mismatch},
  };
  // The spec is printed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(key_text(c.run), c.expected) << zelvor::debug_string(c.run.spec());
}

// Variants compare by their position in the variant first, so a Gemm key sorts before a softmax
// key whatever its fields hold.
TEST(KernelSpecialization, OrderIsByVariantThenFields) {
  KernelSpecialization const gemm =
      KernelSpecialization::Gemm{Precision::f32(), GemmWeightLoad::Standard, 8, 8, init, 1};
  KernelSpecialization const softmax = KernelSpecialization::AttentionSoftmax{1, 1, 1, 1};
  KernelSpecialization const unpack = KernelSpecialization::Unpack{UnpackSource::AmpOutput, 1, 1, 1, 1};
  EXPECT_LT(gemm, softmax);
  EXPECT_LT(softmax, unpack);
  // Precision before rows, mode before rows; F16 before F32.
  EXPECT_LT((KernelSpecialization::Gemm{Precision::f16(), GemmWeightLoad::Interleaved, 64, 64, accumulate, 64}),
            (KernelSpecialization::Gemm{Precision::f32(), GemmWeightLoad::Standard, 8, 8, init, 1}));
  // The keys are equal up to the mode, where Initialize sorts before Accumulate; this decides the
  // order before rows 64 and 1 are compared.
  EXPECT_LT((KernelSpecialization::Gemm{Precision::f16(), GemmWeightLoad::Standard, 8, 8, init, 64}),
            (KernelSpecialization::Gemm{Precision::f16(), GemmWeightLoad::Standard, 8, 8, accumulate, 1}));
  // Targets compare by kind first, then by row block: 16 against 64 decides before the column
  // blocks are compared.
  EXPECT_LT(RearrangeTarget::amp_transposed_right(), RearrangeTarget::block_major(1, 1));
  EXPECT_LT(RearrangeTarget::block_major(16, 64), RearrangeTarget::block_major(64, 16));
}

// A one-tile program whose work list runs `runs` in order.
low::LowProgram single_tile(std::vector<KernelRun> runs) {
  // The count is read before the vector is moved into the program.
  std::size_t const count = runs.size();
  low::LowProgram program = program_of(1, std::move(runs));
  // Work item i refers to run i, so the runs execute in the order given.
  for (std::uint32_t i = 0; i < count; ++i) program.tiles[0].work.push_back(low::TileWork::kernel(i));
  return program;
}

// The four GEMM runs fall into two groups: f16 with 64 and 32, and f32 with 64 and 32. The map
// orders the f16 group first, holding rows {8, 16}, and the f32 group last, holding {8}. The two
// identical rearrangements count once, and the fill run adds nothing.
TEST(KernelInventory, CollectsGroupsFlagsAndKeys) {
  low::LowProgram const program = single_tile({
      gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, box({16, 32})),
      gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, accumulate, box({16, 32})),
      gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, accumulate, box({8, 32})),
      gemm_run(Precision::f32(), GemmWeightLoad::Standard, 64, 32, init, box({8, 32})),
      gelu_run(),
      fill_run(),
      reduction_run(),
      rearrange_run(ElementOrder::amp(AmpOrder::Left), panel(40, 64, 12, 16)),
      rearrange_run(ElementOrder::amp(AmpOrder::Left), panel(40, 64, 12, 16)),
      unpack_run(ElementOrder::amp(AmpOrder::Output), panel(16, 16, 16, 16)),
      flash_attention_run(2, 8, 16, 64, 0x3E000000),
      softmax_run(64, 100, 128, 4),
      merge_run(64, 64, 128, 4),
  });
  KernelInventory inventory;
  // The tile itself is passed as the work list.
  ASSERT_TRUE(inventory.collect(program, program.tiles[0]));
  // Two modes of one row count add one entry.
  ASSERT_EQ(inventory.gemm_rows.size(), 2u);
  // The row set is ordered, so 8 comes before 16 although the 16-row runs come first.
  EXPECT_THAT(inventory.gemm_rows.begin()->second, ElementsAre(8, 16));
  EXPECT_EQ(inventory.gemm_rows.begin()->first, (GemmGroup{Precision::f16(), GemmWeightLoad::Standard, 64, 32}));
  EXPECT_THAT(inventory.gemm_rows.rbegin()->second, ElementsAre(8));
  EXPECT_TRUE(inventory.uses_gelu);
  EXPECT_TRUE(inventory.uses_reduction_sum);
  EXPECT_EQ(inventory.rearrangements.size(), 1u);
  EXPECT_EQ(inventory.unpacks.size(), 1u);
  EXPECT_EQ(inventory.flash_attention_shapes.size(), 1u);
  EXPECT_EQ(inventory.attention_kernels.size(), 2u);
}

TEST(KernelInventory, FillsOnlyGiveAnEmptyInventory) {
  // Both counts, 96 and 48, are divisible by 8, so validation passes. Fill has a fixed symbol and
  // no flag, so nothing is recorded.
  low::LowProgram const program = single_tile({fill_run(96), fill_run(48)});
  KernelInventory inventory;
  ASSERT_TRUE(inventory.collect(program, program.tiles[0]));
  EXPECT_EQ(inventory, KernelInventory{});
}

TEST(KernelInventory, ErrorsStopTheCollectionAndKeepWhatCameBefore) {
  // This unpack would be a requirement mismatch in from_run. In collect, ABI validation reports it
  // as Unavailable first.
  KernelRun const amp_left_to_row_major = unpack_run(ElementOrder::amp(AmpOrder::Left), box({16, 16}));
  low::LowProgram const program = single_tile({gelu_run(), amp_left_to_row_major, reduction_run()});
  KernelInventory inventory;
  auto const collected = inventory.collect(program, program.tiles[0]);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), KernelAbiError::Unavailable{amp_left_to_row_major.spec()});
  // The GeLU flag set before the failing run stays set. The reduction run comes after the failure
  // and is never reached.
  EXPECT_TRUE(inventory.uses_gelu);
  EXPECT_FALSE(inventory.uses_reduction_sum);

  struct Case {
    KernelRun run;
    std::string message;
  };
  // Each case gets its own program and inventory, so one error cannot hide another. The cases are
  // an Add run and an f8 GEMM without a device implementation, a GEMM whose row axis has length 0,
  // and a fill count of 100, which is not divisible by 8.
  std::vector<Case> const cases = {
      {add_run(), "kernel Add has no device implementation"},
      {gemm_run(Precision::f8f143(0), GemmWeightLoad::Standard, 64, 32, init, box({8, 32})),
       "has no device implementation"},
      {gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, box({0, 32})),
       "GEMM output view does not have a matrix row axis"},
      {fill_run(100), "kernel zelvor_fill_zero_u64 requires an element count divisible by 8, got 100"},
  };
  for (const Case& c : cases) {
    low::LowProgram const failing = single_tile({c.run});
    KernelInventory fresh;
    auto const result = fresh.collect(failing, failing.tiles[0]);
    ASSERT_FALSE(result) << c.message;
    // Only a substring is matched, since the messages can carry more text around it.
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.message));
  }
}

// The exchange item is skipped. Both GEMM runs share one group, so the collected rows 16 and 24
// come from the top level and from repeat 0.
TEST(KernelInventory, RunsInsideNestedRepeatsAreCollected) {
  low::LowProgram program =
      program_of(1, {gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, box({16, 32})),
                     gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, box({24, 32})), gelu_run()});
  // Repeat 0 holds run 1 and repeat 1, which holds the GeLU run; the top level runs run 0.
  program.repeat_runs.resize(2);
  program.repeat_runs[1].body.work = {low::TileWork::kernel(2)};
  program.repeat_runs[0].body.work = {low::TileWork::kernel(1), low::TileWork::repeat(1)};
  program.tiles[0].work = {low::TileWork::kernel(0), low::TileWork::exchange({0}), low::TileWork::repeat(0)};
  KernelInventory inventory;
  ASSERT_TRUE(inventory.collect(program, program.tiles[0]));
  EXPECT_THAT(inventory.gemm_rows.begin()->second, ElementsAre(16, 24));
  EXPECT_TRUE(inventory.uses_gelu);
}

}  // namespace
}  // namespace txu_codegen::kernel::specialization
