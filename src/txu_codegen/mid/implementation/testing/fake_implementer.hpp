// A stand-in for the operator implementation builder in tests of resolution and region estimates:
// every plan gets an implementation program of one fixed form, except `Add` plans, which cannot be
// implemented.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/mid/implementation/internal/resolve_with.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::implementation::testing {

// Input 0 is copied into a working value (at offsets 0, 0), then one GeLU kernel reads the working
// value and the other inputs and writes the output.
inline std::shared_ptr<const MidProgram> fake_implementation(std::span<const layout::TensorType> inputs,
                                                             const layout::TensorType& output) {
  MidProgram program;
  for (const layout::TensorType& input : inputs) {
    program.inputs.push_back(MidInput{"", program.add_value(input, graph::ValueId{0}), false});
  }
  const MidValueId working = program.add_value(inputs.front(), graph::ValueId{0});
  const MidValueId result = program.add_value(output, graph::ValueId{0});
  program.operations.push_back(
      MidOperation{primitive::Primitive(primitive::Materialize{{0, 0}, false}), {MidValueId{0}}, {working}, {}, 0, 0});
  std::vector<MidValueId> operands{working};
  for (std::uint32_t i = 1; i < inputs.size(); ++i) operands.push_back(MidValueId{i});
  const std::size_t windows = operands.size();
  program.operations.push_back(MidOperation{
      primitive::Primitive(primitive::Kernel{std::nullopt, std::vector<primitive::OperandWindow>(windows),
                                             operators::TileKernelSpec::Gelu{}, std::nullopt}),
      std::move(operands),
      {result},
      {},
      0,
      0});
  program.outputs = {result};
  program.tile_count = output.format.layout.tiling.tile_count;
  return std::make_shared<const MidProgram>(std::move(program));
}

// Counts its calls and records the input types of the last one.
struct FakeImplementer {
  int calls = 0;
  std::vector<layout::TensorType> last_inputs;

  internal::Implementer function() {
    return [this](const operators::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                  const layout::TensorType& output) -> std::shared_ptr<const MidProgram> {
      ++calls;
      last_inputs.assign(inputs.begin(), inputs.end());
      if (plan.op.is<operators::MidOperator::Add>()) return nullptr;
      return fake_implementation(inputs, output);
    };
  }
};

}  // namespace txu_codegen::mid::implementation::testing
