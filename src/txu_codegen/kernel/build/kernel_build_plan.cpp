// Expansion of a kernel inventory into device compilations, and resolution of kernel runs.
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/core.h>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/kernel/abi/kernel_abi.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::kernel::build {
namespace {

using low::call::AttentionKernelShape;
using low::call::KernelAbiError;
using mid::layout::Precision;
using mid::operators::GemmKernelMode;
using mid::operators::GemmWeightLoad;
using specialization::GemmGroup;
using specialization::KernelInventory;
using specialization::KernelSpecialization;
using specialization::RearrangeTarget;

// Register numbers for add_worker_wrapper, in argument order; they become the WORKER_ARGUMENTS
// define, and their count sizes the frame: 7 registers × 4 bytes = 28, rounded to 32, while 4 or 3
// give 16.
constexpr std::array<std::uint32_t, 7> tasklet_registers{3, 2, 4, 5, 6, 7, 8};
constexpr std::array<std::uint32_t, 4> flash_attention_registers{3, 4, 5, 2};
constexpr std::array<std::uint32_t, 3> softmax_registers{3, 4, 2};

// Formats one preprocessor definition, e.g. define("UNPACK_LOGICAL_ROWS", 40) gives
// -DUNPACK_LOGICAL_ROWS=40.
std::string define(std::string_view name, const auto& value) { return fmt::format("-D{}={}", name, value); }

// "o{}_r{}_p{}_c{}_p{}": the order value and the four extents.
std::string extents_key(std::uint32_t order, std::uint32_t logical_rows, std::uint32_t physical_rows,
                        std::uint32_t logical_columns, std::uint32_t physical_columns) {
  // Order 0, rows 40 of 48 and columns 20 of 32 give o0_r40_p48_c20_p32; the key names
  // compilations and symbols, so runs with equal values share them.
  return fmt::format("o{}_r{}_p{}_c{}_p{}", order, logical_rows, physical_rows, logical_columns, physical_columns);
}

// Compiles the generic unpack tasklet with the source order and extents fixed by defines, then
// adds a worker wrapper that lists the symbol calls use. emplace keeps any symbol already stored
// for an equal key.
void add_unpack(KernelBuildPlan& plan, const KernelSpecialization::Unpack& key) {
  std::string const k = extents_key(static_cast<std::uint32_t>(key.source), key.logical_rows, key.physical_rows,
                                    key.logical_columns, key.physical_columns);
  std::string const vertex = "UnpackAmpToRowMajorF16_" + k;
  std::string const symbol = "zelvor_unpack_amp_to_row_major_f16_" + k;
  plan.compilations.push_back(
      {"unpack_amp_f16.cpp",
       "unpack_amp_f16_tasklet_" + k,
       {"-O2", define("UNPACK_SOURCE_ORDER", static_cast<std::uint32_t>(key.source)),
        define("UNPACK_LOGICAL_ROWS", key.logical_rows), define("UNPACK_PHYSICAL_ROWS", key.physical_rows),
        define("UNPACK_LOGICAL_COLUMNS", key.logical_columns), define("UNPACK_PHYSICAL_COLUMNS", key.physical_columns),
        define("UNPACK_VERTEX_NAME", vertex)},
       {}});
  plan.add_worker_wrapper("unpack_amp_f16_wrapper_" + k, symbol, vertex, tasklet_registers);
  plan.specialized_symbols.emplace(key, symbol);
}

// Picks a hand-written assembly routine when target and extents fit one: amp-left with even
// logical and 16-aligned physical columns, transposed-right at exactly 64 by 16, or 64 by 16
// blocks with 64 physical rows, logical columns a multiple of 4 and physical columns a multiple of
// 16. Those list the symbol as their own; other shapes build the generic tasklet behind a wrapper.
// Rows 40 of 48, columns 20 of 32 to amp-left take the first branch.
void add_rearrangement(KernelBuildPlan& plan, const KernelSpecialization::Rearrange& key) {
  const RearrangeTarget& target = key.target;
  std::string k =
      extents_key(target.value(), key.logical_rows, key.physical_rows, key.logical_columns, key.physical_columns);
  // Block sizes are appended, e.g. _b64x16, so the name carries them as well as the target value.
  if (target.kind == RearrangeTarget::Kind::BlockMajor) {
    k = fmt::format("{}_b{}x{}", k, target.row_block, target.column_block);
  }
  std::string const vertex = "RearrangeRowMajorToAmpF16_" + k;
  std::string const symbol = "zelvor_rearrange_row_major_to_amp_f16_" + k;
  std::string const call_symbol = define("REARRANGE_CALL_SYMBOL", symbol);
  if (target.kind == RearrangeTarget::Kind::AmpLeft && key.logical_columns % 2 == 0 && key.physical_columns % 16 == 0) {
    plan.compilations.push_back({"rearrange_amp_left_f16.S",
                                 "rearrange_amp_left_f16_" + k,
                                 {call_symbol, define("REARRANGE_LOGICAL_ROWS", key.logical_rows),
                                  define("REARRANGE_PHYSICAL_ROWS", key.physical_rows),
                                  define("REARRANGE_LOGICAL_COLUMNS", key.logical_columns),
                                  define("REARRANGE_PHYSICAL_COLUMNS", key.physical_columns)},
                                 {symbol}});
  } else if (target.kind == RearrangeTarget::Kind::AmpTransposedRight && key.logical_rows == 64 &&
             key.physical_rows == 64 && key.logical_columns == 16 && key.physical_columns == 16) {
    plan.compilations.push_back(
        {"rearrange_transposed_right_f16.S", "rearrange_transposed_right_f16_" + k, {call_symbol}, {symbol}});
  } else if (target.kind == RearrangeTarget::Kind::BlockMajor && target.row_block == 64 && target.column_block == 16 &&
             key.physical_rows == 64 && key.logical_columns % 4 == 0 && key.physical_columns % 16 == 0) {
    plan.compilations.push_back({"rearrange_block_major_f16.S",
                                 "rearrange_block_major_f16_" + k,
                                 {call_symbol, define("REARRANGE_PHYSICAL_COLUMNS", key.physical_columns)},
                                 {symbol}});
  } else {
    // Non-block-major targets still receive block defines, fixed at 64 by 16.
    bool const block_major = target.kind == RearrangeTarget::Kind::BlockMajor;
    plan.compilations.push_back(
        {"rearrange_f16.cpp",
         "rearrange_f16_tasklet_" + k,
         {"-O2", define("REARRANGE_TARGET_ORDER", target.value()), define("REARRANGE_LOGICAL_ROWS", key.logical_rows),
          define("REARRANGE_PHYSICAL_ROWS", key.physical_rows),
          define("REARRANGE_LOGICAL_COLUMNS", key.logical_columns),
          define("REARRANGE_PHYSICAL_COLUMNS", key.physical_columns), define("REARRANGE_INNER_DIMENSION", 16),
          define("REARRANGE_ROW_BLOCK", block_major ? target.row_block : 64),
          define("REARRANGE_COLUMN_BLOCK", block_major ? target.column_block : 16),
          define("REARRANGE_VERTEX_NAME", vertex)},
         {}});
    plan.add_worker_wrapper("rearrange_f16_wrapper_" + k, symbol, vertex, tasklet_registers);
  }
  // Recorded whichever branch built it, so call() finds assembly and tasklet rearrangements the
  // same way.
  plan.specialized_symbols.emplace(key, symbol);
}

// One tasklet and wrapper per shape; the name joins every shape field and the scale as eight hex
// digits, while the source gets the scale as fixed-notation decimal text.
void add_flash_attention(KernelBuildPlan& plan, const AttentionKernelShape& shape) {
  std::string const k = fmt::format("m{}_q{}_k{}_d{}_v{}_{}", shape.matrices, shape.query_rows, shape.key_rows,
                                    shape.query_dimension, shape.value_dimension, scale_hex(shape.scale_bits));
  std::string const vertex = "FlashAttentionOnlineF16_" + k;
  std::string const symbol = "zelvor_flash_attention_online_f16_" + k;
  plan.compilations.push_back(
      {"flash_attention_online_f16.cpp",
       "flash_attention_tasklet_" + k,
       {define("ATTENTION_MATRICES", shape.matrices), define("ATTENTION_QUERY_ROWS", shape.query_rows),
        define("ATTENTION_KEY_ROWS", shape.key_rows), define("ATTENTION_QUERY_DIMENSION", shape.query_dimension),
        define("ATTENTION_VALUE_DIMENSION", shape.value_dimension),
        define("ATTENTION_SCALE", scale_decimal(shape.scale_bits)), define("ATTENTION_VERTEX_NAME", vertex)},
       {}});
  plan.add_worker_wrapper("flash_attention_wrapper_" + k, symbol, vertex, flash_attention_registers);
  plan.specialized_symbols.emplace(KernelSpecialization::FlashAttention{shape}, symbol);
}

// Adds the compilations of a softmax stage unless `produced` already holds its symbol; returns the symbol.
std::string add_softmax_stage(KernelBuildPlan& plan, const KernelSpecialization::AttentionSoftmax& softmax,
                              std::set<std::string>& produced) {
  // Without padding, the C++ tasklet is built per rows, key columns and head dimension, with key
  // rows and key block columns both set to the key column count. Otherwise one assembly routine
  // per head dimension and padded width serves every row and key column count, with the scale
  // fixed at 1/sqrt(head dimension); head 64 padded to 128 gives
  // zelvor_attention_softmax_d64_p128_f16.
  if (softmax.key_columns == softmax.padded_key_columns) {
    std::string const n =
        fmt::format("attention_softmax_q{}_k{}_d{}", softmax.rows, softmax.key_columns, softmax.head_dimension);
    std::string const vertex =
        fmt::format("AttentionSoftmax_q{}_k{}_d{}", softmax.rows, softmax.key_columns, softmax.head_dimension);
    std::string symbol = fmt::format("zelvor_{}_f16", n);
    // A symbol already produced returns at once, so a shared stage is compiled and wrapped only
    // once; the caller still records the key.
    if (!produced.insert(symbol).second) return symbol;
    plan.compilations.push_back(
        {"attention_softmax_f16.cpp",
         n + "_tasklet",
         {"-Os", define("ATTENTION_HEAD_DIMENSION", softmax.head_dimension),
          define("ATTENTION_KEY_BLOCK_COLUMNS", softmax.key_columns), define("ATTENTION_QUERY_ROWS", softmax.rows),
          define("ATTENTION_KEY_ROWS", softmax.key_columns), define("ATTENTION_VERTEX_NAME", vertex)},
         {}});
    plan.add_worker_wrapper(n + "_wrapper", symbol, vertex, softmax_registers);
    return symbol;
  }
  std::string const n = fmt::format("attention_softmax_d{}_p{}", softmax.head_dimension, softmax.padded_key_columns);
  std::string symbol = fmt::format("zelvor_{}_f16", n);
  if (produced.insert(symbol).second) {
    plan.compilations.push_back(
        {"attention_stages_f16.S",
         n,
         {define("ATTENTION_HEAD_DIMENSION", softmax.head_dimension),
          define("ATTENTION_KEY_BLOCK_COLUMNS", softmax.padded_key_columns),
          define("ATTENTION_SCALE_BITS", "0x" + scale_hex(inverse_sqrt_bits(softmax.head_dimension))),
          define("ATTENTION_SOFTMAX_SYMBOL", symbol)},
         {symbol}});
  }
  return symbol;
}

// Adds the compilation of a merge stage unless `produced` already holds its symbol; returns the symbol.
std::string add_merge_stage(KernelBuildPlan& plan, const KernelSpecialization::AttentionMerge& merge,
                            std::set<std::string>& produced) {
  // Value width, padded width and key block columns name the stage, e.g. 64, 64 and 128 give
  // zelvor_attention_merge_v64_p64_k128_f16; keys equal in these three share one compilation.
  std::string const n = fmt::format("attention_merge_v{}_p{}_k{}", merge.value_dimension, merge.padded_value_dimension,
                                    merge.key_block_columns);
  std::string symbol = fmt::format("zelvor_{}_f16", n);
  if (produced.insert(symbol).second) {
    plan.compilations.push_back(
        {"attention_stages_f16.S",
         n,
         {define("ATTENTION_VALUE_DIMENSION", merge.value_dimension),
          define("ATTENTION_PADDED_VALUE_DIMENSION", merge.padded_value_dimension),
          define("ATTENTION_KEY_BLOCK_COLUMNS", merge.key_block_columns), define("ATTENTION_MERGE_SYMBOL", symbol)},
         {symbol}});
  }
  return symbol;
}

// Adds the compilations of one softmax or merge key unless `produced` already holds its symbol.
std::expected<void, KernelAbiError> add_attention_stage(KernelBuildPlan& plan, const KernelSpecialization& key,
                                                        std::set<std::string>& produced) {
  using Symbol = std::expected<std::string, KernelAbiError>;
  // Only softmax and merge keys are built here; any other kind yields RequirementMismatch, which
  // from_inventory returns. Each key is mapped to its symbol even when an earlier key produced the
  // compilation.
  ZELVOR_TRY_ASSIGN(
      std::string symbol,
      key.visit(
          [&](const KernelSpecialization::AttentionSoftmax& softmax) -> Symbol {
            return add_softmax_stage(plan, softmax, produced);
          },
          [&](const KernelSpecialization::AttentionMerge& merge) -> Symbol {
            return add_merge_stage(plan, merge, produced);
          },
          [](const txu_codegen::internal::OneOf<KernelSpecialization::Gemm, KernelSpecialization::FlashAttention,
                                                KernelSpecialization::Rearrange, KernelSpecialization::Unpack> auto&)
              -> Symbol { return std::unexpected(KernelAbiError::RequirementMismatch{}); }));
  plan.specialized_symbols.emplace(key, std::move(symbol));
  return {};
}

}  // namespace

// Reinterprets the bits as a float and prints the shortest fixed-notation digits that read back to
// the same float, e.g. the bits of 0.125f give 0.125.
std::string scale_decimal(std::uint32_t bits) {
  std::array<char, 128> text{};
  auto const result =
      std::to_chars(text.data(), text.data() + text.size(), std::bit_cast<float>(bits), std::chars_format::fixed);
  return std::string(text.data(), result.ptr);
}

// Eight lowercase hex digits, zero-padded, so a scale always yields the same width in names and
// defines; 0x3f000000 gives 3f000000.
std::string scale_hex(std::uint32_t bits) { return fmt::format("{:08x}", bits); }

// Single-precision 1/sqrt(head_dimension) as bits: 64 gives 0.125, the default attention scale for
// width 64.
std::uint32_t inverse_sqrt_bits(std::uint32_t head_dimension) {
  float const width = static_cast<float>(head_dimension);
  float const root = std::sqrt(width);
  float const inverse = 1.0F / root;
  return std::bit_cast<std::uint32_t>(inverse);
}

// Collects every tile work list into one inventory, so a kernel used by several lists is built
// once; the first collection error stops the build.
std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(const low::LowProgram& program) {
  KernelInventory inventory;
  for (const low::TileWorkList& list : program.tiles) {
    ZELVOR_TRY(inventory.collect(program, list));
  }
  return from_inventory(inventory);
}

// Appends compilations in a fixed order: gemms, gelu, reduction, unpacks, rearrangements, shared
// worker support, flash attention, then attention stages.
std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_inventory(const KernelInventory& inventory) {
  KernelBuildPlan plan;
  for (const auto& [group, row_set] : inventory.gemm_rows) {
    std::vector<std::uint32_t> const rows(row_set.begin(), row_set.end());
    // Row counts are taken two at a time in the set's order, each pair becoming one gemm
    // compilation; rows 16, 32 and 48 give the pairs (16, 32) and (48).
    for (std::size_t i = 0; i < rows.size(); i += 2) {
      plan.add_gemm(group, std::span(rows).subspan(i, std::min<std::size_t>(2, rows.size() - i)));
    }
  }
  if (inventory.uses_gelu) plan.compilations.push_back({"gelu_f16.S", "gelu_f16", {}, {"zelvor_gelu_tanh_approx_f16"}});
  if (inventory.uses_reduction_sum) {
    plan.compilations.push_back({"reduce_add_f16.S", "reduce_add_f16", {}, {"zelvor_reduce_sum_f16"}});
  }
  for (const KernelSpecialization::Unpack& key : inventory.unpacks) add_unpack(plan, key);
  for (const KernelSpecialization::Rearrange& key : inventory.rearrangements) add_rearrangement(plan, key);
  if (!inventory.unpacks.empty() || !inventory.rearrangements.empty() || !inventory.flash_attention_shapes.empty() ||
      !inventory.attention_kernels.empty()) {
    // Added once whenever any unpack, rearrangement, flash attention shape or attention key
    // exists, whichever build path they took.
    plan.compilations.push_back({"worker_support.S", "worker_support", {}, {}});
  }
  for (const AttentionKernelShape& shape : inventory.flash_attention_shapes) add_flash_attention(plan, shape);
  // Shared across all attention keys so that keys naming the same stage symbol compile it once.
  std::set<std::string> produced;
  for (const KernelSpecialization& key : inventory.attention_kernels) {
    ZELVOR_TRY(add_attention_stage(plan, key, produced));
  }
  return plan;
}

// F8 groups and empty row lists get no compilation; any other non-f16 precision is built as f32.
// One source builds init and accumulate entry points for the small and large row counts: f16, not
// interleaved, inner block 64, 64 columns and rows 16 and 32 give
// zelvor_gemm_f16_init_small_rows_k64_c64_r16_r32.
void KernelBuildPlan::add_gemm(const GemmGroup& group, std::span<const std::uint32_t> rows) {
  if (group.precision.kind() == Precision::Kind::F8F143 || rows.empty()) return;
  bool const f16 = group.precision.kind() == Precision::Kind::F16;
  bool const interleaved = group.weight_load == GemmWeightLoad::Interleaved;
  bool const single = rows.size() == 1;
  std::string_view const p = f16 ? "f16" : "f32";
  std::string_view const s = interleaved ? "_interleaved" : "";
  std::uint32_t const small = rows.front();
  std::uint32_t const large = rows.back();
  auto const symbol = [&](std::string_view mode, std::string_view size) {
    return fmt::format("zelvor_gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", p, mode, size, s, group.inner_block,
                       group.output_columns, small, large);
  };
  std::string const init_small = symbol("init", "small");
  std::string const init_large = symbol("init", "large");
  std::string const accumulate_small = symbol("accumulate", "small");
  std::string const accumulate_large = symbol("accumulate", "large");

  KernelCompilation compilation{
      f16 ? "gemm_f16_amp.S" : "gemm_f32_64_amp.S",
      fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", p, s, group.inner_block, group.output_columns, small, large),
      {define("GEMM_SMALL_ROWS", small), define("GEMM_LARGE_ROWS", large),
       define("GEMM_OUTPUT_COLUMNS", group.output_columns), define("GEMM_INNER_BLOCK_DIMENSION", group.inner_block),
       define("GEMM_INIT_SMALL_SYMBOL", init_small), define("GEMM_INIT_LARGE_SYMBOL", init_large),
       define("GEMM_ACCUMULATE_SMALL_SYMBOL", accumulate_small),
       define("GEMM_ACCUMULATE_LARGE_SYMBOL", accumulate_large)},
      {}};
  // With one row count small equals large, the source gets GEMM_SINGLE_ROWS and only the two small
  // entry points are listed.
  if (single) compilation.arguments.emplace_back("-DGEMM_SINGLE_ROWS=1");
  if (interleaved) compilation.arguments.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  compilation.symbols = single ? std::vector{init_small, accumulate_small}
                               : std::vector{init_small, init_large, accumulate_small, accumulate_large};
  compilations.push_back(std::move(compilation));

  // Keys repeat the group and add the mode and row count, so call() finds the symbol for a run's
  // own row count.
  auto const key = [&](GemmKernelMode mode, std::uint32_t row_count) {
    return KernelSpecialization::Gemm{group.precision, group.weight_load, group.inner_block, group.output_columns, mode,
                                      row_count};
  };
  specialized_symbols.emplace(key(GemmKernelMode::Initialize, small), init_small);
  specialized_symbols.emplace(key(GemmKernelMode::Accumulate, small), accumulate_small);
  if (!single) {
    specialized_symbols.emplace(key(GemmKernelMode::Initialize, large), init_large);
    specialized_symbols.emplace(key(GemmKernelMode::Accumulate, large), accumulate_large);
  }
}

// Emits a worker_call.S compilation relating worker_symbol to the tasklet symbol __runTasklet_
// plus the vertex name, with the registers in order and a frame of 4 bytes per register rounded up
// to 16; only the worker symbol is listed.
void KernelBuildPlan::add_worker_wrapper(std::string name, std::string worker_symbol, std::string_view vertex,
                                         std::span<const std::uint32_t> registers) {
  std::string arguments;
  // softmax_registers {3, 4, 2} give $m3,$m4,$m2; no comma precedes the first entry.
  for (std::uint32_t reg : registers) arguments += fmt::format("{}$m{}", arguments.empty() ? "" : ",", reg);
  std::size_t const frame_bytes = (registers.size() * 4 + 15) / 16 * 16;
  compilations.push_back(
      {"worker_call.S",
       std::move(name),
       {define("WORKER_CALL_SYMBOL", worker_symbol), fmt::format("-DWORKER_TASKLET_SYMBOL=__runTasklet_{}", vertex),
        define("WORKER_ARGUMENTS", arguments), define("WORKER_FRAME_BYTES", frame_bytes)},
       {worker_symbol}});
}

// Validates the run, rejects an unavailable one with its spec before any lookup, then takes the
// fixed symbol or looks the run's specialization up among those this plan built; one it never
// built gives RequirementMismatch. Scalars are evaluated last from the ABI's codes.
std::expected<KernelCall, KernelAbiError> KernelBuildPlan::call(const low::graph::KernelRun& run) const {
  ZELVOR_TRY_ASSIGN(auto const abi, abi::validate_kernel_run(run));
  if (abi.unavailable) return std::unexpected(KernelAbiError::Unavailable{run.spec()});
  KernelCall result;
  if (abi.symbol) {
    result.symbol = std::string(*abi.symbol);
  } else {
    ZELVOR_TRY_ASSIGN(auto const key, KernelSpecialization::from_run(run));
    auto const found = specialized_symbols.find(key);
    if (found == specialized_symbols.end()) return std::unexpected(KernelAbiError::RequirementMismatch{});
    result.symbol = found->second;
  }
  ZELVOR_TRY_ASSIGN(auto scalars, abi::scalar_values(abi.scalars, run));
  result.scalars = std::move(scalars);
  return result;
}

// Symbols in compilation order; tasklet compilations behind a wrapper contribute none.
std::vector<std::string> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string> symbols;
  for (const KernelCompilation& compilation : compilations) {
    symbols.insert(symbols.end(), compilation.symbols.begin(), compilation.symbols.end());
  }
  return symbols;
}

void debug_format(std::string& out, const KernelCompilation& compilation) {
  zelvor::DebugStruct(out, "KernelCompilation")
      .field("source", compilation.source)
      .field("name", compilation.name)
      .field("arguments", compilation.arguments)
      .field("symbols", compilation.symbols)
      .finish();
}

// Debug form of the plan: its compilations and the specialization-to-symbol map.
void debug_format(std::string& out, const KernelBuildPlan& plan) {
  zelvor::DebugStruct(out, "KernelBuildPlan")
      .field("compilations", plan.compilations)
      .field("specialized_symbols", plan.specialized_symbols)
      .finish();
}

}  // namespace txu_codegen::kernel::build
