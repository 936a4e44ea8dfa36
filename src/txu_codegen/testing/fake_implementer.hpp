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

namespace txu_codegen::testing {

// Input 0 is copied into a working value (at offsets 0, 0), then one GeLU kernel reads the working
// value and the other inputs and writes the output.
inline std::shared_ptr<const mid::MidProgram> fake_implementation(std::span<const mid::layout::TensorType> inputs,
                                                                  const mid::layout::TensorType& output) {
  mid::MidProgram program;
  for (const mid::layout::TensorType& input : inputs) {
    program.inputs.push_back(mid::MidInput{"", program.add_value(input, graph::ValueId{0}), false});
  }
  const mid::MidValueId working = program.add_value(inputs.front(), graph::ValueId{0});
  const mid::MidValueId result = program.add_value(output, graph::ValueId{0});
  program.operations.push_back(mid::MidOperation{mid::primitive::Primitive(mid::primitive::Materialize{{0, 0}, false}),
                                                 {mid::MidValueId{0}},
                                                 {working},
                                                 {},
                                                 0,
                                                 0});
  std::vector<mid::MidValueId> operands{working};
  for (std::uint32_t i = 1; i < inputs.size(); ++i) operands.push_back(mid::MidValueId{i});
  const std::size_t windows = operands.size();
  program.operations.push_back(mid::MidOperation{mid::primitive::Primitive(mid::primitive::Kernel{
                                                     std::nullopt, std::vector<mid::primitive::OperandWindow>(windows),
                                                     mid::operators::TileKernelSpec::Gelu{}, std::nullopt}),
                                                 std::move(operands),
                                                 {result},
                                                 {},
                                                 0,
                                                 0});
  program.outputs = {result};
  program.tile_count = output.format.layout.tiling.tile_count;
  return std::make_shared<const mid::MidProgram>(std::move(program));
}

// Counts its calls and records the input types of the last one.
struct FakeImplementer {
  int calls = 0;
  std::vector<mid::layout::TensorType> last_inputs;

  mid::implementation::internal::Implementer function() {
    return [this](const mid::operators::OperatorPlan& plan, std::span<const mid::layout::TensorType> inputs,
                  const mid::layout::TensorType& output) -> std::shared_ptr<const mid::MidProgram> {
      ++calls;
      last_inputs.assign(inputs.begin(), inputs.end());
      if (plan.op.is<mid::operators::MidOperator::Add>()) return nullptr;
      return fake_implementation(inputs, output);
    };
  }
};

}  // namespace txu_codegen::testing
