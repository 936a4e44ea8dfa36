// The parts of plan application that need no cost model: conversion records, deferred claims, the
// TRACE event, the operation's costs and the branch's memory peaks.
#include "txu_codegen/mid/planner/apply_plan.hpp"

#include <algorithm>

#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "txu_codegen/estimate/tensor.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner {

namespace {

// Serves both as the filter checked by log::enabled and as the event target; a capture of
// "txu_codegen::mid::planner=trace" sees these events.
constexpr char kTarget[] = "txu_codegen::mid::planner";

using operators::OperandMaterialization;
using zelvor::saturating_add;

}  // namespace

// Only Operator operations are scanned, so conversions never contribute. Empty deferred-input
// slots are skipped, and a value claimed twice appears once in the set.
std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations) {
  std::set<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    const auto* op = operation.kind.get_if<MidOperationKind::Operator>();
    if (op == nullptr) continue;
    for (const auto& input : op->deferred_inputs) {
      if (input) claims.insert(input->deferred_value);
    }
  }
  return claims;
}

// Worked example: a 32 x 32 f32 tensor on one tile has S = 4,096 bytes, giving 1,024 elements and
// T = 2,048 bytes at f16. That yields ceil(6,144 / 8) + 11 = 779. The saturating arithmetic keeps
// huge shards from wrapping around.
std::uint64_t cast_cycles(const layout::TensorType& from, layout::Precision to) {
  const std::uint64_t source = estimate::tensor::maximum_shard_bytes(from);
  const std::uint64_t elements = zelvor::ceil_div(source, from.format.precision.element_size());
  const std::uint64_t target = zelvor::saturating_mul(elements, to.element_size());
  return saturating_add(zelvor::ceil_div(saturating_add(source, target), 8), 11);
}

operators::ConversionStrategy layout_change_strategy(const layout::ElementOrder& from, const layout::ElementOrder& to) {
  return from == to ? operators::ConversionStrategy::DirectRetile
                    : operators::ConversionStrategy::StageLogicalThenTransform;
}

// Compares the whole Layout, so a difference in memory class alone counts as a change and yields a
// conversion.
bool layouts_differ(const layout::Layout& a, const layout::Layout& b) { return !(a == b); }

namespace internal {

// The converted value keeps the shape, source graph value and storage root of the original; only
// its format changes.
MidValueId append_conversion(MidValueId value, const layout::TensorFormat& target,
                             operators::ConversionStrategy strategy, bool dispatch_slices, graph::OperationId source,
                             std::uint64_t cycles, std::uint64_t exchange_cycles, LoweringState& state,
                             std::vector<MidOperation>& operations) {
  const MidValue from = state.value(value);
  const MidValueId converted =
      state.push(layout::TensorType{from.tensor_type.shape, target}, from.source, from.storage_root);
  // A conversion of a parameter is itself marked a parameter, so every copy derived from a weight
  // stays a parameter.
  if (state.parameters.contains(value)) state.parameters.insert(converted);
  operators::ConversionPlan plan;
  plan.input = operators::OperandRequirement{from.tensor_type.format, 8, 0, LocalOperandStaging::Direct,
                                             OperandMaterialization::Complete};
  // A LocalKernel conversion (a cast) is always fully materialized, even when dispatch slices are
  // requested; only a layout change can be sliced.
  const bool slices = dispatch_slices && strategy != operators::ConversionStrategy::LocalKernel;
  plan.output =
      operators::OperandRequirement{target, 8, 0, LocalOperandStaging::Direct,
                                    slices ? OperandMaterialization::DispatchSlices : OperandMaterialization::Complete};
  plan.strategy = strategy;
  operations.push_back(
      MidOperation{MidOperationKind(std::move(plan)), {value}, {converted}, source, cycles, exchange_cycles});
  return converted;
}

void finish_applied_plan(BeamBranch& branch, const graph::Operation& operation, operators::OperatorPlan plan,
                         std::span<const MidValueId> operand_values, std::span<const MidValueId> ids, MidValueId out,
                         const std::vector<bool>& single_use, std::shared_ptr<const MidProgram> implementation,
                         std::uint64_t cycles, std::uint64_t exchange_cycles) {
  // Deferred input claims.
  std::vector<std::optional<operators::DeferredInputPlan>> claims(ids.size());
  // Bounding by the shortest of the three spans keeps every index below valid in all of them.
  const std::size_t claimable = std::min({ids.size(), operand_values.size(), plan.requirements.inputs.size()});
  for (std::size_t j = 0; j < claimable; ++j) {
    const MidValueId original = operand_values[j];
    // If the operand was converted, a claim is still allowed when this branch holds a
    // dispatch-sliced conversion from the original to ids[j]. In that case the operator reads its
    // slices from the original value.
    if (ids[j] != original) {
      const bool sliced_conversion = std::ranges::any_of(branch.operations, [&](const MidOperation& op) {
        const auto* conversion = op.kind.get_if<operators::ConversionPlan>();
        return conversion != nullptr && op.inputs == std::vector<MidValueId>{original} &&
               op.outputs == std::vector<MidValueId>{ids[j]} &&
               conversion->output.materialization == OperandMaterialization::DispatchSlices;
      });
      if (!sliced_conversion) continue;
    }
    // A claim also requires that the graph value has exactly one use and that the plan reads this
    // input as dispatch slices.
    if (!single_use[j] || plan.requirements.inputs[j].materialization != OperandMaterialization::DispatchSlices) {
      continue;
    }
    // The producer is the operation whose sole output is the original value. A value no operation
    // in the branch produced, such as a region input, gets no claim.
    const auto producer = std::ranges::find_if(
        branch.operations, [&](const MidOperation& op) { return op.outputs == std::vector<MidValueId>{original}; });
    if (producer == branch.operations.end()) continue;
    const auto* op = producer->kind.get_if<MidOperationKind::Operator>();
    if (op == nullptr || !op->plan.deferred_output ||
        op->plan.deferred_output->source_input >= producer->inputs.size()) {
      continue;
    }
    // The claim records the producer's transform, the deferred value, and the producer input it is
    // computed from. In the tests, deferred value 1 comes from source value 0.
    claims[j] = operators::DeferredInputPlan{op->plan.deferred_output->transform, original,
                                             producer->inputs[op->plan.deferred_output->source_input]};
  }

  // The layouts and debug strings are built only when TRACE is enabled for this target.
  if (zelvor::log::enabled(zelvor::log::Level::Trace, kTarget)) {
    std::vector<layout::Layout> input_layouts;
    for (const MidValueId id : ids) input_layouts.push_back(branch.state.value(id).tensor_type.format.layout);
    zelvor::log::event(zelvor::log::Level::Trace, kTarget, "costed operator plan",
                       {{"source", zelvor::debug_string(operation.id)},
                        {"cycles", cycles},
                        {"dispatch", zelvor::debug_string(plan.dispatch)},
                        {"input_layouts", zelvor::debug_string(input_layouts)},
                        {"output_layout", zelvor::debug_string(branch.state.value(out).tensor_type.format.layout)}});
  }

  std::uint64_t own_cycles = cycles;
  std::uint64_t own_exchange = exchange_cycles;
  // A deferred output carries its cost in the plan as the unfused price, and the operation itself
  // is charged zero. For example, 500 and 20 cycles move to unfused_cycles and
  // unfused_exchange_cycles, and estimated_cycles becomes 0.
  if (plan.deferred_output) {
    plan.deferred_output->unfused_cycles = cycles;
    plan.deferred_output->unfused_exchange_cycles = exchange_cycles;
    own_cycles = 0;
    own_exchange = 0;
  }
  std::vector<MidValueId> inputs(ids.begin(), ids.end());
  branch.operations.push_back(MidOperation{
      MidOperationKind(MidOperationKind::Operator{std::move(plan), std::move(claims), std::move(implementation)}),
      inputs,
      {out},
      operation.id,
      own_cycles,
      own_exchange});
  // Only the first result is mapped; at(0) throws if the operation has no results.
  branch.value_map[operation.results.at(0)] = out;

  // The operation's footprint raises the branch's peaks.
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t largest = 0;
  // The output is appended only after the operation has copied inputs, so it counts toward the
  // footprint but not as an operand.
  inputs.push_back(out);
  for (const MidValueId id : inputs) {
    const layout::TensorType& type = branch.state.value(id).tensor_type;
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(type);
    if (type.format.layout.memory_class == layout::MemoryClass::Txu21Interleaved) {
      interleaved = saturating_add(interleaved, bytes);
    } else {
      standard = saturating_add(standard, bytes);
      largest = std::max(largest, bytes);
    }
  }
  estimate::memory::MemoryPeaks& peaks = branch.peaks;
  // Each peak is a maximum over operations, not a sum across them. For example, a 1,048,576-byte
  // interleaved input and a 200,000-byte standard output give a total peak of 1,248,576.
  peaks.peak_standard_bytes = std::max(peaks.peak_standard_bytes, standard);
  peaks.peak_interleaved_bytes = std::max(peaks.peak_interleaved_bytes, interleaved);
  peaks.peak_total_bytes = std::max(peaks.peak_total_bytes, saturating_add(standard, interleaved));
  peaks.maximum_standard_allocation_bytes = std::max(peaks.maximum_standard_allocation_bytes, largest);
  // Recomputed from the updated maxima after every operation, so the overflow always reflects the
  // current largest standard allocation against the interleaved peak.
  peaks.standard_contiguous_overflow = estimate::memory::standard_contiguous_overflow(
      peaks.maximum_standard_allocation_bytes, peaks.peak_interleaved_bytes);
}

}  // namespace internal

}  // namespace txu_codegen::mid::planner
