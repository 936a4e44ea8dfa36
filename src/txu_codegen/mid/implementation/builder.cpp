// Recording primitives into an implementation program.
#include "txu_codegen/mid/implementation/builder.hpp"

#include <algorithm>
#include <cassert>

#include "txu_codegen/mid/same_distribution.hpp"

namespace txu_codegen::mid::implementation {

// Input i becomes value i only while every input is added before any operation is emitted. The
// GEMM, attention and view builders address their operands by these fixed ids.
MidValueId Builder::add_input(layout::TensorType type) {
  const MidValueId id = program_.add_value(std::move(type), graph::ValueId{0});
  program_.inputs.push_back(MidInput{"", id, false});
  return id;
}

MidValueId Builder::emit(std::vector<MidValueId> inputs, layout::TensorType output, primitive::Primitive step) {
  // Each input must already be a recorded value, which keeps operations in recording order. The
  // check is compiled out under NDEBUG.
  assert(std::all_of(inputs.begin(), inputs.end(),
                     [&](MidValueId input) { return input.index < program_.values.size(); }));
  const MidValueId id = program_.add_value(std::move(output), graph::ValueId{0});
  program_.operations.push_back(MidOperation{std::move(step), std::move(inputs), {id}, std::nullopt, 0, 0});
  return id;
}

MidValueId Builder::materialize(MidValueId value, const layout::TensorType& target, std::vector<std::uint32_t> offsets,
                                bool direct) {
  const layout::TensorType& current = type(value);
  // An empty offsets vector also passes this check, so callers pass {} when they want the whole
  // value.
  if (std::all_of(offsets.begin(), offsets.end(), [](std::uint32_t offset) { return offset == 0; })) {
    if (current == target) return value;
    // Layout differences that move no data keep the value as it is, for example a row split named
    // from the end rather than from the start.
    if (current.format.precision == target.format.precision &&
        current.format.layout.order == target.format.layout.order &&
        current.format.layout.memory_class == target.format.layout.memory_class && same_distribution(current, target)) {
      return value;
    }
  }
  return emit({value}, target, primitive::Materialize{std::move(offsets), direct});
}

MidValueId Builder::compute(std::vector<MidValueId> inputs, layout::TensorType output, operators::TileKernelSpec kernel,
                            std::optional<primitive::Contraction> contraction, std::optional<MidValueId> accumulator,
                            std::vector<primitive::OperandWindow> windows) {
  // Windows are sized before the accumulator is appended, so two operands plus an accumulator
  // still get two windows.
  if (windows.empty()) windows.resize(inputs.size());
  std::optional<std::size_t> aliases_input;
  if (accumulator) {
    // The accumulator's position among the inputs, for example 2 after two operands.
    aliases_input = inputs.size();
    inputs.push_back(*accumulator);
  }
  return emit(std::move(inputs), std::move(output),
              primitive::Kernel{aliases_input, std::move(windows), std::move(kernel), contraction});
}

}  // namespace txu_codegen::mid::implementation
