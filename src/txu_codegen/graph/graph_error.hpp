// The error of every compute-graph builder call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "txu_codegen/graph/ids.hpp"

namespace txu_codegen::graph {

struct GraphError {
  enum class Kind : std::uint8_t {
    EmptyName,
    UnknownValue,
    UnknownSequence,
    EmptyRepeat,
    ShortSequence,
    YieldArity,
    InvalidShape,
    SequenceShape,
    YieldShape,
  };

  Kind kind = Kind::EmptyName;
  ValueId value;               // UnknownValue
  ValueSequenceId sequence;    // UnknownSequence, ShortSequence
  std::size_t available = 0;   // ShortSequence: entries of the sequence
  std::uint32_t required = 0;  // ShortSequence: iterations
  std::size_t expected = 0;    // YieldArity: carried values
  std::size_t actual = 0;      // YieldArity: yields
  std::string text;            // InvalidShape
  std::size_t position = 0;    // SequenceShape: entry; YieldShape: index

  static GraphError empty_name() { return GraphError{}; }
  static GraphError unknown_value(ValueId value);
  static GraphError unknown_sequence(ValueSequenceId sequence);
  static GraphError empty_repeat();
  static GraphError short_sequence(ValueSequenceId sequence, std::size_t available, std::uint32_t required);
  static GraphError yield_arity(std::size_t expected, std::size_t actual);
  static GraphError invalid_shape(std::string text);
  static GraphError sequence_shape(std::size_t entry);
  static GraphError yield_shape(std::size_t index);

  std::string message() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;
};

void debug_format(std::string& out, const GraphError& error);

}  // namespace txu_codegen::graph
