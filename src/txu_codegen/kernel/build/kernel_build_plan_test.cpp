// The kernel build plan: compilations in plan order with their exact names, defines and symbols,
// the symbol map, kernel-run resolution and plans of whole programs.
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"

#include <bit>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/kernel/testing/kernel_runs.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::kernel::build {
namespace {

using namespace kernel::testing;  // NOLINT(google-build-using-namespace)
using low::call::AttentionKernelShape;
using low::call::KernelAbiError;
using mid::operators::GemmKernelMode;
using mid::operators::GemmWeightLoad;
using specialization::GemmGroup;
using specialization::KernelInventory;
using specialization::KernelSpecialization;
using specialization::RearrangeTarget;
using specialization::UnpackSource;
using ::testing::ElementsAre;

// Short aliases for the two GEMM modes; `init` pairs with the "init" symbols and `accumulate` with
// the "accumulate" symbols in every expected text below.
constexpr GemmKernelMode init = GemmKernelMode::Initialize;
constexpr GemmKernelMode accumulate = GemmKernelMode::Accumulate;

// One compilation as "source | name | arguments | symbols".
std::string text(const KernelCompilation& c) {
  // Joins source, name, arguments and symbols with " | ", with a space before each argument and
  // symbol, so a compilation without arguments shows "| |" (as "gelu_f16.S | gelu_f16 | |
  // zelvor_gelu_tanh_approx_f16") and one without symbols ends in a bare "|" (as worker_support).
  std::string out = c.source + " | " + c.name + " |";
  for (const std::string& a : c.arguments) out += " " + a;
  out += " |";
  for (const std::string& s : c.symbols) out += " " + s;
  return out;
}

// Keeps plan order, so ElementsAreArray below checks the order of compilations as well as their
// contents.
std::vector<std::string> texts(const KernelBuildPlan& plan) {
  std::vector<std::string> out;
  for (const KernelCompilation& c : plan.compilations) out.push_back(text(c));
  return out;
}

// Records a non-fatal failure carrying the error message and returns an empty plan, so one failing
// case does not stop the others; the comparison that follows then fails as well.
KernelBuildPlan plan_of(const KernelInventory& inventory) {
  auto plan = KernelBuildPlan::from_inventory(inventory);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  return plan ? *plan : KernelBuildPlan{};
}

// The 64 shows up as the "k64" part of names and GEMM_INNER_BLOCK_DIMENSION, `columns` as
// "c<columns>" and GEMM_OUTPUT_COLUMNS.
GemmGroup f16_group(std::uint32_t columns, GemmWeightLoad load = GemmWeightLoad::Standard) {
  return GemmGroup{Precision::f16(), load, 64, columns};
}

// Each case maps one inventory to the exact text of every compilation in plan order, so names,
// define order and symbol order are all pinned.
TEST(KernelBuildPlan, Compilations) {
  struct Case {
    const char* name;
    KernelInventory inventory;
    std::vector<std::string> expected;
  };
  // One row count forms a chunk whose small and large rows are both 48; the chunk gets
  // -DGEMM_SINGLE_ROWS=1 and keeps only the two small-rows symbols.
  KernelInventory gemm_48;
  gemm_48.gemm_rows[f16_group(64)] = {48};
  // Ascending row counts pair up as chunks: 8 and 16 make r8_r16, and the leftover 24 makes the
  // single-row chunk r24_r24.
  KernelInventory gemm_8_16_24;
  gemm_8_16_24.gemm_rows[f16_group(32)] = {8, 16, 24};
  // Same chunks as the plain group, but "interleaved" enters both names and symbols, and
  // -DGEMM_INTERLEAVED_WEIGHTS=1 comes after any GEMM_SINGLE_ROWS define.
  KernelInventory interleaved;
  interleaved.gemm_rows[f16_group(32, GemmWeightLoad::Interleaved)] = {8, 16, 24};
  // Two groups in one map: the F8F143 one yields no compilation, so the expected list holds only
  // the f32 chunk, which uses the gemm_f32_64_amp.S source.
  KernelInventory f32_and_f8;
  f32_and_f8.gemm_rows[GemmGroup{Precision::f8f143(-2), GemmWeightLoad::Standard, 64, 64}] = {8};
  f32_and_f8.gemm_rows[GemmGroup{Precision::f32(), GemmWeightLoad::Standard, 64, 64}] = {8};
  // GeLU needs only a flag; its compilation has no arguments and one fixed symbol.
  KernelInventory gelu_only;
  gelu_only.uses_gelu = true;
  // The shapes go in largest first, yet the m1 shape is compiled first, so compile order follows
  // the set's order, not insertion. The scale bits end every name in hex and reach ATTENTION_SCALE
  // as decimals: 0x3E000000 gives 0.125 and 0x3F800000 gives 1.
  KernelInventory flash;
  flash.flash_attention_shapes.insert(AttentionKernelShape{8, 128, 256, 64, 64, 0x3E000000});
  flash.flash_attention_shapes.insert(AttentionKernelShape{1, 16, 16, 16, 32, 0x3F800000});
  // Softmax keys {64, 100, 128, 4} and {64, 100, 128, 8} differ only in their fourth value and
  // share the d64_p128 compilation; {16, 20, 32, 8} gives d16_p32 with scale bits 0x3e800000, the
  // value of inverse_sqrt_bits(16). Key {64, 128, 128, 4} shows up as the q4_k128_d64 tasklet and
  // its wrapper, and both merge keys share v64_p64_k128.
  KernelInventory padded_softmax;
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 4});
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 8});
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{16, 20, 32, 8});
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionMerge{64, 64, 128, 4});
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionMerge{64, 64, 128, 12});
  padded_softmax.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 128, 128, 4});
  // The full 64 by 64 panel with 16 by 16 columns gets the transposed-right assembly source, which
  // has no worker wrapper; the partial panel with zero logical extents gets a tasklet plus a
  // worker_call.S wrapper.
  KernelInventory right_panels;
  right_panels.rearrangements.insert({RearrangeTarget::amp_transposed_right(), 64, 64, 16, 16});
  right_panels.rearrangements.insert({RearrangeTarget::amp_transposed_right(), 0, 64, 0, 16});
  // The left order with 12 logical columns takes the assembly source, which carries the logical
  // and physical extents as defines; 13 columns falls back to the tasklet and its wrapper.
  KernelInventory left;
  left.rearrangements.insert({RearrangeTarget::amp_left(), 40, 64, 12, 16});
  left.rearrangements.insert({RearrangeTarget::amp_left(), 40, 64, 13, 16});
  // Inserted as 64x16 then 16x16, yet compiled 16x16 first; the set's key order decides, as the
  // case comment below says.
  KernelInventory block_major;
  block_major.rearrangements.insert({RearrangeTarget::block_major(64, 16), 0, 64, 0, 32});
  block_major.rearrangements.insert({RearrangeTarget::block_major(16, 16), 16, 16, 16, 16});
  // Source AmpTransposedLeft appears as "o1" in names and -DUNPACK_SOURCE_ORDER=1; like the
  // rearrangement tasklets, its wrapper passes seven registers with a 32-byte frame.
  KernelInventory unpack;
  unpack.unpacks.insert({UnpackSource::AmpTransposedLeft, 10, 16, 24, 32});

  // The empty inventory expects no compilations at all, so worker_support is added only when
  // something needs it. In every case with a worker wrapper, exactly one worker_support is
  // present, and its position follows the order from_inventory documents: after unpacks and
  // rearrangements, before flash attention and softmax.
  std::vector<Case> const cases = {
      {"empty", {}, {}},
      {"single row count 48",
       gemm_48,
       {"gemm_f16_amp.S | gemm_f16_k64_c64_r48_r48 | -DGEMM_SMALL_ROWS=48 -DGEMM_LARGE_ROWS=48 "
        "-DGEMM_OUTPUT_COLUMNS=64 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f16_init_small_rows_k64_c64_r48_r48 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f16_init_large_rows_k64_c64_r48_r48 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f16_accumulate_small_rows_k64_c64_r48_r48 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f16_accumulate_large_rows_k64_c64_r48_r48 -DGEMM_SINGLE_ROWS=1 | "
        "zelvor_gemm_f16_init_small_rows_k64_c64_r48_r48 zelvor_gemm_f16_accumulate_small_rows_k64_c64_r48_r48"}},
      {"row counts 8 16 24",
       gemm_8_16_24,
       {"gemm_f16_amp.S | gemm_f16_k64_c32_r8_r16 | -DGEMM_SMALL_ROWS=8 -DGEMM_LARGE_ROWS=16 "
        "-DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f16_init_small_rows_k64_c32_r8_r16 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f16_init_large_rows_k64_c32_r8_r16 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f16_accumulate_small_rows_k64_c32_r8_r16 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f16_accumulate_large_rows_k64_c32_r8_r16 | "
        "zelvor_gemm_f16_init_small_rows_k64_c32_r8_r16 zelvor_gemm_f16_init_large_rows_k64_c32_r8_r16 "
        "zelvor_gemm_f16_accumulate_small_rows_k64_c32_r8_r16 zelvor_gemm_f16_accumulate_large_rows_k64_c32_r8_r16",
        "gemm_f16_amp.S | gemm_f16_k64_c32_r24_r24 | -DGEMM_SMALL_ROWS=24 -DGEMM_LARGE_ROWS=24 "
        "-DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f16_init_small_rows_k64_c32_r24_r24 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f16_init_large_rows_k64_c32_r24_r24 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f16_accumulate_small_rows_k64_c32_r24_r24 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f16_accumulate_large_rows_k64_c32_r24_r24 -DGEMM_SINGLE_ROWS=1 | "
        "zelvor_gemm_f16_init_small_rows_k64_c32_r24_r24 zelvor_gemm_f16_accumulate_small_rows_k64_c32_r24_r24"}},
      {"interleaved 8 16 24",
       interleaved,
       {"gemm_f16_amp.S | gemm_f16_interleaved_k64_c32_r8_r16 | -DGEMM_SMALL_ROWS=8 -DGEMM_LARGE_ROWS=16 "
        "-DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f16_init_small_rows_interleaved_k64_c32_r8_r16 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f16_init_large_rows_interleaved_k64_c32_r8_r16 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f16_accumulate_small_rows_interleaved_k64_c32_r8_r16 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f16_accumulate_large_rows_interleaved_k64_c32_r8_r16 "
        "-DGEMM_INTERLEAVED_WEIGHTS=1 | "
        "zelvor_gemm_f16_init_small_rows_interleaved_k64_c32_r8_r16 "
        "zelvor_gemm_f16_init_large_rows_interleaved_k64_c32_r8_r16 "
        "zelvor_gemm_f16_accumulate_small_rows_interleaved_k64_c32_r8_r16 "
        "zelvor_gemm_f16_accumulate_large_rows_interleaved_k64_c32_r8_r16",
        "gemm_f16_amp.S | gemm_f16_interleaved_k64_c32_r24_r24 | -DGEMM_SMALL_ROWS=24 -DGEMM_LARGE_ROWS=24 "
        "-DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f16_init_small_rows_interleaved_k64_c32_r24_r24 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f16_init_large_rows_interleaved_k64_c32_r24_r24 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f16_accumulate_small_rows_interleaved_k64_c32_r24_r24 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f16_accumulate_large_rows_interleaved_k64_c32_r24_r24 "
        "-DGEMM_SINGLE_ROWS=1 -DGEMM_INTERLEAVED_WEIGHTS=1 | "
        "zelvor_gemm_f16_init_small_rows_interleaved_k64_c32_r24_r24 "
        "zelvor_gemm_f16_accumulate_small_rows_interleaved_k64_c32_r24_r24"}},
      {"f32 and skipped f8",
       f32_and_f8,
       {"gemm_f32_64_amp.S | gemm_f32_k64_c64_r8_r8 | -DGEMM_SMALL_ROWS=8 -DGEMM_LARGE_ROWS=8 "
        "-DGEMM_OUTPUT_COLUMNS=64 -DGEMM_INNER_BLOCK_DIMENSION=64 "
        "-DGEMM_INIT_SMALL_SYMBOL=zelvor_gemm_f32_init_small_rows_k64_c64_r8_r8 "
        "-DGEMM_INIT_LARGE_SYMBOL=zelvor_gemm_f32_init_large_rows_k64_c64_r8_r8 "
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=zelvor_gemm_f32_accumulate_small_rows_k64_c64_r8_r8 "
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=zelvor_gemm_f32_accumulate_large_rows_k64_c64_r8_r8 -DGEMM_SINGLE_ROWS=1 | "
        "zelvor_gemm_f32_init_small_rows_k64_c64_r8_r8 zelvor_gemm_f32_accumulate_small_rows_k64_c64_r8_r8"}},
      {"gelu only", gelu_only, {"gelu_f16.S | gelu_f16 | | zelvor_gelu_tanh_approx_f16"}},
      {"flash attention",
       flash,
       {"worker_support.S | worker_support | |",
        "flash_attention_online_f16.cpp | flash_attention_tasklet_m1_q16_k16_d16_v32_3f800000 | "
        "-DATTENTION_MATRICES=1 -DATTENTION_QUERY_ROWS=16 -DATTENTION_KEY_ROWS=16 -DATTENTION_QUERY_DIMENSION=16 "
        "-DATTENTION_VALUE_DIMENSION=32 -DATTENTION_SCALE=1 "
        "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_m1_q16_k16_d16_v32_3f800000 |",
        "worker_call.S | flash_attention_wrapper_m1_q16_k16_d16_v32_3f800000 | "
        "-DWORKER_CALL_SYMBOL=zelvor_flash_attention_online_f16_m1_q16_k16_d16_v32_3f800000 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_FlashAttentionOnlineF16_m1_q16_k16_d16_v32_3f800000 "
        "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2 -DWORKER_FRAME_BYTES=16 | "
        "zelvor_flash_attention_online_f16_m1_q16_k16_d16_v32_3f800000",
        "flash_attention_online_f16.cpp | flash_attention_tasklet_m8_q128_k256_d64_v64_3e000000 | "
        "-DATTENTION_MATRICES=8 -DATTENTION_QUERY_ROWS=128 -DATTENTION_KEY_ROWS=256 -DATTENTION_QUERY_DIMENSION=64 "
        "-DATTENTION_VALUE_DIMENSION=64 -DATTENTION_SCALE=0.125 "
        "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_m8_q128_k256_d64_v64_3e000000 |",
        "worker_call.S | flash_attention_wrapper_m8_q128_k256_d64_v64_3e000000 | "
        "-DWORKER_CALL_SYMBOL=zelvor_flash_attention_online_f16_m8_q128_k256_d64_v64_3e000000 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_FlashAttentionOnlineF16_m8_q128_k256_d64_v64_3e000000 "
        "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2 -DWORKER_FRAME_BYTES=16 | "
        "zelvor_flash_attention_online_f16_m8_q128_k256_d64_v64_3e000000"}},
      // Softmax keys first (ascending), then merge keys; keys differing only in rows share one
      // compilation.
      {"attention stages",
       padded_softmax,
       {"worker_support.S | worker_support | |",
        "attention_stages_f16.S | attention_softmax_d16_p32 | -DATTENTION_HEAD_DIMENSION=16 "
        "-DATTENTION_KEY_BLOCK_COLUMNS=32 -DATTENTION_SCALE_BITS=0x3e800000 "
        "-DATTENTION_SOFTMAX_SYMBOL=zelvor_attention_softmax_d16_p32_f16 | zelvor_attention_softmax_d16_p32_f16",
        "attention_stages_f16.S | attention_softmax_d64_p128 | -DATTENTION_HEAD_DIMENSION=64 "
        "-DATTENTION_KEY_BLOCK_COLUMNS=128 -DATTENTION_SCALE_BITS=0x3e000000 "
        "-DATTENTION_SOFTMAX_SYMBOL=zelvor_attention_softmax_d64_p128_f16 | zelvor_attention_softmax_d64_p128_f16",
        "attention_softmax_f16.cpp | attention_softmax_q4_k128_d64_tasklet | -Os -DATTENTION_HEAD_DIMENSION=64 "
        "-DATTENTION_KEY_BLOCK_COLUMNS=128 -DATTENTION_QUERY_ROWS=4 -DATTENTION_KEY_ROWS=128 "
        "-DATTENTION_VERTEX_NAME=AttentionSoftmax_q4_k128_d64 |",
        "worker_call.S | attention_softmax_q4_k128_d64_wrapper | "
        "-DWORKER_CALL_SYMBOL=zelvor_attention_softmax_q4_k128_d64_f16 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_AttentionSoftmax_q4_k128_d64 -DWORKER_ARGUMENTS=$m3,$m4,$m2 "
        "-DWORKER_FRAME_BYTES=16 | zelvor_attention_softmax_q4_k128_d64_f16",
        "attention_stages_f16.S | attention_merge_v64_p64_k128 | -DATTENTION_VALUE_DIMENSION=64 "
        "-DATTENTION_PADDED_VALUE_DIMENSION=64 -DATTENTION_KEY_BLOCK_COLUMNS=128 "
        "-DATTENTION_MERGE_SYMBOL=zelvor_attention_merge_v64_p64_k128_f16 | zelvor_attention_merge_v64_p64_k128_f16"}},
      // The full panel has its own source; the partial one the general tasklet with zero logical
      // extents (its key sorts first).
      {"transposed right panels",
       right_panels,
       {"rearrange_f16.cpp | rearrange_f16_tasklet_o1_r0_p64_c0_p16 | -O2 -DREARRANGE_TARGET_ORDER=1 "
        "-DREARRANGE_LOGICAL_ROWS=0 -DREARRANGE_PHYSICAL_ROWS=64 -DREARRANGE_LOGICAL_COLUMNS=0 "
        "-DREARRANGE_PHYSICAL_COLUMNS=16 -DREARRANGE_INNER_DIMENSION=16 -DREARRANGE_ROW_BLOCK=64 "
        "-DREARRANGE_COLUMN_BLOCK=16 -DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o1_r0_p64_c0_p16 |",
        "worker_call.S | rearrange_f16_wrapper_o1_r0_p64_c0_p16 | "
        "-DWORKER_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_RearrangeRowMajorToAmpF16_o1_r0_p64_c0_p16 "
        "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8 -DWORKER_FRAME_BYTES=32 | "
        "zelvor_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16",
        "rearrange_transposed_right_f16.S | rearrange_transposed_right_f16_o1_r64_p64_c16_p16 | "
        "-DREARRANGE_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16 | "
        "zelvor_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16",
        "worker_support.S | worker_support | |"}},
      // Odd logical columns in the left order need the general tasklet.
      {"left order",
       left,
       {"rearrange_amp_left_f16.S | rearrange_amp_left_f16_o0_r40_p64_c12_p16 | "
        "-DREARRANGE_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c12_p16 "
        "-DREARRANGE_LOGICAL_ROWS=40 -DREARRANGE_PHYSICAL_ROWS=64 -DREARRANGE_LOGICAL_COLUMNS=12 "
        "-DREARRANGE_PHYSICAL_COLUMNS=16 | zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c12_p16",
        "rearrange_f16.cpp | rearrange_f16_tasklet_o0_r40_p64_c13_p16 | -O2 -DREARRANGE_TARGET_ORDER=0 "
        "-DREARRANGE_LOGICAL_ROWS=40 -DREARRANGE_PHYSICAL_ROWS=64 -DREARRANGE_LOGICAL_COLUMNS=13 "
        "-DREARRANGE_PHYSICAL_COLUMNS=16 -DREARRANGE_INNER_DIMENSION=16 -DREARRANGE_ROW_BLOCK=64 "
        "-DREARRANGE_COLUMN_BLOCK=16 -DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o0_r40_p64_c13_p16 |",
        "worker_call.S | rearrange_f16_wrapper_o0_r40_p64_c13_p16 | "
        "-DWORKER_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c13_p16 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_RearrangeRowMajorToAmpF16_o0_r40_p64_c13_p16 "
        "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8 -DWORKER_FRAME_BYTES=32 | "
        "zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c13_p16",
        "worker_support.S | worker_support | |"}},
      // A full-width 64 by 16 block-major panel with zeroed logical extents takes the assembly
      // source; another blocking the general tasklet with its own blocks.
      {"block major",
       block_major,
       {"rearrange_f16.cpp | rearrange_f16_tasklet_o2_r16_p16_c16_p16_b16x16 | -O2 -DREARRANGE_TARGET_ORDER=2 "
        "-DREARRANGE_LOGICAL_ROWS=16 -DREARRANGE_PHYSICAL_ROWS=16 -DREARRANGE_LOGICAL_COLUMNS=16 "
        "-DREARRANGE_PHYSICAL_COLUMNS=16 -DREARRANGE_INNER_DIMENSION=16 -DREARRANGE_ROW_BLOCK=16 "
        "-DREARRANGE_COLUMN_BLOCK=16 -DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o2_r16_p16_c16_p16_b16x16 |",
        "worker_call.S | rearrange_f16_wrapper_o2_r16_p16_c16_p16_b16x16 | "
        "-DWORKER_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o2_r16_p16_c16_p16_b16x16 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_RearrangeRowMajorToAmpF16_o2_r16_p16_c16_p16_b16x16 "
        "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8 -DWORKER_FRAME_BYTES=32 | "
        "zelvor_rearrange_row_major_to_amp_f16_o2_r16_p16_c16_p16_b16x16",
        "rearrange_block_major_f16.S | rearrange_block_major_f16_o2_r0_p64_c0_p32_b64x16 | "
        "-DREARRANGE_CALL_SYMBOL=zelvor_rearrange_row_major_to_amp_f16_o2_r0_p64_c0_p32_b64x16 "
        "-DREARRANGE_PHYSICAL_COLUMNS=32 | zelvor_rearrange_row_major_to_amp_f16_o2_r0_p64_c0_p32_b64x16",
        "worker_support.S | worker_support | |"}},
      {"unpack",
       unpack,
       {"unpack_amp_f16.cpp | unpack_amp_f16_tasklet_o1_r10_p16_c24_p32 | -O2 -DUNPACK_SOURCE_ORDER=1 "
        "-DUNPACK_LOGICAL_ROWS=10 -DUNPACK_PHYSICAL_ROWS=16 -DUNPACK_LOGICAL_COLUMNS=24 -DUNPACK_PHYSICAL_COLUMNS=32 "
        "-DUNPACK_VERTEX_NAME=UnpackAmpToRowMajorF16_o1_r10_p16_c24_p32 |",
        "worker_call.S | unpack_amp_f16_wrapper_o1_r10_p16_c24_p32 | "
        "-DWORKER_CALL_SYMBOL=zelvor_unpack_amp_to_row_major_f16_o1_r10_p16_c24_p32 "
        "-DWORKER_TASKLET_SYMBOL=__runTasklet_UnpackAmpToRowMajorF16_o1_r10_p16_c24_p32 "
        "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8 -DWORKER_FRAME_BYTES=32 | "
        "zelvor_unpack_amp_to_row_major_f16_o1_r10_p16_c24_p32",
        "worker_support.S | worker_support | |"}},
  };
  // Streams the case name so that a failing case can be identified.
  for (const Case& c : cases)
    EXPECT_THAT(texts(plan_of(c.inventory)), ::testing::ElementsAreArray(c.expected)) << c.name;
}

// Row 8 maps to the small symbols of chunk r8_r16, row 16 to the large ones, and row 24 to the
// small ones of r24_r24, in both modes. The F8F143 group adds no entries, and the two softmax keys
// share one symbol, giving eight entries.
TEST(KernelBuildPlan, SymbolMap) {
  KernelInventory inventory;
  inventory.gemm_rows[f16_group(32)] = {8, 16, 24};
  inventory.gemm_rows[GemmGroup{Precision::f8f143(0), GemmWeightLoad::Standard, 64, 32}] = {8};
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 4});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 8});
  KernelBuildPlan const plan = plan_of(inventory);
  // Builds the map key of the f16 standard group for one mode and one row count, matching
  // f16_group(32).
  auto const gemm = [](GemmKernelMode mode, std::uint32_t rows) -> KernelSpecialization {
    return KernelSpecialization::Gemm{Precision::f16(), GemmWeightLoad::Standard, 64, 32, mode, rows};
  };
  std::map<KernelSpecialization, std::string> const expected = {
      {gemm(init, 8), "zelvor_gemm_f16_init_small_rows_k64_c32_r8_r16"},
      {gemm(accumulate, 8), "zelvor_gemm_f16_accumulate_small_rows_k64_c32_r8_r16"},
      {gemm(init, 16), "zelvor_gemm_f16_init_large_rows_k64_c32_r8_r16"},
      {gemm(accumulate, 16), "zelvor_gemm_f16_accumulate_large_rows_k64_c32_r8_r16"},
      {gemm(init, 24), "zelvor_gemm_f16_init_small_rows_k64_c32_r24_r24"},
      {gemm(accumulate, 24), "zelvor_gemm_f16_accumulate_small_rows_k64_c32_r24_r24"},
      {KernelSpecialization::AttentionSoftmax{64, 100, 128, 4}, "zelvor_attention_softmax_d64_p128_f16"},
      {KernelSpecialization::AttentionSoftmax{64, 100, 128, 8}, "zelvor_attention_softmax_d64_p128_f16"},
  };
  EXPECT_EQ(plan.specialized_symbols, expected);
}

// Retained symbols list the GEMM chunk's four symbols in define order (init small, init large,
// accumulate small, accumulate large), then the unpack wrapper's symbol. The unpack tasklet and
// worker_support add nothing, since their symbol lists are empty.
TEST(KernelBuildPlan, RetainedSymbolsAndWrapperArguments) {
  KernelInventory inventory;
  inventory.gemm_rows[f16_group(32)] = {8, 16};
  inventory.unpacks.insert({UnpackSource::AmpOutput, 16, 16, 16, 16});
  EXPECT_THAT(
      plan_of(inventory).retained_symbols(),
      ElementsAre("zelvor_gemm_f16_init_small_rows_k64_c32_r8_r16", "zelvor_gemm_f16_init_large_rows_k64_c32_r8_r16",
                  "zelvor_gemm_f16_accumulate_small_rows_k64_c32_r8_r16",
                  "zelvor_gemm_f16_accumulate_large_rows_k64_c32_r8_r16",
                  "zelvor_unpack_amp_to_row_major_f16_o0_r16_p16_c16_p16"));

  // Each case gives the registers passed to add_worker_wrapper and the two defines expected from
  // them.
  struct Case {
    std::vector<std::uint32_t> registers;
    std::string arguments;
    std::string frame;
  };
  // Registers are written as "$m<n>" in the given order, not sorted. The frame sizes match four
  // bytes per register rounded up to a multiple of 16: none gives 0, one to four give 16, and five
  // (20 bytes) to eight (32 bytes) give 32.
  std::vector<Case> const cases = {
      {{}, "-DWORKER_ARGUMENTS=", "-DWORKER_FRAME_BYTES=0"},
      {{2}, "-DWORKER_ARGUMENTS=$m2", "-DWORKER_FRAME_BYTES=16"},
      {{3, 4, 2}, "-DWORKER_ARGUMENTS=$m3,$m4,$m2", "-DWORKER_FRAME_BYTES=16"},
      {{3, 4, 5, 2}, "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2", "-DWORKER_FRAME_BYTES=16"},
      {{3, 2, 4, 5, 6}, "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6", "-DWORKER_FRAME_BYTES=32"},
      {{3, 2, 4, 5, 6, 7, 8, 9}, "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9", "-DWORKER_FRAME_BYTES=32"},
  };
  // A fresh plan per case, so the wrapper is the only compilation and index 0 is safe after the
  // size check.
  for (const Case& c : cases) {
    KernelBuildPlan plan;
    // `name` becomes the compilation name; `worker_symbol` becomes both WORKER_CALL_SYMBOL and the
    // one retained symbol; vertex "V" becomes the tasklet symbol __runTasklet_V.
    plan.add_worker_wrapper("w", "zelvor_w", "V", c.registers);
    ASSERT_EQ(plan.compilations.size(), 1u);
    EXPECT_EQ(text(plan.compilations[0]),
              "worker_call.S | w | -DWORKER_CALL_SYMBOL=zelvor_w "
              "-DWORKER_TASKLET_SYMBOL=__runTasklet_V " +
                  c.arguments + " " + c.frame + " | zelvor_w");
  }
}

// An Unpack key placed among attention kernels is not a softmax or merge stage, so from_inventory
// refuses the whole inventory with RequirementMismatch.
TEST(KernelBuildPlan, AttentionKernelsOtherThanStagesAreRefused) {
  KernelInventory inventory;
  inventory.attention_kernels.insert(KernelSpecialization::Unpack{UnpackSource::AmpOutput, 1, 1, 1, 1});
  auto const plan = KernelBuildPlan::from_inventory(inventory);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), KernelAbiError::RequirementMismatch{});
}

TEST(KernelBuildPlan, ScaleTexts) {
  struct Case {
    float scale;
    std::string decimal;
    std::string hex;
  };
  // 0.1F is not exactly 0.1 but still prints "0.1", because the shortest text that reads back to
  // the same float is used; 1/3 needs eight digits, "0.33333334". Zero gives "0", and its hex
  // stays zero-padded to eight digits.
  std::vector<Case> const cases = {
      {0.125F, "0.125", "3e000000"}, {1.0F, "1", "3f800000"}, {0.1F, "0.1", "3dcccccd"},
      {16.0F, "16", "41800000"},     {0.0F, "0", "00000000"}, {1.0F / 3.0F, "0.33333334", "3eaaaaab"},
  };
  for (const Case& c : cases) {
    std::uint32_t const bits = std::bit_cast<std::uint32_t>(c.scale);
    EXPECT_EQ(scale_decimal(bits), c.decimal);
    EXPECT_EQ(scale_hex(bits), c.hex);
  }
  // sqrt(64) is 8, so the result is 0.125, whose bits 0x3E000000 match the flash scale above; 16
  // gives 0.25, the 0x3e800000 of the d16 softmax. 72 has no exact root, so it is checked against
  // the same single-precision steps done inline.
  EXPECT_EQ(inverse_sqrt_bits(64), 0x3E000000u);
  EXPECT_EQ(inverse_sqrt_bits(16), 0x3E800000u);
  EXPECT_EQ(inverse_sqrt_bits(72), std::bit_cast<std::uint32_t>(1.0F / std::sqrt(72.0F)));
}

TEST(KernelBuildPlan, Call) {
  KernelInventory inventory;
  inventory.gemm_rows[f16_group(32)] = {16};
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 4});
  KernelBuildPlan const plan = plan_of(inventory);
  // A copy taken before any call; the final check compares against it to show that neither
  // successful nor failing calls change the plan.
  KernelBuildPlan const before = plan;

  // Fill resolves to a fixed symbol that no compilation keeps, so it needs no inventory entry; a
  // fill of 100 is refused further down.
  auto const fill = plan.call(fill_run(104));
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->symbol, "zelvor_fill_zero_u64");
  EXPECT_THAT(fill->scalars, ElementsAre(2, 1));

  // The only chunk, r16_r16, is single-row, so 16 rows resolve to its small-rows accumulate
  // symbol; GEMM calls pass no scalars.
  auto const gemm = plan.call(gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, accumulate, box({16, 32})));
  ASSERT_TRUE(gemm);
  EXPECT_EQ(gemm->symbol, "zelvor_gemm_f16_accumulate_small_rows_k64_c32_r16_r16");
  EXPECT_TRUE(gemm->scalars.empty());

  // The scalars are the key's fourth and second values (4, then 100), while the symbol comes from
  // the shared d64_p128 compilation.
  auto const softmax = plan.call(softmax_run(64, 100, 128, 4));
  ASSERT_TRUE(softmax);
  EXPECT_EQ(softmax->symbol, "zelvor_attention_softmax_d64_p128_f16");
  EXPECT_THAT(softmax->scalars, ElementsAre(4, 100));

  // Eight rows were never in the inventory. This is a RequirementMismatch, not Unavailable,
  // because GEMM is a known kind whose rows were simply not planned.
  auto const missing = plan.call(gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, box({8, 32})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KernelAbiError::RequirementMismatch{});

  // A run kind that the plan has no mapping for yields Unavailable, which carries the run's own
  // spec.
  low::graph::KernelRun const add = add_run();
  auto const unavailable = plan.call(add);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), KernelAbiError::Unavailable{add.spec()});

  // A GEMM run without a row extent cannot pick a row count and yields MissingGemmRows.
  auto const no_rows = plan.call(gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 32, init, {}));
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error(), KernelAbiError::MissingGemmRows{});

  auto const bad_fill = plan.call(fill_run(100));
  ASSERT_FALSE(bad_fill);
  EXPECT_TRUE(std::holds_alternative<KernelAbiError::UnsupportedElementCount>(bad_fill.error().variant));
  EXPECT_EQ(plan, before);
}

// A 64-tile program: every tile runs a GEMM of its own row count (8 or 16 by parity) and a fill;
// tiles 0 and 63 also run a GeLU; tile 5 runs an unpack inside a repeat and tile 40 a flash
// attention; tile 33 an interleaved GEMM.
low::LowProgram sixty_four_tiles() {
  // Run indices 0 to 6 are what TileWork::kernel(index) refers to below.
  std::vector<low::graph::KernelRun> runs = {
      gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 64, init, box({8, 64})),
      gemm_run(Precision::f16(), GemmWeightLoad::Standard, 64, 64, accumulate, box({16, 64})),
      fill_run(),
      gelu_run(),
      unpack_run(ElementOrder::amp(AmpOrder::Output), box({16, 16})),
      flash_attention_run(1, 16, 16, 64, 0x3E000000),
      gemm_run(Precision::f16(), GemmWeightLoad::Interleaved, 64, 64, init, box({48, 64})),
  };
  low::LowProgram program = program_of(64, std::move(runs));
  // One repeat whose body is on tile 5 and runs kernel 4 (the unpack) three times; the unpack is
  // planned only if inventory collection follows tile 5's repeat(0) into this body.
  program.repeat_runs.resize(1);
  program.repeat_runs[0].body.work = {low::TileWork::kernel(4)};
  program.repeat_runs[0].body.tile = 5;
  program.repeat_runs[0].count = 3;
  // Every tile does the fill, an exchange, and GEMM 0 or 1 by parity, so both standard row counts
  // (8 and 16) join one group.
  for (std::uint16_t tile = 0; tile < 64; ++tile) {
    auto& work = program.tiles[tile].work;
    work.push_back(low::TileWork::kernel(2));
    work.push_back(low::TileWork::exchange({0}));
    work.push_back(low::TileWork::kernel(tile % 2));
    if (tile == 0 || tile == 63) work.push_back(low::TileWork::kernel(3));
    if (tile == 5) work.push_back(low::TileWork::repeat(0));
    if (tile == 40) work.push_back(low::TileWork::kernel(5));
    if (tile == 33) work.push_back(low::TileWork::kernel(6));
  }
  return program;
}

TEST(KernelBuildPlan, FromProgram) {
  auto const plan = KernelBuildPlan::from_program(sixty_four_tiles());
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> names;
  for (const KernelCompilation& c : plan->compilations) names.push_back(c.name);
  // Rows 8 and 16 of the standard group merge into one chunk, and the interleaved 48 forms its
  // own. Fill and exchange add no compilation, and worker_support comes before flash attention as
  // from_inventory orders.
  EXPECT_THAT(names,
              ElementsAre("gemm_f16_k64_c64_r8_r16", "gemm_f16_interleaved_k64_c64_r48_r48", "gelu_f16",
                          "unpack_amp_f16_tasklet_o0_r16_p16_c16_p16", "unpack_amp_f16_wrapper_o0_r16_p16_c16_p16",
                          "worker_support", "flash_attention_tasklet_m1_q16_k16_d64_v64_3e000000",
                          "flash_attention_wrapper_m1_q16_k16_d64_v64_3e000000"));
  // Four entries from the r8_r16 chunk (init and accumulate, small and large), two from the
  // single-row interleaved chunk, plus one each for two further kinds.
  EXPECT_EQ(plan->specialized_symbols.size(), 4u + 2u + 1u + 1u);
  // Building from a fresh copy of the same program must give an equal plan, so the result does not
  // depend on anything but the program.
  auto const again = KernelBuildPlan::from_program(sixty_four_tiles());
  ASSERT_TRUE(again);
  EXPECT_EQ(*plan, *again);

  // Every run of the program resolves through its plan to a symbol that a compilation keeps.
  std::vector<std::string> const retained = plan->retained_symbols();
  low::LowProgram const program = sixty_four_tiles();
  // Each run of the graph is checked, whether or not a tile uses it. Fill is skipped because its
  // symbol belongs to no compilation.
  for (const low::graph::KernelRun& run : program.graph->kernel_runs) {
    auto const resolved = plan->call(run);
    ASSERT_TRUE(resolved) << resolved.error().message();
    if (resolved->symbol != "zelvor_fill_zero_u64") {
      EXPECT_THAT(retained, ::testing::Contains(resolved->symbol));
    }
  }

  // The first failing tile's error is the plan's error.
  low::LowProgram failing = sixty_four_tiles();
  // Copies the graph behind the shared pointer before appending, so the add run (index 7) reaches
  // only `failing`. Tile 7 then references it, which makes inventory collection fail.
  auto graph = std::make_shared<low::graph::TileGraph>(*failing.graph);
  graph->kernel_runs.push_back(add_run());
  failing.graph = graph;
  failing.tiles[7].work.push_back(low::TileWork::kernel(7));
  auto const refused = KernelBuildPlan::from_program(failing);
  ASSERT_FALSE(refused);
  // The Unavailable error from the add run reaches the caller of from_program unchanged.
  EXPECT_TRUE(std::holds_alternative<KernelAbiError::Unavailable>(refused.error().variant));
}

}  // namespace
}  // namespace txu_codegen::kernel::build
