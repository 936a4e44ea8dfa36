// Builds, resolves and analyses the program of a region.
#include "txu_codegen/estimate/memory/internal/region_estimate_with.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <ranges>
#include <utility>
#include <vector>

namespace txu_codegen::estimate::memory::internal {

namespace model = txu_codegen::mid;

// Builds the program that a region estimate resolves and analyses, copying the region's values and
// operations.
model::MidProgram region_program(std::span<const model::MidValueId> region_inputs,
                                 std::span<const model::MidOperation> operations,
                                 std::span<const model::MidValueId> live, std::span<const model::MidValue> values) {
  model::MidProgram program;
  program.outputs.assign(live.begin(), live.end());
  // Later operators first, so that a chain of deferred outputs keeps every source alive.
  for (const model::MidOperation& operation : std::views::reverse(operations)) {
    const auto* op = operation.kind.get_if<model::MidOperationKind::Operator>();
    // Operations that are not operators, or have no deferred output, add nothing.
    if (op == nullptr || !op->plan.deferred_output) continue;
    const bool output_live = std::ranges::any_of(operation.outputs, [&](model::MidValueId output) {
      return std::ranges::find(program.outputs, output) != program.outputs.end();
    });
    if (!output_live) continue;
    const std::size_t source_input = op->plan.deferred_output->source_input;
    // The source index must name one of the operation's inputs; the assert checks this only in
    // debug builds.
    assert(source_input < operation.inputs.size());
    program.outputs.push_back(operation.inputs[source_input]);
  }

  program.inputs.reserve(region_inputs.size());
  // Region inputs become unnamed inputs with the flag false.
  for (model::MidValueId input : region_inputs) program.inputs.push_back(model::MidInput{"", input, false});
  program.values.assign(values.begin(), values.end());
  program.operations.assign(operations.begin(), operations.end());
  // 1 is the fallback when there are no values; otherwise the largest tile count among the values'
  // layouts is used.
  program.tile_count = 1;
  if (!values.empty()) {
    program.tile_count = std::ranges::max(values | std::views::transform([](const model::MidValue& value) {
                                            return value.tensor_type.format.layout.tiling.tile_count;
                                          }));
  }
  return program;
}

std::optional<RegionEstimate> region_estimate_with(std::span<const model::MidValueId> region_inputs,
                                                   std::span<const model::MidOperation> operations,
                                                   std::span<const model::MidValueId> live,
                                                   std::span<const model::MidValue> values,
                                                   const analysis::ValueMultiplicity& multiplicity,
                                                   const model::implementation::internal::Implementer& implement) {
  std::optional<model::MidProgram> resolved =
      model::implementation::internal::resolve_with(region_program(region_inputs, operations, live, values), implement);
  // A region whose operators cannot be resolved gets no estimate.
  if (!resolved) return std::nullopt;
  const auto analysis = analysis::analyze(*resolved, multiplicity);
  // A failed analysis also yields no estimate.
  if (!analysis) return std::nullopt;
  // The estimate is written into the program before it is moved into the shared pointer, so the
  // stored program already carries it.
  resolved->set_estimate(analysis->first, analysis->second);
  return RegionEstimate{std::make_shared<const model::MidProgram>(std::move(*resolved)), analysis->second};
}

}  // namespace txu_codegen::estimate::memory::internal
