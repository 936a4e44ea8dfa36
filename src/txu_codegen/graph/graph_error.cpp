// Construction and messages of graph errors.
#include "txu_codegen/graph/graph_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::graph {

GraphError GraphError::unknown_value(ValueId value) {
  GraphError error;
  error.kind = Kind::UnknownValue;
  error.value = value;
  return error;
}

GraphError GraphError::unknown_sequence(ValueSequenceId sequence) {
  GraphError error;
  error.kind = Kind::UnknownSequence;
  error.sequence = sequence;
  return error;
}

GraphError GraphError::empty_repeat() {
  GraphError error;
  error.kind = Kind::EmptyRepeat;
  return error;
}

GraphError GraphError::short_sequence(ValueSequenceId sequence, std::size_t available, std::uint32_t required) {
  GraphError error;
  error.kind = Kind::ShortSequence;
  error.sequence = sequence;
  error.available = available;
  error.required = required;
  return error;
}

GraphError GraphError::yield_arity(std::size_t expected, std::size_t actual) {
  GraphError error;
  error.kind = Kind::YieldArity;
  error.expected = expected;
  error.actual = actual;
  return error;
}

GraphError GraphError::invalid_shape(std::string text) {
  GraphError error;
  error.kind = Kind::InvalidShape;
  error.text = std::move(text);
  return error;
}

GraphError GraphError::sequence_shape(std::size_t entry) {
  GraphError error;
  error.kind = Kind::SequenceShape;
  error.position = entry;
  return error;
}

GraphError GraphError::yield_shape(std::size_t index) {
  GraphError error;
  error.kind = Kind::YieldShape;
  error.position = index;
  return error;
}

std::string GraphError::message() const {
  switch (kind) {
    case Kind::EmptyName:
      return "graph name must not be empty";
    case Kind::UnknownValue:
      return fmt::format("value {} is not available in this operation list", zelvor::debug(value));
    case Kind::UnknownSequence:
      return fmt::format("value sequence {} does not exist", zelvor::debug(sequence));
    case Kind::EmptyRepeat:
      return "repeat count must be nonzero";
    case Kind::ShortSequence:
      return fmt::format("value sequence {} has {} entries for {} iterations", zelvor::debug(sequence), available,
                         required);
    case Kind::YieldArity:
      return fmt::format("repeat body yielded {} values for {} carried values", actual, expected);
    case Kind::InvalidShape:
      return fmt::format("operation has invalid shapes: {}", text);
    case Kind::SequenceShape:
      return fmt::format("value sequence entry {} has a different shape from its first entry", position);
    case Kind::YieldShape:
      return fmt::format("repeat yield {} does not have the shape of carried value {}", position, position);
  }
  return {};
}

void debug_format(std::string& out, const GraphError& error) {
  switch (error.kind) {
    case GraphError::Kind::EmptyName:
      return zelvor::debug_tuple(out, "EmptyName");
    case GraphError::Kind::UnknownValue:
      return zelvor::debug_tuple(out, "UnknownValue", error.value);
    case GraphError::Kind::UnknownSequence:
      return zelvor::debug_tuple(out, "UnknownSequence", error.sequence);
    case GraphError::Kind::EmptyRepeat:
      return zelvor::debug_tuple(out, "EmptyRepeat");
    case GraphError::Kind::ShortSequence:
      return zelvor::DebugStruct(out, "ShortSequence")
          .field("sequence", error.sequence)
          .field("available", error.available)
          .field("required", error.required)
          .finish();
    case GraphError::Kind::YieldArity:
      return zelvor::DebugStruct(out, "YieldArity")
          .field("expected", error.expected)
          .field("actual", error.actual)
          .finish();
    case GraphError::Kind::InvalidShape:
      return zelvor::debug_tuple(out, "InvalidShape", error.text);
    case GraphError::Kind::SequenceShape:
      return zelvor::DebugStruct(out, "SequenceShape").field("entry", error.position).finish();
    case GraphError::Kind::YieldShape:
      return zelvor::DebugStruct(out, "YieldShape").field("index", error.position).finish();
  }
}

}  // namespace txu_codegen::graph
