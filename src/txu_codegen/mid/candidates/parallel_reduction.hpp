// Parallel-reduction GEMM candidates: from one output-stationary catalogue GEMM plan, plans that
// split the inner dimension over tile groups and reduce the partial sums afterwards. Grids are
// enumerated as cheap proxies, only the proxy frontier is expanded into plans, and the plans are
// capped to the beam width (or cut to the ones a GEMM plan constraint asks for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/candidates/retain.hpp"
#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/gemm_plan_constraint.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::candidates {

// An output whose columns fall into `groups` equal groups, each padded on its own to a multiple of
// `group_block` columns.
struct ColumnGrouping {
  std::uint32_t group_block = 0;
  std::uint16_t groups = 0;

  friend bool operator==(const ColumnGrouping&, const ColumnGrouping&) = default;
};

// One candidate tile grid of r row, c column and k inner groups, with its cost proxies.
struct ParallelGridProxy {
  std::uint64_t compute_cost = 0;  // cpp x kpp x (4 x rows + 160)
  std::uint64_t traffic_cost = 0;  // kpp x (cpp + rpp) + cpp x (k - 1) x rpp
  std::uint64_t peak_bytes = 0;    // max(left + right + out, 4 x out) per tile
  std::uint64_t idle_tiles = 0;    // tiles the grid leaves unused, modulo 2^16
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t column_blocks = 0;  // the 16-column blocks of the option the grid was made with
  bool grouped = false;

  friend bool operator==(const ParallelGridProxy&, const ParallelGridProxy&) = default;
};

void debug_format(std::string& out, const ParallelGridProxy& proxy);

// The plans of one orientation before they are capped, with the counts the DEBUG event reports.
struct ParallelReductionVariants {
  std::vector<operators::OperatorPlan> plans;
  std::uint64_t generated_grids = 0;
  std::uint64_t proxy_frontier_grids = 0;
  std::uint64_t generated_variants = 0;
  std::uint64_t generated_grouped_variants = 0;
};

// Every grid of one orientation in generation order; nothing when the plan does not qualify.
std::vector<ParallelGridProxy> parallel_grid_proxies(const operators::OperatorPlan& base,
                                                     std::span<const layout::TensorType> input_types,
                                                     const std::optional<ColumnGrouping>& grouping,
                                                     GemmOrientation orientation);

// The proxies no comparable proxy (equal inner partitions and grouping) dominates, sorted by cost.
std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> proxies);

// Steps up to the expansion: qualification, grid enumeration, the frontier (or the constraint's
// grids) and the variants of every chosen grid.
ParallelReductionVariants parallel_reduction_variants(const operators::OperatorPlan& base,
                                                      std::span<const layout::TensorType> input_types,
                                                      bool result_grids, const GemmPlanConstraint* constraint,
                                                      const std::optional<ColumnGrouping>& grouping,
                                                      GemmOrientation orientation);

// Whether `plan` is a parallel-reduction GEMM plan of the family that `constraint` asks for.
bool matches_gemm_plan_constraint(const operators::OperatorPlan& plan, const GemmPlanConstraint& constraint);

// The variants a constraint asks for, in order.
std::vector<operators::OperatorPlan> constrained_parallel_variants(std::vector<operators::OperatorPlan> plans,
                                                                   const GemmPlanConstraint& constraint);

// Emits the DEBUG event "retained parallel GEMM candidates" for one orientation's result.
void log_retained_parallel_candidates(GemmOrientation orientation, const ParallelReductionVariants& variants,
                                      std::span<const operators::OperatorPlan> retained);

// The parallel-reduction plans of one orientation. `constraint` is the operation's matching GEMM
// plan constraint, if any; retention prices on `pool`, the pool the caller runs in.
template <estimate::cycles::CostModel Model>
std::vector<operators::OperatorPlan> parallel_reduction_candidates_for_orientation(
    const operators::OperatorPlan& base, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const PipelineConfig& config, const Model& model, bool result_grids,
    const GemmPlanConstraint* constraint, const std::optional<ColumnGrouping>& grouping, GemmOrientation orientation,
    zelvor::WorkerPool& pool) {
  ParallelReductionVariants variants =
      parallel_reduction_variants(base, input_types, result_grids, constraint, grouping, orientation);
  std::vector<operators::OperatorPlan> retained =
      constraint != nullptr ? constrained_parallel_variants(std::move(variants.plans), *constraint)
                            : retain_operator_candidates(std::move(variants.plans), input_types, output_shape, model,
                                                         std::max<std::size_t>(config.beam_width, 1), pool);
  log_retained_parallel_candidates(orientation, variants, retained);
  return retained;
}

// The `Normal` plans followed by the `Swapped` ones.
template <estimate::cycles::CostModel Model>
std::vector<operators::OperatorPlan> parallel_reduction_candidates(
    const operators::OperatorPlan& base, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const PipelineConfig& config, const Model& model, bool result_grids,
    const GemmPlanConstraint* constraint, const std::optional<ColumnGrouping>& grouping, zelvor::WorkerPool& pool) {
  std::vector<operators::OperatorPlan> plans =
      parallel_reduction_candidates_for_orientation(base, input_types, output_shape, config, model, result_grids,
                                                    constraint, grouping, GemmOrientation::Normal, pool);
  std::vector<operators::OperatorPlan> swapped =
      parallel_reduction_candidates_for_orientation(base, input_types, output_shape, config, model, result_grids,
                                                    constraint, grouping, GemmOrientation::Swapped, pool);
  plans.insert(plans.end(), std::make_move_iterator(swapped.begin()), std::make_move_iterator(swapped.end()));
  return plans;
}

}  // namespace txu_codegen::mid::candidates
