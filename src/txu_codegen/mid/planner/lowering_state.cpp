// Retargeting automatic inputs and appending values of a lowering state.
#include "txu_codegen/mid/planner/lowering_state.hpp"

#include <utility>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::planner {

bool LoweringState::retarget_automatic_input(MidValueId id, layout::Layout layout) {
  // Looked up before the erase: an id past the end throws std::out_of_range while
  // `automatic_inputs` is still untouched.
  MidValue& value = values.at(id.index);
  // `erase` returns how many ids it removed, so 0 means the value was not an automatic input.
  if (automatic_inputs.erase(id) == 0) return false;
  value.tensor_type.format.layout = std::move(layout);
  return true;
}

MidValueId LoweringState::push(layout::TensorType tensor_type, graph::ValueId source,
                               std::optional<MidValueId> storage_root) {
  // The new id is the current size: with three values pushed, the next gets index 3.
  const MidValueId id{static_cast<std::uint32_t>(values.size())};
  // Without a given root the value is its own storage root.
  values.push_back(MidValue{std::move(tensor_type), id, source, storage_root.value_or(id), 0});
  return id;
}

void debug_format(std::string& out, const LoweringState& state) {
  zelvor::DebugStruct(out, "LoweringState")
      .field("values", state.values)
      .field("automatic_inputs", state.automatic_inputs)
      .field("parameters", state.parameters)
      .finish();
}

}  // namespace txu_codegen::mid::planner
