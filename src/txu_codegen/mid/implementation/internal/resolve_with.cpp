// Resolution of one region: operators replaced by the operations of their implementation programs,
// piecewise conversions and deferred outputs that the region keeps to itself removed and their
// readers redirected, repeat bodies resolved recursively.
#include "txu_codegen/mid/implementation/internal/resolve_with.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/mid/operator/requirements.hpp"
#include "txu_codegen/mid/primitive.hpp"

namespace txu_codegen::mid::implementation::internal {
namespace {

// A removed deferred output: read `source` through `view` instead. `producer` is the removed
// operator's graph operation.
struct DeferredRead {
  MidValueId source;
  graph::view::AxisFactorView view;
  std::optional<graph::OperationId> producer;
};

class RegionResolver {
 public:
  RegionResolver(std::vector<MidValue>& values, std::span<const MidValueId> region_outputs,
                 const Implementer& implement)
      : values_(values), region_outputs_(region_outputs), implement_(implement) {}

  std::optional<std::vector<MidOperation>> run(std::span<const MidOperation> operations) {
    for (const MidOperation& operation : operations) {
      if (!resolve_operation(operation)) return std::nullopt;
    }
    return std::move(resolved_);
  }

 private:
  bool resolve_operation(const MidOperation& operation) {
    const MidOperationKind::Variant& kind = operation.kind.value;
    if (std::holds_alternative<primitive::Primitive>(kind)) {
      produce_deferred(operation.inputs);
      resolved_.push_back(operation);
      return true;
    }
    if (const auto* conversion = std::get_if<operators::ConversionPlan>(&kind)) {
      resolve_conversion(operation, *conversion);
      return true;
    }
    if (const auto* op = std::get_if<MidOperationKind::Operator>(&kind)) {
      if (op->plan.deferred_output && !delivers_region_output(operation)) {
        remove_deferred(operation, *op->plan.deferred_output);
        return true;
      }
      return expand_operator(operation, *op);
    }
    return resolve_repeat(operation, std::get<MidRepeat>(kind));
  }

  // One step of the alias table, no chains: a removed conversion's output stands for the alias of
  // its input, recorded when it was removed.
  MidValueId alias(MidValueId id) const {
    auto found = aliases_.find(id);
    return found == aliases_.end() ? id : found->second;
  }

  bool delivers_region_output(const MidOperation& operation) const {
    return std::ranges::any_of(operation.outputs, [&](MidValueId output) {
      return std::ranges::find(region_outputs_, output) != region_outputs_.end();
    });
  }

  const MidValue& value(MidValueId id) const {
    assert(id.index < values_.size());
    return values_[id.index];
  }

  MidValueId append_value(const layout::TensorType& tensor_type, graph::ValueId source, std::uint16_t tile_offset) {
    MidValueId const id{static_cast<std::uint32_t>(values_.size())};
    values_.push_back(MidValue{tensor_type, id, source, id, tile_offset});
    return id;
  }

  void resolve_conversion(const MidOperation& operation, const operators::ConversionPlan& plan) {
    assert(!operation.inputs.empty() && !operation.outputs.empty());
    if (plan.output.materialization == operators::OperandMaterialization::DispatchSlices &&
        !delivers_region_output(operation)) {
      // Its consumer reads the pieces it needs straight from the conversion's input.
      aliases_[operation.outputs.front()] = alias(operation.inputs.front());
      return;
    }
    produce_deferred(operation.inputs);
    MidOperation kept = operation;
    std::get<operators::ConversionPlan>(kept.kind.value).output.materialization =
        operators::OperandMaterialization::Complete;
    resolved_.push_back(std::move(kept));
  }

  void remove_deferred(const MidOperation& operation, const operators::DeferredOutputPlan& deferred) {
    assert(!operation.outputs.empty());
    assert(deferred.source_input < operation.inputs.size());
    const MidValueId source = alias(operation.inputs[deferred.source_input]);
    // A view of a removed deferred output would read data that nothing writes: that output is
    // produced here instead, so that every recorded source exists.
    produce_deferred(std::span(&source, 1));
    deferred_[operation.outputs.front()] = DeferredRead{source, deferred.transform, operation.source};
  }

  // Readers that cannot read through a view (conversions, repeats, views, reductions,
  // accumulators, primitives of the region itself) need a removed deferred output to exist: the
  // first of them gets a `MaterializeView` of the deferred source into that very value, and later
  // readers read the value itself.
  void produce_deferred(std::span<const MidValueId> reads) {
    for (MidValueId id : reads) {
      auto read = deferred_.find(id);
      if (read == deferred_.end()) continue;
      MidOperation produce;
      produce.kind = primitive::Primitive(primitive::MaterializeView{{}, read->second.view});
      produce.inputs = {read->second.source};
      produce.outputs = {id};
      produce.source = read->second.producer;
      deferred_.erase(read);
      resolved_.push_back(std::move(produce));
    }
  }

  bool resolve_repeat(const MidOperation& operation, const MidRepeat& repeat) {
    // The body gets alias and view tables of its own.
    auto body = resolve_region_with(repeat.body.operations, values_, repeat.body.yields, implement_);
    if (!body) return false;
    produce_deferred(operation.inputs);
    for (const std::vector<MidValueId>& sequence : repeat.sequences) produce_deferred(sequence);
    MidOperation resolved = operation;
    std::get<MidRepeat>(resolved.kind.value).body.operations = std::move(*body);
    resolved_.push_back(std::move(resolved));
    return true;
  }

  bool expand_operator(const MidOperation& operation, const MidOperationKind::Operator& op) {
    assert(!operation.outputs.empty());
    std::vector<MidValueId> inputs;
    inputs.reserve(operation.inputs.size());
    for (MidValueId input : operation.inputs) inputs.push_back(alias(input));

    std::shared_ptr<const MidProgram> implementation;
    if (inputs == operation.inputs && op.implementation) {
      implementation = op.implementation;
    } else {
      std::vector<layout::TensorType> input_types;
      input_types.reserve(inputs.size());
      for (MidValueId input : inputs) input_types.push_back(value(input).tensor_type);
      implementation = implement_(op.plan, input_types, value(operation.outputs.front()).tensor_type);
    }
    if (!implementation) return false;

    // Copied: appending values below may move the value list.
    const graph::ValueId source = value(operation.outputs.front()).source;
    std::uint16_t tile_offset = value(operation.outputs.front()).tile_offset;
    if (const auto* gemm = op.plan.dispatch.get_if<operators::OperatorDispatch::BlockedGemm>()) {
      // A GEMM's working values live with its left matrix-unit operand.
      const std::size_t left = gemm->orientation == operators::GemmOrientation::Normal ? 0 : 1;
      assert(left < inputs.size());
      tile_offset = value(inputs[left]).tile_offset;
    }

    // Implementation identifiers -> program identifiers.
    std::vector<std::optional<MidValueId>> mapped(implementation->values.size());
    const auto bind = [&](MidValueId inner, MidValueId outer) {
      if (inner.index < mapped.size()) mapped[inner.index] = outer;
    };
    for (std::size_t i = 0; i < std::min(implementation->inputs.size(), inputs.size()); ++i) {
      bind(implementation->inputs[i].value, inputs[i]);
    }
    for (std::size_t i = 0; i < std::min(implementation->outputs.size(), operation.outputs.size()); ++i) {
      bind(implementation->outputs[i], operation.outputs[i]);
    }
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      if (!mapped[i]) mapped[i] = append_value(implementation->values[i].tensor_type, source, tile_offset);
    }
    const auto map_ids = [&](std::vector<MidValueId>& ids) {
      for (MidValueId& id : ids) {
        if (id.index >= mapped.size()) return false;
        id = *mapped[id.index];
      }
      return true;
    };

    for (const MidOperation& inner : implementation->operations) {
      // Implementation programs hold primitives only.
      assert(inner.kind.is<primitive::Primitive>());
      MidOperation copy = inner;
      if (!map_ids(copy.inputs) || !map_ids(copy.outputs)) return false;
      copy.source = operation.source;
      auto& step = std::get<primitive::Primitive>(copy.kind.value);
      if (auto* materialize = step.get_if<primitive::Materialize>()) {
        assert(!copy.inputs.empty());
        if (auto read = deferred_.find(copy.inputs.front()); read != deferred_.end()) {
          step = primitive::MaterializeView{std::move(materialize->offsets), read->second.view};
          copy.inputs.front() = read->second.source;
        }
      } else if (const auto* kernel = step.get_if<primitive::Kernel>()) {
        stage_kernel_inputs(copy, kernel->windows.size(), operation.source);
      }
      produce_deferred(copy.inputs);
      resolved_.push_back(std::move(copy));
    }
    return true;
  }

  // Every explicit operand of a kernel that reads a removed deferred output, or lies at another
  // tile offset than the kernel's output, is first copied into a value beside the output.
  void stage_kernel_inputs(MidOperation& kernel, std::size_t explicit_operands,
                           std::optional<graph::OperationId> source) {
    assert(!kernel.outputs.empty());
    const std::uint16_t output_offset = value(kernel.outputs.front()).tile_offset;
    for (std::size_t j = 0; j < std::min(explicit_operands, kernel.inputs.size()); ++j) {
      const MidValueId input = kernel.inputs[j];
      const auto read = deferred_.find(input);
      const bool deferred = read != deferred_.end();
      if (!deferred && value(input).tile_offset == output_offset) continue;
      const layout::TensorType tensor_type = value(input).tensor_type;
      const MidValueId staged = append_value(tensor_type, value(input).source, output_offset);
      MidOperation copy;
      if (deferred) {
        copy.kind = primitive::Primitive(primitive::MaterializeView{{}, read->second.view});
        copy.inputs = {read->second.source};
      } else {
        copy.kind = primitive::Primitive(primitive::Materialize{{}, true});
        copy.inputs = {input};
      }
      copy.outputs = {staged};
      copy.source = source;
      resolved_.push_back(std::move(copy));
      kernel.inputs[j] = staged;
    }
  }

  std::vector<MidValue>& values_;
  std::span<const MidValueId> region_outputs_;
  const Implementer& implement_;
  std::map<MidValueId, MidValueId> aliases_;
  std::map<MidValueId, DeferredRead> deferred_;
  std::vector<MidOperation> resolved_;
};

}  // namespace

std::optional<std::vector<MidOperation>> resolve_region_with(std::span<const MidOperation> operations,
                                                             std::vector<MidValue>& values,
                                                             std::span<const MidValueId> region_outputs,
                                                             const Implementer& implement) {
  return RegionResolver(values, region_outputs, implement).run(operations);
}

std::optional<MidProgram> resolve_with(const MidProgram& program, const Implementer& implement) {
  MidProgram resolved;
  resolved.inputs = program.inputs;
  resolved.values = program.values;
  resolved.outputs = program.outputs;
  resolved.set_estimate(program.cycles(), program.peaks());
  resolved.tile_count = program.tile_count;
  auto operations = resolve_region_with(program.operations, resolved.values, program.outputs, implement);
  if (!operations) return std::nullopt;
  resolved.operations = std::move(*operations);
  return resolved;
}

std::optional<MidProgram> resolve_with(MidProgram&& program, const Implementer& implement) {
  const std::vector<MidOperation> planned = std::move(program.operations);
  auto operations = resolve_region_with(planned, program.values, program.outputs, implement);
  if (!operations) return std::nullopt;
  program.operations = std::move(*operations);
  return std::move(program);
}

}  // namespace txu_codegen::mid::implementation::internal
