// The two inputs of a package build for one run: the workload's compute graph, whose value names
// are the package's binding names, and the compiler settings taken from the options.
#pragma once

#include <cstdint>
#include <string>

#include "brakkel/arguments.hpp"
#include "brakkel/option_groups.hpp"
#include "brakkel/run_settings.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

struct WorkloadBuild {
  txu_codegen::graph::ComputeGraph graph;
  txu_codegen::mid::PipelineConfig pipeline;
};

// The compiler settings of the options, before any workload-specific setting.
zelvor::Result<txu_codegen::mid::PipelineConfig> compiler_settings(const CompilerOptions& options,
                                                                   std::uint16_t tile_count);

// Rows, inner and columns nonzero; inner a multiple of 64, columns a multiple of 16.
zelvor::Result<void> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns);
// Batch, tokens and hidden dimension nonzero; model dimension a nonzero multiple of 64.
zelvor::Result<void> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens, std::uint32_t dim,
                                                  std::uint32_t hidden);

// The name of MLP weight `kind` (0 up, 1 down) of `block`: "right.{kind}" with one block,
// "right.{block}.{kind}" with several.
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t kind);

// The workload's graph with its declared output and the compiler settings, input formats,
// profiling switch and operator candidates that go with it.
zelvor::Result<WorkloadBuild> build_workload(Workload workload, const ShapeOptions& shapes,
                                             const CompilerOptions& compiler, const RunSettings& settings);

}  // namespace brakkel
