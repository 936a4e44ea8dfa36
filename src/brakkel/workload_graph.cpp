// Workload graphs and compiler settings.
#include "brakkel/workload_graph.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/operator/mid_operator.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

namespace graph = txu_codegen::graph;
namespace mid = txu_codegen::mid;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

// Checked before the attention smoke graph gets any value. build_workload also divides the tile
// count by 4 to size the query layout.
constexpr std::uint16_t attention_minimum_tiles = 4;
// The attention benchmark's model width is heads * 72; 16 heads give 1152.
constexpr std::uint32_t attention_head_width = 72;

// Adds the workload's values and operations and declares its output.
zelvor::Result<void> add_workload_graph(graph::ComputeGraph& g, Workload workload, const ShapeOptions& shapes,
                                        const RunSettings& settings) {
  std::uint32_t const tiles = settings.tile_count;
  // Left is [batch, tiles, 64] and right is one shared [1, 64, tiles*64] matrix. The single
  // output, their product, has 64 tiles giving [3, 64, 4096] when batch is 3.
  auto gemm_workload = [&](std::uint32_t batch) -> zelvor::Result<void> {
    ZELVOR_TRY_ASSIGN(auto left, zelvor::lift(g.host_input("left", {batch, tiles, 64})));
    ZELVOR_TRY_ASSIGN(auto right, zelvor::lift(g.parameter("right", {1, 64, tiles * 64})));
    ZELVOR_TRY_ASSIGN(auto product, zelvor::lift(g.gemm(left, right)));
    return zelvor::lift(g.set_outputs({product}));
  };
  switch (workload) {
    // These add no values and declare no outputs, so the graph stays empty.
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      return {};
    case Workload::GemmSmoke:
      return gemm_workload(1);
    case Workload::BatchedGemmSmoke:
      return gemm_workload(3);
    // Two gemm-then-gelu layers over a [tiles, 64] input with two 64x64 weights, which makes four
    // operations in all.
    case Workload::MlpSmoke: {
      ZELVOR_TRY_ASSIGN(auto left, zelvor::lift(g.host_input("left", {tiles, 64})));
      ZELVOR_TRY_ASSIGN(auto right0, zelvor::lift(g.parameter("right.0", {64, 64})));
      ZELVOR_TRY_ASSIGN(auto right1, zelvor::lift(g.parameter("right.1", {64, 64})));
      ZELVOR_TRY_ASSIGN(auto x, zelvor::lift(g.gemm(left, right0)));
      ZELVOR_TRY_ASSIGN(x, zelvor::lift(g.gelu(x)));
      ZELVOR_TRY_ASSIGN(x, zelvor::lift(g.gemm(x, right1)));
      ZELVOR_TRY_ASSIGN(x, zelvor::lift(g.gelu(x)));
      return zelvor::lift(g.set_outputs({x}));
    }
    case Workload::AttentionSmoke: {
      // Refused before any value is added, so a too-small tile count leaves the graph untouched.
      if (settings.tile_count < attention_minimum_tiles) {
        return std::unexpected(
            zelvor::Error(fmt::format("attention workload requires at least {} tiles", attention_minimum_tiles)));
      }
      // The shapes are fixed and do not depend on any shape option: 17 query rows against 19 key
      // and value rows, each in 4 groups of width 72.
      ZELVOR_TRY_ASSIGN(auto query, zelvor::lift(g.host_input("query", {4, 17, 72})));
      ZELVOR_TRY_ASSIGN(auto key, zelvor::lift(g.host_input("key", {4, 19, 72})));
      ZELVOR_TRY_ASSIGN(auto value, zelvor::lift(g.host_input("value", {4, 19, 72})));
      ZELVOR_TRY_ASSIGN(auto output, zelvor::lift(g.flash_attention(query, key, value)));
      return zelvor::lift(g.set_outputs({output}));
    }
    case Workload::GemmBenchmark: {
      ZELVOR_TRY(validate_benchmark_shape(shapes.benchmark_rows, shapes.benchmark_inner, shapes.benchmark_columns));
      ZELVOR_TRY_ASSIGN(auto left, zelvor::lift(g.host_input("left", {shapes.benchmark_rows, shapes.benchmark_inner})));
      ZELVOR_TRY_ASSIGN(auto right,
                        zelvor::lift(g.parameter("right", {shapes.benchmark_inner, shapes.benchmark_columns})));
      ZELVOR_TRY_ASSIGN(auto product, zelvor::lift(g.gemm(left, right)));
      return zelvor::lift(g.set_outputs({product}));
    }
    case Workload::SiglipMlpBenchmark: {
      std::uint32_t const dim = shapes.mlp_dim;
      std::uint32_t const hidden = settings.mlp_hidden_dimension;
      ZELVOR_TRY(validate_mlp_benchmark_shape(shapes.mlp_batch, shapes.mlp_tokens, dim, hidden));
      std::uint32_t const blocks = shapes.mlp_blocks;
      // Checked after the shape validation, so a bad dimension is reported first.
      if (blocks == 0) return std::unexpected(zelvor::Error("--mlp-blocks must be nonzero"));
      ZELVOR_TRY_ASSIGN(auto left, zelvor::lift(g.host_input("left", {shapes.mlp_batch, shapes.mlp_tokens, dim})));
      std::vector<graph::ValueId> ups;
      std::vector<graph::ValueId> downs;
      // Weights are added block by block, up before down, so the inputs run left, up0, down0, up1,
      // down1, and so on. The SiglipMlpBenchmark case of build_workload relies on this order.
      for (std::uint32_t block = 0; block < blocks; ++block) {
        ZELVOR_TRY_ASSIGN(auto up, zelvor::lift(g.parameter(mlp_weight_name(blocks, block, 0), {1, dim, hidden})));
        ZELVOR_TRY_ASSIGN(auto down, zelvor::lift(g.parameter(mlp_weight_name(blocks, block, 1), {1, hidden, dim})));
        ups.push_back(up);
        downs.push_back(down);
      }
      // A single block is built inline as three operations, with no value sequences and no repeat.
      if (blocks == 1) {
        ZELVOR_TRY_ASSIGN(auto x, zelvor::lift(g.gemm(left, ups[0])));
        ZELVOR_TRY_ASSIGN(x, zelvor::lift(g.gelu(x)));
        ZELVOR_TRY_ASSIGN(x, zelvor::lift(g.gemm(x, downs[0])));
        return zelvor::lift(g.set_outputs({x}));
      }
      // With several blocks, all weights go into two sequences and one repeat operation walks
      // them. Each iteration takes the carried value and that block's up and down weights.
      ZELVOR_TRY_ASSIGN(auto up_sequence, zelvor::lift(g.value_sequence("MLP up weights", ups)));
      ZELVOR_TRY_ASSIGN(auto down_sequence, zelvor::lift(g.value_sequence("MLP down weights", downs)));
      ZELVOR_TRY_ASSIGN(auto results,
                        zelvor::lift(g.repeat(blocks, {left}, {}, {up_sequence, down_sequence},
                                              [](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                                  -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                                                // carried[0] starts as `left`, and iterated[0] and
                                                // iterated[1] are this block's up and down weights.
                                                // The returned h is carried into the next block.
                                                ZELVOR_TRY_ASSIGN(auto h, body.gemm(args.carried[0], args.iterated[0]));
                                                ZELVOR_TRY_ASSIGN(h, body.gelu(h));
                                                ZELVOR_TRY_ASSIGN(h, body.gemm(h, args.iterated[1]));
                                                return std::vector<graph::ValueId>{h};
                                              })));
      // The repeat's first result, the value carried out of the last block, is the graph output.
      return zelvor::lift(g.set_outputs({results.front()}));
    }
    case Workload::SiglipAttentionBenchmark: {
      // The width is computed in 64 bits so the check below can catch a head count whose width
      // would not fit in 32 bits.
      std::uint64_t const width = std::uint64_t{shapes.attention_heads} * attention_head_width;
      if (width > UINT32_MAX) return std::unexpected(zelvor::Error("attention model width overflow"));
      auto const w = static_cast<std::uint32_t>(width);
      // The token count 729 is fixed; only the batch and the width come from the options.
      ZELVOR_TRY_ASSIGN(auto input, zelvor::lift(g.host_input("input", {shapes.attention_batch, 729, w})));
      std::vector<graph::ValueId> heads;
      std::vector<graph::ValueId> weights;
      for (char const* name : {"query.weight", "key.weight", "value.weight"}) {
        ZELVOR_TRY_ASSIGN(auto weight, zelvor::lift(g.parameter(name, {w, w})));
        weights.push_back(weight);
      }
      // Each of query, key and value is input times its weight, then split into heads. `heads`
      // keeps that order for flash_attention.
      for (graph::ValueId weight : weights) {
        ZELVOR_TRY_ASSIGN(auto product, zelvor::lift(g.gemm(input, weight)));
        ZELVOR_TRY_ASSIGN(auto projected, zelvor::lift(g.split_heads(product, shapes.attention_heads)));
        heads.push_back(projected);
      }
      ZELVOR_TRY_ASSIGN(auto output, zelvor::lift(g.flash_attention(heads[0], heads[1], heads[2])));
      return zelvor::lift(g.set_outputs({output}));
    }
  }
  // Reached only if `workload` holds a value outside the listed enumerators.
  return {};
}

// Rejects only gemm candidates whose multiply precision is not f16; every other operator kind is
// kept.
bool keeps_candidate(const mid::catalogue::OperatorCandidate& candidate) {
  auto const* gemm = candidate.plan.op.get_if<mid::operators::MidOperator::Gemm>();
  return gemm == nullptr || gemm->multiply == Precision::f16();
}

}  // namespace

// Starts from the defaults for `tile_count` and applies the options one after another. Each with_
// call consumes `config` and returns the updated one, so the result must be reassigned.
zelvor::Result<mid::PipelineConfig> compiler_settings(const CompilerOptions& options, std::uint16_t tile_count) {
  mid::PipelineConfig config(tile_count);
  config = std::move(config).with_exchange_schedule_finalists(options.exchange_schedule_finalists);
  // The option's number is cast straight to the enum, so the two numberings have to agree.
  config.attention_strategy = static_cast<mid::AttentionStrategy>(options.attention_strategy);
  // Constraints are added in the order the options list them.
  for (mid::GemmPlanConstraint const& constraint : options.gemm_plan_constraint) {
    config = std::move(config).with_gemm_plan_constraint(constraint);
  }
  if (options.tile_memory_budget_kib) {
    // 2^54 KiB is 2^64 bytes, one more than a uint64 can hold. Refusing that value and anything
    // above keeps the multiplication below from overflowing; 256 KiB becomes 262144 bytes.
    if (*options.tile_memory_budget_kib >= (std::uint64_t{1} << 54)) {
      return std::unexpected(zelvor::Error("tile SRAM budget overflow"));
    }
    config.tile_memory_budget = *options.tile_memory_budget_kib * 1024;
  }
  config.exchange_diagnostics = options.exchange_diagnostics;
  // --stream-conversions wins when both flags are given. With neither flag, the default mode of
  // the config stays.
  if (options.stream_conversions) {
    config.conversion_mode = mid::ConversionMode::Stream;
  } else if (options.materialize_conversions) {
    config.conversion_mode = mid::ConversionMode::Materialize;
  }
  return config;
}

zelvor::Result<void> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
  // For example, inner 96 is refused because it is not a multiple of 64, while columns 48 are
  // accepted because 48 = 3*16.
  if (rows == 0 || inner == 0 || columns == 0 || inner % 64 != 0 || columns % 16 != 0) {
    return std::unexpected(zelvor::Error(
        "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16"));
  }
  return {};
}

zelvor::Result<void> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens, std::uint32_t dim,
                                                  std::uint32_t hidden) {
  // Model dimension 96 is refused and 128 is accepted; hidden only has to be nonzero.
  if (batch == 0 || tokens == 0 || dim == 0 || hidden == 0 || dim % 64 != 0) {
    return std::unexpected(zelvor::Error(
        "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of "
        "64"));
  }
  return {};
}

// With two blocks, block 1 and kind 0 give "right.1.0"; with one block, kind 1 gives "right.1".
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t kind) {
  if (blocks == 1) return fmt::format("right.{}", kind);
  return fmt::format("right.{}.{}", block, kind);
}

zelvor::Result<WorkloadBuild> build_workload(Workload workload, const ShapeOptions& shapes,
                                             const CompilerOptions& compiler, const RunSettings& settings) {
  // The compiler settings come first, so an options error is returned before any graph is built.
  ZELVOR_TRY_ASSIGN(auto pipeline, compiler_settings(compiler, settings.tile_count));
  WorkloadBuild build{.graph = {}, .pipeline = std::move(pipeline)};
  // The graph has to exist before the formats below, because formats are keyed by the values of
  // its inputs.
  ZELVOR_TRY(add_workload_graph(build.graph, workload, shapes, settings));

  mid::PipelineConfig& config = build.pipeline;
  auto const& inputs = build.graph.inputs();
  std::uint16_t const tiles = settings.tile_count;
  bool const profiled = compiler.profile;
  // Returns the value of the graph input with this name. It is called only with names that the
  // workload's graph adds.
  auto input_named = [&](std::string_view name) {
    auto const found = std::ranges::find(inputs, name, &graph::GraphInput::name);
    return found->value;
  };
  // Pins an input to f16 with the given layout, so the compiler does not choose it.
  auto fixed = [&](std::string_view name, Layout layout) {
    config = std::move(config).with_input(input_named(name),
                                          TensorFormat{.precision = Precision::f16(), .layout = std::move(layout)});
  };
  // Lets the compiler choose the layout of every input at f16, in graph input order.
  auto automatic_all = [&] {
    for (graph::GraphInput const& input : inputs) {
      config = std::move(config).with_automatic_input(input.value, Precision::f16());
    }
  };
  switch (workload) {
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      break;
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
      fixed("left", Layout::amp_left(64, tiles));
      fixed("right", Layout::block_major_matrix(64, tiles));
      break;
    case Workload::MlpSmoke:
      fixed("left", Layout::amp_left(64, tiles));
      fixed("right.0", Layout::block_major_matrix(64, tiles));
      fixed("right.1", Layout::block_major_matrix(64, tiles));
      break;
    case Workload::AttentionSmoke:
      // Query groups are tiles / 4, capped at 17. So 4 tiles give 1, 64 give 16, and 1472 give
      // 368, which is capped to 17. The cap keeps the cast in range.
      fixed("query", Layout::attention_output(4, static_cast<std::uint16_t>(std::min(tiles / 4, 17))));
      fixed("key", Layout::attention_output(4, 1));
      fixed("value", Layout::attention_output(4, 1));
      config.profiling = profiled;
      // Clears every operator candidate and forces materialized conversions, overriding
      // --stream-conversions or any other conversion option.
      config.candidates.clear();
      config.conversion_mode = mid::ConversionMode::Materialize;
      break;
    case Workload::GemmBenchmark:
      automatic_all();
      config.profiling = profiled;
      break;
    case Workload::SiglipMlpBenchmark:
      // The graph adds left, then the weights block by block; the formats go left, every up
      // weight, then every down weight.
      config = std::move(config).with_automatic_input(inputs[0].value, Precision::f16());
      // Odd indices hold the up weights (1, 3, ...) and even indices from 2 hold the down weights,
      // which follows the order in which add_workload_graph adds them.
      for (std::size_t i = 1; i < inputs.size(); i += 2) {
        config = std::move(config).with_automatic_input(inputs[i].value, Precision::f16());
      }
      for (std::size_t i = 2; i < inputs.size(); i += 2) {
        config = std::move(config).with_automatic_input(inputs[i].value, Precision::f16());
      }
      config.profiling = profiled;
      break;
    case Workload::SiglipAttentionBenchmark:
      automatic_all();
      config.profiling = profiled;
      // Removes the candidates that keeps_candidate rejects, leaving only f16 gemm plans and
      // non-gemm operators.
      std::erase_if(config.candidates, [](auto const& candidate) { return !keeps_candidate(candidate); });
      break;
  }
  return build;
}

}  // namespace brakkel
