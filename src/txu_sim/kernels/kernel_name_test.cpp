/*
 * Checks that parse_kernel_name turns every symbol form into the expected kernel record and
 * refuses the rest. One test compares a fixed table of symbols with field-by-field expected
 * records, and also checks rows() on a large-rows GEMM. Another feeds names of kernels the device
 * cannot run, and malformed names, each of which must parse to nothing. A third builds a kernel
 * inventory and lets the compiler's build plan write the symbols. It then checks that each parsed
 * name carries the parameters of the specialization the plan mapped it to, so the parser is tied
 * to generated names as well as hand-written ones.
 */
#include "txu_sim/kernels/kernel_name.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "txu_codegen/kernel/build/kernel_build_plan.hpp"

namespace txu_sim::kernels {
namespace {

// Expected records are aggregate-initialized in field order, for a GEMM {f32, accumulate, large,
// interleaved, inner, columns, small_rows, large_rows}; the o1 rearrangement shows zero logical
// extents are accepted.
TEST(KernelName, ParsesEverySymbolForm) {
  struct Case {
    const char* symbol;
    KernelName expected;
  };
  Case const cases[] = {
      {"zelvor_gemm_f16_init_small_rows_k64_c32_r16_r24", GemmKernel{false, false, false, false, 64, 32, 16, 24}},
      {"zelvor_gemm_f16_accumulate_large_rows_interleaved_k64_c32_r16_r24",
       GemmKernel{false, true, true, true, 64, 32, 16, 24}},
      {"zelvor_gemm_f32_init_large_rows_k8_c16_r48_r48", GemmKernel{true, false, true, false, 8, 16, 48, 48}},
      {"zelvor_gelu_tanh_approx_f16", GeluKernel{}},
      {"zelvor_reduce_sum_f16", ReduceKernel{}},
      {"zelvor_unpack_amp_to_row_major_f16_o1_r40_p64_c16_p16", UnpackKernel{1, 40, 64, 16, 16}},
      {"zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c30_p32", RearrangeKernel{0, 40, 64, 30, 32, 0, 0}},
      {"zelvor_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16", RearrangeKernel{1, 0, 64, 0, 16, 0, 0}},
      {"zelvor_rearrange_row_major_to_amp_f16_o2_r64_p64_c64_p64_b64x16", RearrangeKernel{2, 64, 64, 64, 64, 64, 16}},
      {"zelvor_flash_attention_online_f16_m8_q128_k256_d64_v64_3e000000",
       FlashAttentionKernel{8, 128, 256, 64, 64, 0x3e000000}},
      {"zelvor_attention_softmax_q64_k128_d64_f16", SoftmaxKernel{false, 64, 128, 64, 0}},
      {"zelvor_attention_softmax_d64_p144_f16", SoftmaxKernel{true, 0, 0, 64, 144}},
      {"zelvor_attention_merge_v72_p80_k128_f16", MergeKernel{72, 80, 128}},
  };
  // ASSERT_TRUE ends the test at the first symbol that fails to parse, so the EXPECT_EQ after it
  // never dereferences an empty optional.
  for (Case const& c : cases) {
    auto parsed = parse_kernel_name(c.symbol);
    ASSERT_TRUE(parsed) << c.symbol;
    EXPECT_EQ(*parsed, c.expected) << c.symbol;
  }
  // With small_rows 16 and large_rows 24, the large_rows form must report 24 from rows().
  auto const large = std::get<GemmKernel>(*parse_kernel_name("zelvor_gemm_f16_init_large_rows_k64_c32_r16_r24"));
  EXPECT_EQ(large.rows(), 24U);
}

// Covers families with no parser, a missing field, a leading zero, interleaved binary32, small
// above large rows, a number beyond 32 bits, a missing block suffix, an unknown target or source,
// hex digits of the wrong case or count, and trailing text; the empty string matches no prefix.
TEST(KernelName, RefusesUnavailableAndBrokenNames) {
  for (const char* symbol : {
           "zelvor_gemm_f8_init",
           "zelvor_gemm_f8_accumulate",
           "zelvor_add_f16",
           "zelvor_add_f32",
           "zelvor_cast_f16_f32",
           "zelvor_unsupported_gelu",
           "zelvor_unsupported_f8_kernel",
           "zelvor_rearrange",
           "zelvor_fill_zero_u64",
           "zelvor_gemm_f16_init_small_rows_k64_c32_r16",                      // missing large rows
           "zelvor_gemm_f16_init_small_rows_k064_c32_r16_r24",                 // leading zero
           "zelvor_gemm_f32_init_small_rows_interleaved_k8_c16_r8_r8",         // interleaved f32
           "zelvor_gemm_f16_init_small_rows_k64_c32_r24_r16",                  // small above large
           "zelvor_gemm_f16_init_small_rows_k64_c32_r16_r99999999999",         // beyond 32 bits
           "zelvor_rearrange_row_major_to_amp_f16_o2_r64_p64_c64_p64",         // block sizes missing
           "zelvor_rearrange_row_major_to_amp_f16_o3_r64_p64_c64_p64",         // no such target
           "zelvor_unpack_amp_to_row_major_f16_o2_r1_p16_c1_p16",              // no such source
           "zelvor_flash_attention_online_f16_m8_q128_k256_d64_v64_3E000000",  // upper-case digits
           "zelvor_flash_attention_online_f16_m8_q128_k256_d64_v64_3e00000",   // seven digits
           "zelvor_attention_merge_v72_p80_k128_f16x",
           "zelvor_gelu_tanh_approx_f16 ",
           "",
       }) {
    EXPECT_FALSE(parse_kernel_name(symbol)) << symbol;
  }
}

// The kernel build plan is an independent writer of the names: every symbol it maps a
// specialization to must parse back into that specialization's parameters.
namespace plan_names {

namespace spec = txu_codegen::kernel::specialization;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::operators::GemmKernelMode;
using txu_codegen::mid::operators::GemmWeightLoad;

// The inventory mixes both weight loads and both precisions, row counts from 1 to 128, a
// rearrangement with zero logical extents, a block-major target, two softmax shapes and a merge,
// so the plan writes most symbol forms.
TEST(KernelName, ParsesEverySymbolOfABuildPlan) {
  spec::KernelInventory inventory;
  inventory.gemm_rows[{Precision::f16(), GemmWeightLoad::Standard, 64, 32}] = {8, 16, 24};
  inventory.gemm_rows[{Precision::f16(), GemmWeightLoad::Interleaved, 64, 64}] = {48};
  inventory.gemm_rows[{Precision::f32(), GemmWeightLoad::Standard, 64, 16}] = {1, 128};
  inventory.uses_gelu = true;
  inventory.uses_reduction_sum = true;
  inventory.rearrangements.insert({spec::RearrangeTarget::amp_left(), 40, 64, 30, 32});
  inventory.rearrangements.insert({spec::RearrangeTarget::amp_transposed_right(), 0, 64, 0, 16});
  inventory.rearrangements.insert({spec::RearrangeTarget::block_major(64, 16), 64, 64, 64, 64});
  inventory.unpacks.insert({spec::UnpackSource::AmpTransposedLeft, 40, 64, 16, 16});
  inventory.flash_attention_shapes.insert({8, 128, 256, 64, 64, 0x3e000000});
  inventory.attention_kernels.insert(spec::KernelSpecialization::AttentionSoftmax{64, 100, 128, 4});
  inventory.attention_kernels.insert(spec::KernelSpecialization::AttentionSoftmax{40, 64, 64, 20});
  inventory.attention_kernels.insert(spec::KernelSpecialization::AttentionMerge{72, 80, 64, 20});
  auto plan = txu_codegen::kernel::build::KernelBuildPlan::from_inventory(inventory);
  // ASSERT_TRUE stops the test before plan is dereferenced when building fails.
  ASSERT_TRUE(plan);
  // An empty symbol map would let the loop below pass without checking anything.
  ASSERT_FALSE(plan->specialized_symbols.empty());
  for (auto const& [key, symbol] : plan->specialized_symbols) {
    auto const parsed = parse_kernel_name(symbol);
    ASSERT_TRUE(parsed) << symbol;
    // Each key holds one specialization kind; the visitor compares the matching kernel record, and
    // std::get throws when the name parsed into another kind, which fails the test.
    std::visit(
        [&](const auto& k) {
          using Key = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<Key, spec::KernelSpecialization::Gemm>) {
            auto const& g = std::get<GemmKernel>(*parsed);
            EXPECT_EQ(g.f32, k.precision == Precision::f32()) << symbol;
            EXPECT_EQ(g.accumulate, k.mode == GemmKernelMode::Accumulate) << symbol;
            EXPECT_EQ(g.interleaved, k.weight_load == GemmWeightLoad::Interleaved) << symbol;
            EXPECT_EQ(g.inner, k.inner_block) << symbol;
            EXPECT_EQ(g.columns, k.output_columns) << symbol;
            // rows() picks small_rows or large_rows by the large flag, so this holds whichever row
            // form the plan wrote for this specialization.
            EXPECT_EQ(g.rows(), k.rows) << symbol;
          } else if constexpr (std::is_same_v<Key, spec::KernelSpecialization::FlashAttention>) {
            EXPECT_EQ(std::get<FlashAttentionKernel>(*parsed),
                      (FlashAttentionKernel{k.shape.matrices, k.shape.query_rows, k.shape.key_rows,
                                            k.shape.query_dimension, k.shape.value_dimension, k.shape.scale_bits}));
          } else if constexpr (std::is_same_v<Key, spec::KernelSpecialization::AttentionSoftmax>) {
            auto const& s = std::get<SoftmaxKernel>(*parsed);
            EXPECT_EQ(s.head_dimension, k.head_dimension) << symbol;
            // The padded softmax form must be written exactly when the plan's key columns differ
            // from its padded key columns; only the fields that form carries are compared.
            EXPECT_EQ(s.padded, k.key_columns != k.padded_key_columns) << symbol;
            if (s.padded) {
              EXPECT_EQ(s.padded_key_columns, k.padded_key_columns) << symbol;
            } else {
              EXPECT_EQ(s.rows, k.rows) << symbol;
              EXPECT_EQ(s.key_columns, k.key_columns) << symbol;
            }
          } else if constexpr (std::is_same_v<Key, spec::KernelSpecialization::AttentionMerge>) {
            EXPECT_EQ(std::get<MergeKernel>(*parsed),
                      (MergeKernel{k.value_dimension, k.padded_value_dimension, k.key_block_columns}));
          } else if constexpr (std::is_same_v<Key, spec::KernelSpecialization::Rearrange>) {
            // Block sizes are compared for every target, so for targets 0 and 1 the plan's block
            // sizes must equal the parser's zero defaults.
            EXPECT_EQ(std::get<RearrangeKernel>(*parsed),
                      (RearrangeKernel{k.target.value(), k.logical_rows, k.physical_rows, k.logical_columns,
                                       k.physical_columns, k.target.row_block, k.target.column_block}));
          } else {
            // Any remaining kind is treated as an unpack; its source enumerator converts to the
            // number written after o.
            EXPECT_EQ(std::get<UnpackKernel>(*parsed),
                      (UnpackKernel{static_cast<std::uint32_t>(k.source), k.logical_rows, k.physical_rows,
                                    k.logical_columns, k.physical_columns}));
          }
        },
        key.value);
  }
  // The fixed kernels the plan compiles are kernels too.
  for (std::string const& symbol : plan->retained_symbols()) {
    // Only the two fixed kernels must parse; other retained symbols are not checked.
    if (symbol == "zelvor_gelu_tanh_approx_f16" || symbol == "zelvor_reduce_sum_f16") {
      EXPECT_TRUE(parse_kernel_name(symbol)) << symbol;
    }
  }
}

}  // namespace plan_names

}  // namespace
}  // namespace txu_sim::kernels
