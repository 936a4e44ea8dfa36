// The effective configuration and the first lowering state of a planning call.
#include "txu_codegen/mid/planner/plan_finalists.hpp"

#include "txu_codegen/mid/catalogue/catalogue.hpp"

namespace txu_codegen::mid::planner {

// Returns the caller's configuration unchanged unless shape-aware candidates are on and the
// candidate list equals exactly the default catalogue for the tile count, so a customised list is
// never widened.
PipelineConfig effective_configuration(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  if (!config.shape_aware_candidates) return config;
  const std::uint16_t tiles = config.tile_count;
  std::vector<catalogue::OperatorCandidate> defaults = catalogue::default_operator_candidates(tiles);
  if (config.candidates != defaults) return config;
  // The defaults come first, then the candidates for each extra tile count derived from the
  // graph's shapes, in the order those counts are returned.
  catalogue::OperatorCandidateList widened;
  widened.append(std::move(defaults));
  for (const std::uint16_t extra : catalogue::shape_aware_active_tile_counts(tiles, graph.shapes())) {
    widened.append(catalogue::operator_candidates_for_tile_count(extra));
  }
  // Works on a copy, so the caller's configuration is untouched and only the candidate list
  // differs.
  PipelineConfig effective = config;
  effective.candidates = std::move(widened).into_vector();
  return effective;
}

// A single tiling of the second-to-last axis into tile_count parts, with padding rejected,
// row-major order and standard memory.
layout::Layout automatic_input_layout(std::uint16_t tile_count) {
  return layout::Layout{layout::TensorTiling{tile_count,
                                             1,
                                             {layout::AxisTiling{layout::TensorAxis::from_end(2), tile_count, 1, 1, 1,
                                                                 1, layout::Padding::Reject, std::nullopt}}},
                        layout::ElementOrder::row_major(), layout::MemoryClass::Txu21Standard};
}

// Inputs are taken in graph order, each typed by an explicit format if one is configured, else by
// an automatic precision with the automatic layout; an input with neither stops the whole start
// with MissingInputType.
std::expected<PlanningStart, LoweringError> first_lowering_state(const graph::ComputeGraph& graph,
                                                                 const PipelineConfig& config) {
  PlanningStart start;
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<layout::TensorFormat> format;
    bool automatic = false;
    // An explicit format wins when an input appears in both maps.
    if (const auto fixed = config.input_formats.find(input.value); fixed != config.input_formats.end()) {
      format = fixed->second;
    } else if (const auto precision = config.automatic_inputs.find(input.value);
               precision != config.automatic_inputs.end()) {
      format = layout::TensorFormat{precision->second, automatic_input_layout(config.tile_count)};
      automatic = true;
    } else {
      return std::unexpected(LoweringError::MissingInputType{input.value});
    }
    // The id returned here is recorded in value_map, the input list, input_values and, as flagged,
    // the automatic and parameter sets, so later lowering finds the input by its graph value.
    const MidValueId id = start.state.push(layout::TensorType{input.shape, *format}, input.value, std::nullopt);
    const bool parameter = input.kind == graph::GraphInputKind::Parameter;
    if (automatic) start.state.automatic_inputs.insert(id);
    if (parameter) start.state.parameters.insert(id);
    start.value_map[input.value] = id;
    start.inputs.push_back(MidInput{input.name, id, parameter});
    start.input_values.push_back(id);
  }
  return start;
}

}  // namespace txu_codegen::mid::planner
