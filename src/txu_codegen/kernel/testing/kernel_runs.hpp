// Short builders of kernel runs of every family and of small projected programs for the kernel
// specialization and build-plan tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "txu_codegen/low/call/kernel_requirements.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::kernel::testing {

namespace k = mid::operators::tile_kernel;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;

// Default F16 row-major, the format every builder uses unless a test asks for a precision or
// element order.
inline TensorFormat format(Precision precision = Precision::f16(), ElementOrder order = ElementOrder::row_major()) {
  return TensorFormat{precision, txu_codegen::testing::whole(1, order)};
}

inline std::vector<ShardExtent> box(const std::vector<std::uint32_t>& dims) { return low::testing::full_extents(dims); }

// A [rows, columns] panel with logical and physical lengths per axis.
inline std::vector<ShardExtent> panel(std::uint32_t logical_rows, std::uint32_t physical_rows,
                                      std::uint32_t logical_columns, std::uint32_t physical_columns) {
  // Row extents come first and column extents second, so the row axis is the first entry of the
  // returned view.
  return {low::testing::extent(0, 0, logical_rows, physical_rows),
          low::testing::extent(1, 0, logical_columns, physical_columns)};
}

// One input of run_of: its format feeds KernelRequirements::create and its extents become that
// input's only view.
struct Operand {
  TensorFormat format;
  std::vector<ShardExtent> extents;
};

// Shard ids follow operand order: the output view is shard 0 and the inputs are 1, 2, 3…, so for a
// GEMM the left operand is shard 1 and the right is shard 2.
inline low::graph::KernelRun run_of(mid::operators::TileKernelSpec spec, std::vector<Operand> operands,
                                    TensorFormat output, std::vector<ShardExtent> output_extents) {
  std::vector<TensorFormat> formats;
  std::vector<low::graph::KernelOperand> kernel_operands;
  // Starts at 1 because shard 0 belongs to the output view built below.
  std::uint32_t shard = 1;
  for (Operand& operand : operands) {
    formats.push_back(operand.format);
    // Each operand gets exactly one view; attention_shape rejects operands with any other view
    // count.
    kernel_operands.push_back({{low::graph::ShardView{{shard++}, std::move(operand.extents)}}});
  }
  // Requirements are computed while `spec` is still intact, before it is moved into the run.
  auto requirements = low::call::KernelRequirements::create(spec, formats, output);
  return low::graph::KernelRun::create({}, std::move(spec), std::move(kernel_operands),
                                       low::graph::ShardView{{0}, std::move(output_extents)}, std::move(requirements));
}

inline low::graph::KernelRun gemm_run(Precision precision, mid::operators::GemmWeightLoad weights,
                                      std::uint32_t inner_block, std::uint32_t output_columns,
                                      mid::operators::GemmKernelMode mode, std::vector<ShardExtent> output,
                                      ElementOrder output_order = ElementOrder::row_major()) {
  // Both inputs share this format: the left operand is 64 × inner_block and the right is
  // inner_block × output_columns. For inner_block 32 and output_columns 16 that gives 64 × 32 and
  // 32 × 16. The caller passes the output extents so it can test a missing or oversized row axis.
  TensorFormat const operand = format(precision);
  return run_of(
      k::Gemm{precision, mid::operators::AccumulationPrecision::F16, mode, weights, inner_block, output_columns},
      {{operand, box({64, inner_block})}, {operand, box({inner_block, output_columns})}},
      format(Precision::f16(), output_order), std::move(output));
}

inline low::graph::KernelRun fill_run(std::uint32_t bytes = 96) {
  // The output has bytes / 2 elements because F16 takes two bytes: the default 96 gives 48
  // elements, and an odd count rounds down, so 97 also gives 48. With no inputs, the requirements
  // hold no accesses.
  return run_of(k::FillZero{0, bytes, false}, {}, format(), box({bytes / 2}));
}

inline low::graph::KernelRun gelu_run() { return run_of(k::Gelu{}, {{format(), box({4, 8})}}, format(), box({4, 8})); }

inline low::graph::KernelRun reduction_run() {
  // The two inputs hold 48 and 192 elements (192 is 4 × 48), and the 6 × 8 output holds 48.
  return run_of(k::ReductionSum{4}, {{format(), box({48})}, {format(), box({192})}}, format(), box({6, 8}));
}

inline low::graph::KernelRun add_run() {
  return run_of(k::Add{}, {{format(), box({8})}, {format(), box({8})}}, format(), box({8}));
}

// A row-major F16 panel rearranged into `to`; the output view is `extents`.
inline low::graph::KernelRun rearrange_run(ElementOrder to, std::vector<ShardExtent> extents) {
  k::Rearrange kernel{txu_codegen::testing::whole(1, ElementOrder::row_major()), txu_codegen::testing::whole(1, to)};
  // The input and output views share `extents`, so a Rearrange key read from the output sees these
  // same lengths.
  return run_of(kernel, {{format(), extents}}, format(Precision::f16(), to), extents);
}

// A panel in `from` unpacked into row-major order; the input view is `extents`.
inline low::graph::KernelRun unpack_run(ElementOrder from, std::vector<ShardExtent> extents) {
  k::Rearrange kernel{txu_codegen::testing::whole(1, from), txu_codegen::testing::whole(1, ElementOrder::row_major())};
  // The input carries `from` as its format and the output is the default row-major F16.
  return run_of(kernel, {{format(Precision::f16(), from), extents}}, format(), extents);
}

// Query [matrices, query rows, d], key and value [matrices, key rows, d] with a fixed scale.
inline low::graph::KernelRun flash_attention_run(std::uint32_t matrices, std::uint32_t query_rows,
                                                 std::uint32_t key_rows, std::uint32_t dimension,
                                                 std::uint32_t scale_bits) {
  // F32 accumulation and a ValueBits scale are what attention_shape needs to accept the run and
  // keep `scale_bits` unchanged.
  k::FlashAttention kernel{{false, txu_codegen::graph::AttentionScale::value_bits(scale_bits)},
                           mid::operators::AccumulationPrecision::F32};
  // Key and value share key_rows and `dimension`, so the shape has equal query and value widths.
  // For example (2, 16, 32, 64) gives matrices 2, query_rows 16, key_rows 32 and widths 64.
  return run_of(kernel,
                {{format(), box({matrices, query_rows, dimension})},
                 {format(), box({matrices, key_rows, dimension})},
                 {format(), box({matrices, key_rows, dimension})}},
                format(Precision::f32()), box({matrices, query_rows, dimension}));
}

inline low::graph::KernelRun softmax_run(std::uint32_t head_dimension, std::uint32_t key_columns,
                                         std::uint32_t padded_key_columns, std::uint32_t rows) {
  // Input and output are both rows × padded_key_columns, the padded width rather than key_columns.
  return run_of(k::AttentionSoftmax{head_dimension, key_columns, padded_key_columns},
                {{format(), box({rows, padded_key_columns})}}, format(), box({rows, padded_key_columns}));
}

inline low::graph::KernelRun merge_run(std::uint32_t value_dimension, std::uint32_t padded_value_dimension,
                                       std::uint32_t key_block_columns, std::uint32_t rows) {
  // The inputs are rows × key_block_columns and key_block_columns × value_dimension, and the F32
  // output is padded to rows × padded_value_dimension.
  return run_of(k::AttentionMerge{value_dimension, padded_value_dimension, key_block_columns, true, false},
                {{format(), box({rows, key_block_columns})}, {format(), box({key_block_columns, value_dimension})}},
                format(Precision::f32()), box({rows, padded_value_dimension}));
}

// A program of `tile_count` tiles over the kernel runs `runs`; the caller fills the work lists.
inline low::LowProgram program_of(std::uint16_t tile_count, std::vector<low::graph::KernelRun> runs) {
  // The graph is shared, and every tile gets an empty work list with indices 0 … tile_count − 1. A
  // tile_count of 0 gives no tiles.
  auto graph = std::make_shared<low::graph::TileGraph>();
  graph->kernel_runs = std::move(runs);
  graph->tile_count = tile_count;
  low::LowProgram program;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) program.tiles.push_back({{}, tile});
  program.graph = std::move(graph);
  return program;
}

}  // namespace txu_codegen::kernel::testing
