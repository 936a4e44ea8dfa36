// Hand-built planned mid-level programs for expansion tests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::low::testing {

// Builds a MidProgram by appending. Value ids are positions in `program.values`, so they count up
// from 0 in creation order.
struct MidProgramBuilder {
  mid::MidProgram program;

  explicit MidProgramBuilder(std::uint16_t tiles) { program.tile_count = tiles; }

  mid::MidValueId value(mid::layout::TensorType type, std::uint16_t tile_offset = 0) {
    // The id is the index the new value is about to take, and it is passed into the value in two
    // places.
    const mid::MidValueId id{static_cast<std::uint32_t>(program.values.size())};
    program.values.push_back(mid::MidValue{std::move(type), id, {}, id, tile_offset});
    return id;
  }

  mid::MidValueId input(mid::layout::TensorType type, bool parameter = false, std::uint16_t tile_offset = 0) {
    const mid::MidValueId id = value(std::move(type), tile_offset);
    // The input is named after its value index. For example, the third value created becomes
    // "input2".
    program.inputs.push_back(mid::MidInput{"input" + std::to_string(id.index), id, parameter});
    return id;
  }

  void operation(mid::MidOperationKind kind, std::vector<mid::MidValueId> inputs, std::vector<mid::MidValueId> outputs,
                 std::optional<std::uint32_t> source = std::nullopt) {
    mid::MidOperation operation;
    operation.kind = std::move(kind);
    operation.inputs = std::move(inputs);
    operation.outputs = std::move(outputs);
    // A source number is wrapped as a graph OperationId only when it is given; otherwise the
    // operation keeps its default source.
    if (source) operation.source = txu_codegen::graph::OperationId{*source};
    program.operations.push_back(std::move(operation));
  }

  void primitive(mid::primitive::Primitive step, std::vector<mid::MidValueId> inputs,
                 std::vector<mid::MidValueId> outputs, std::optional<std::uint32_t> source = std::nullopt) {
    operation(mid::MidOperationKind(std::move(step)), std::move(inputs), std::move(outputs), source);
  }

  // A kernel step with one empty window per explicit operand.
  void kernel(mid::operators::TileKernelSpec spec, std::vector<mid::MidValueId> inputs, mid::MidValueId output,
              std::size_t operands, std::optional<std::size_t> in_place = std::nullopt,
              std::optional<mid::primitive::Contraction> contraction = std::nullopt,
              std::optional<std::uint32_t> source = std::nullopt) {
    // Makes `operands` default-constructed windows, one per explicit operand, whatever the length
    // of `inputs`.
    mid::primitive::Kernel step{in_place, std::vector<mid::primitive::OperandWindow>(operands), std::move(spec),
                                contraction};
    // A kernel step always has exactly one output.
    primitive(std::move(step), std::move(inputs), {output}, source);
  }
};

}  // namespace txu_codegen::low::testing
