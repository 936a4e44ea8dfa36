// The candidate operator plans of one graph operation: direct attention plans, head-split view
// plans, format-following linear plans of unary operations, and the matching catalogue templates
// specialised to the operands, expanded by parallel reduction and parameter storage and checked;
// then filtered by memory fit and by the operation's GEMM plan constraint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"
#include "txu_codegen/mid/candidates/parameter_storage.hpp"
#include "txu_codegen/mid/catalogue/operator_candidate.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/pipeline_config.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::candidates {

// Plans in insertion order without repeats.
class PlanList {
 public:
  bool contains(const operators::OperatorPlan& plan) const;
  // Appends the plan unless an equal one is held.
  void push(operators::OperatorPlan plan);
  const std::vector<operators::OperatorPlan>& plans() const { return plans_; }
  std::vector<operators::OperatorPlan>& mutable_plans() { return plans_; }
  std::vector<operators::OperatorPlan> into_vector() && { return std::move(plans_); }

 private:
  std::vector<operators::OperatorPlan> plans_;
  std::unordered_multimap<std::size_t, std::size_t> positions_by_hash_;
};

// The first GEMM plan constraint of the configuration for this operation, if any.
const GemmPlanConstraint* matching_gemm_plan_constraint(const PipelineConfig& config, graph::OperationId operation);

// Whether the catalogue step still runs after the plans built directly for the operation.
enum class DirectPlans : std::uint8_t { ContinueWithCatalogue, Finished };

// The attention, head-split view and linear-layout plans, appended to `result`.
DirectPlans direct_operation_plans(const graph::Operation& operation, std::span<const layout::TensorType> input_types,
                                   const graph::TensorShape& output_shape, const PipelineConfig& config,
                                   std::span<const layout::Layout> consumer_layouts, PlanList& result);

// The catalogue template bound to the operation's operands, or nothing when it does not match.
std::optional<operators::OperatorPlan> specialise_candidate(const catalogue::OperatorCandidate& candidate,
                                                            const graph::OperationKind& kind,
                                                            std::span<const layout::TensorType> input_types);

// Adds the independent parameter storage variants of every flagged operand to `working`.
void add_parameter_storage_variants(std::vector<operators::OperatorPlan>& working,
                                    std::span<const layout::TensorType> input_types,
                                    std::span<const std::uint8_t> parameter_inputs, const PipelineConfig& config);

// Structural checks of a catalogue-derived plan; nothing when it fails, else the plan with its
// output aliasing resolved to the inputs it can really alias.
std::optional<operators::OperatorPlan> checked_plan(operators::OperatorPlan plan,
                                                    std::span<const layout::TensorType> input_types,
                                                    const graph::TensorShape& output_shape);

// The plans of one operation: those the search applies, and those the memory fit removed, which
// serve only to report how far the operation exceeds tile memory when nothing else is left.
struct OperationPlans {
  std::vector<operators::OperatorPlan> fitting;
  std::vector<operators::OperatorPlan> beyond_memory;
};

// The memory fit and the constraint filter (with its INFO event); the constraint filter also
// applies to the plans beyond memory.
OperationPlans filter_operation_plans(PlanList result, std::span<const layout::TensorType> input_types,
                                      const graph::TensorShape& output_shape, const PipelineConfig& config,
                                      const GemmPlanConstraint* constraint, zelvor::WorkerPool& pool);

// The plans of one operation; never fails (plans that cannot be built or checked are left out).
// `parameter_inputs` flags the operands that hold parameters; `result_grids`, `grouping` and
// `consumer_layouts` come from the beam search.
template <estimate::cycles::CostModel Model>
OperationPlans plans(const graph::Operation& operation, std::span<const layout::TensorType> input_types,
                     std::span<const std::uint8_t> parameter_inputs, const graph::TensorShape& output_shape,
                     const PipelineConfig& config, const Model& model, bool result_grids,
                     const std::optional<ColumnGrouping>& grouping, std::span<const layout::Layout> consumer_layouts,
                     zelvor::WorkerPool& pool) {
  const GemmPlanConstraint* constraint = matching_gemm_plan_constraint(config, operation.id);
  PlanList result;
  if (direct_operation_plans(operation, input_types, output_shape, config, consumer_layouts, result) ==
      DirectPlans::Finished) {
    return OperationPlans{std::move(result).into_vector(), {}};
  }
  // Each template is specialised, expanded and checked on its own, in parallel; the plans are
  // then gathered in catalogue order.
  struct NoError {};
  auto expanded = pool.ordered_map<std::vector<operators::OperatorPlan>, NoError>(
      config.candidates.size(), [&](std::size_t c) -> std::expected<std::vector<operators::OperatorPlan>, NoError> {
        std::optional<operators::OperatorPlan> specialised =
            specialise_candidate(config.candidates[c], operation.kind, input_types);
        if (!specialised) return std::vector<operators::OperatorPlan>{};
        std::vector<operators::OperatorPlan> working = parallel_reduction_candidates(
            *specialised, input_types, output_shape, config, model, result_grids, constraint, grouping, pool);
        working.insert(working.begin(), std::move(*specialised));
        add_parameter_storage_variants(working, input_types, parameter_inputs, config);
        std::vector<operators::OperatorPlan> checked;
        for (operators::OperatorPlan& plan : working) {
          if (auto ok = checked_plan(std::move(plan), input_types, output_shape)) checked.push_back(std::move(*ok));
        }
        return checked;
      });
  for (std::vector<operators::OperatorPlan>& plans_of_template : *expanded) {
    for (operators::OperatorPlan& plan : plans_of_template) result.push(std::move(plan));
  }
  return filter_operation_plans(std::move(result), input_types, output_shape, config, constraint, pool);
}

}  // namespace txu_codegen::mid::candidates
