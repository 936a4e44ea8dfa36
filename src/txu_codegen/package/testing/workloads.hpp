// Compute graphs of the test driver's smoke workloads, for package-build tests.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::package::testing {

struct Workload {
  txu_codegen::graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

// The planned finalists of `graph` under `pipeline`, best first, as the package build plans them.
inline std::expected<std::vector<mid::MidProgram>, mid::LoweringError> plan_finalists(
    const txu_codegen::graph::ComputeGraph& graph, const mid::PipelineConfig& pipeline) {
  estimate::cycles::Txu21CostModel const model;
  return mid::lower_finalists(graph, pipeline, model, pipeline.exchange_schedule_finalists);
}

// [1, tiles, 64] times [1, 64, tiles × 64], the left input and the right parameter in fixed formats.
inline Workload gemm_smoke(std::uint16_t tiles) {
  using mid::layout::Layout;
  using mid::layout::Precision;
  using mid::layout::TensorFormat;
  Workload w{{}, mid::PipelineConfig(tiles)};
  auto const left = *w.graph.host_input("left", {1, tiles, 64});
  auto const right = *w.graph.parameter("right", {1, 64, std::uint32_t{tiles} * 64});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  w.config = std::move(w.config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

// The mlp-smoke workload: GeLU(GeLU(left × first) × second), left [tiles, 64], both weights [64, 64].
inline Workload mlp_smoke(std::uint16_t tiles) {
  using mid::layout::Layout;
  using mid::layout::Precision;
  using mid::layout::TensorFormat;
  Workload w{{}, mid::PipelineConfig(tiles)};
  auto const left = *w.graph.host_input("left", {tiles, 64});
  auto const first = *w.graph.parameter("right.0.0", {64, 64});
  auto const second = *w.graph.parameter("right.1.0", {64, 64});
  auto const hidden = *w.graph.gelu(*w.graph.gemm(left, first));
  (void)w.graph.set_outputs({*w.graph.gelu(*w.graph.gemm(hidden, second))});
  w.config = std::move(w.config).with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
  for (auto const weight : {first, second}) {
    w.config =
        std::move(w.config).with_input(weight, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  }
  return w;
}

}  // namespace txu_codegen::package::testing
