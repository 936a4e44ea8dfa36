// Cuts an operation's candidate plans down to a width: prices each plan on its own, removes plans
// beaten in every measure within their compatibility class, keeps one representative per family,
// fills up with the best plans and adds at most one equally fast input-format twin per kept plan.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/planner/plan_metrics.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::candidates {

// The metrics of one plan priced alone, and whether its implementation could be built.
struct PricedPlan {
  planner::PlanMetrics metrics;
  bool implementable = false;
};

// Builds the plan's implementation for the operation's current types and reads its estimates.
template <estimate::cycles::CostModel Model>
PricedPlan price_plan(const operators::OperatorPlan& plan, std::span<const layout::TensorType> input_types,
                      const graph::TensorShape& output_shape, const Model& model) {
  const operators::PlanTensorTypes types = plan.tensor_types(input_types, output_shape);
  const auto program = model.implementation(plan, types.inputs, types.output);
  if (!program) return PricedPlan{planner::PlanMetrics::unimplementable(), false};
  return PricedPlan{planner::PlanMetrics::of_program(*program), true};
}

// Every step after pricing; `prices[i]` belongs to `plans[i]`.
std::vector<operators::OperatorPlan> select_retained_candidates(std::vector<operators::OperatorPlan> plans,
                                                                std::span<const PricedPlan> prices, std::size_t width);

// Lists of at most `width` plans come back unchanged and unpriced. Otherwise every plan is priced
// as a parallel map on `pool` (the pool the caller runs in), so the result never depends on the
// number of workers. The result can hold up to twice `width` plans (the twins).
template <estimate::cycles::CostModel Model>
std::vector<operators::OperatorPlan> retain_operator_candidates(std::vector<operators::OperatorPlan> plans,
                                                                std::span<const layout::TensorType> input_types,
                                                                const graph::TensorShape& output_shape,
                                                                const Model& model, std::size_t width,
                                                                zelvor::WorkerPool& pool) {
  if (plans.size() <= width) return plans;
  struct NoError {};
  auto prices =
      pool.ordered_map<PricedPlan, NoError>(plans.size(), [&](std::size_t i) -> std::expected<PricedPlan, NoError> {
        return price_plan(plans[i], input_types, output_shape, model);
      });
  return select_retained_candidates(std::move(plans), *prices, width);
}

}  // namespace txu_codegen::mid::candidates
