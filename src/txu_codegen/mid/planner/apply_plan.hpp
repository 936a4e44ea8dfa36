// Extends a beam branch by one operation lowered with one plan: every operand is brought into the
// format the plan requires by priced casts and layout conversions (`ensure_format`), a single-use
// operand may claim its producer's deferred output, the plan is priced through the cost model, the
// result value is recorded and the branch's memory peaks are raised.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/planner/beam_branch.hpp"
#include "txu_codegen/mid/planner/lowering_state.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::planner {

// The mid values that deferred input plans of the operations claim.
std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations);

// The cycles of casting a tensor of this type to `to`: ceil((S + T) / 8) + 11 with S its largest
// shard bytes and T the same elements at the target precision.
std::uint64_t cast_cycles(const layout::TensorType& from, layout::Precision to);

// DirectRetile between equal element orders, StageLogicalThenTransform otherwise.
operators::ConversionStrategy layout_change_strategy(const layout::ElementOrder& from, const layout::ElementOrder& to);

// Whether two types differ in element order, tiling or memory class (precision and shape aside).
bool layouts_differ(const layout::Layout& a, const layout::Layout& b);

namespace internal {

// Appends a converted copy of `value` in `target` with its conversion; returns the new value.
MidValueId append_conversion(MidValueId value, const layout::TensorFormat& target,
                             operators::ConversionStrategy strategy, bool dispatch_slices, graph::OperationId source,
                             std::uint64_t cycles, std::uint64_t exchange_cycles, LoweringState& state,
                             std::vector<MidOperation>& operations);

// Everything of plan application after pricing: claims, event, costs, the operation, the peaks.
void finish_applied_plan(BeamBranch& branch, const graph::Operation& operation, operators::OperatorPlan plan,
                         std::span<const MidValueId> operand_values, std::span<const MidValueId> ids, MidValueId out,
                         const std::vector<bool>& single_use, std::shared_ptr<const MidProgram> implementation,
                         std::uint64_t cycles, std::uint64_t exchange_cycles);

}  // namespace internal

// The value holding `value` in the `required` format: the value itself when it already is, or an
// automatic input given the required layout; otherwise a cast to the required precision and then a
// layout change, each appended as a priced conversion. `dispatch_slices` marks a layout change that
// only serves a consumer reading dispatch slices.
template <estimate::cycles::CostModel Model>
MidValueId ensure_format(MidValueId value, layout::TensorFormat required, bool dispatch_slices,
                         graph::OperationId source, const Model& model, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  if (state.retarget_automatic_input(value, required.layout) &&
      state.value(value).tensor_type.format.precision == required.precision) {
    return value;
  }
  MidValueId current = value;
  // First the precision, in the current layout.
  {
    const layout::TensorType& type = state.value(current).tensor_type;
    if (type.format.precision != required.precision) {
      const std::uint64_t cycles = cast_cycles(type, required.precision);
      const layout::TensorFormat target{required.precision, type.format.layout};
      current = internal::append_conversion(current, target, operators::ConversionStrategy::LocalKernel, false, source,
                                            cycles, 0, state, operations);
    }
  }
  // Then the layout.
  const layout::TensorType type = state.value(current).tensor_type;
  if (layouts_differ(type.format.layout, required.layout)) {
    const operators::ConversionStrategy strategy =
        layout_change_strategy(type.format.layout.order, required.layout.order);
    const estimate::cycles::RearrangementCost cost =
        model.rearrangement_cost(type.shape, required.precision, strategy, type.format.layout, required.layout);
    current = internal::append_conversion(current, required, strategy, dispatch_slices, source, cost.cycles,
                                          cost.exchange_cycles, state, operations);
  }
  return current;
}

// A new branch: `branch` with `operation` lowered by `plan`. `use_counts` counts the uses of each
// graph value in the region. Never fails; a plan without implementation costs u64::MAX cycles.
template <estimate::cycles::CostModel Model>
BeamBranch apply_selected_plan(const BeamBranch& branch, const graph::Operation& operation,
                               const graph::TensorShape& output_shape,
                               const std::map<graph::ValueId, std::size_t>& use_counts, const Model& model,
                               operators::OperatorPlan plan) {
  BeamBranch next = branch;
  next.estimate.reset();
  const std::size_t operand_count = operation.inputs.size();
  std::vector<bool> single_use(operand_count);
  std::vector<MidValueId> operand_values(operand_count);
  for (std::size_t i = 0; i < operand_count; ++i) {
    const auto count = use_counts.find(operation.inputs[i]);
    single_use[i] = count != use_counts.end() && count->second == 1;
    operand_values[i] = next.value_map.at(operation.inputs[i]);
  }

  std::vector<MidValueId> ids;
  std::vector<layout::TensorType> read_types;
  const std::size_t converted = std::min(operand_count, plan.requirements.inputs.size());
  for (std::size_t j = 0; j < converted; ++j) {
    const operators::OperandRequirement& requirement = plan.requirements.inputs[j];
    const bool slices = requirement.materialization == operators::OperandMaterialization::DispatchSlices;
    const std::size_t before = next.operations.size();
    const MidValueId id =
        ensure_format(operand_values[j], requirement.format, slices, operation.id, model, next.state, next.operations);
    layout::TensorType read_type = next.state.value(id).tensor_type;
    if (next.operations.size() > before) {
      MidOperation& last = next.operations.back();
      const auto* conversion = last.kind.get_if<operators::ConversionPlan>();
      if (conversion != nullptr &&
          conversion->output.materialization == operators::OperandMaterialization::DispatchSlices) {
        // The operator reads the slices it needs straight from the conversion's input; the price
        // of the rearrangement moves into the operator below.
        last.estimated_cycles = 0;
        last.estimated_exchange_cycles = 0;
        read_type = next.state.value(last.inputs.at(0)).tensor_type;
      }
    }
    ids.push_back(id);
    read_types.push_back(std::move(read_type));
  }

  const MidValueId out = next.state.push(layout::TensorType{output_shape, plan.requirements.output.format},
                                         operation.results.at(0), std::nullopt);
  std::vector<layout::TensorType> id_types;
  id_types.reserve(ids.size());
  for (const MidValueId id : ids) id_types.push_back(next.state.value(id).tensor_type);
  std::shared_ptr<const MidProgram> implementation =
      model.implementation(plan, id_types, next.state.value(out).tensor_type);
  std::uint64_t cycles = implementation ? implementation->estimated_cycles : zelvor::u64_max;
  std::uint64_t exchange = implementation ? implementation->estimated_exchange_cycles : 0;

  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (plan.requirements.inputs[j].materialization != operators::OperandMaterialization::DispatchSlices) continue;
    const layout::TensorType& target = id_types[j];
    if (!layouts_differ(read_types[j].format.layout, target.format.layout)) continue;
    const estimate::cycles::RearrangementCost cost =
        model.rearrangement_cost(target.shape, target.format.precision,
                                 layout_change_strategy(read_types[j].format.layout.order, target.format.layout.order),
                                 read_types[j].format.layout, target.format.layout);
    cycles = zelvor::saturating_add(cycles, cost.cycles);
    exchange = zelvor::saturating_add(exchange, cost.exchange_cycles);
  }

  internal::finish_applied_plan(next, operation, std::move(plan), operand_values, ids, out, single_use,
                                std::move(implementation), cycles, exchange);
  return next;
}

}  // namespace txu_codegen::mid::planner
