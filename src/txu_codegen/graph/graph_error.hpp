// The error of every compute-graph builder call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "txu_codegen/graph/ids.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::graph {

struct GraphError {
  // "graph name must not be empty"
  struct EmptyName {
    bool operator==(const EmptyName&) const = default;
  };
  // "value {} is not available in this operation list"
  struct UnknownValue {
    ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  // "value sequence {} does not exist"
  struct UnknownSequence {
    ValueSequenceId sequence;
    bool operator==(const UnknownSequence&) const = default;
  };
  // "repeat count must be nonzero"
  struct EmptyRepeat {
    bool operator==(const EmptyRepeat&) const = default;
  };
  // "value sequence {} has {} entries for {} iterations": the entries of the sequence and the iterations.
  struct ShortSequence {
    ValueSequenceId sequence;
    std::size_t available = 0;
    std::uint32_t required = 0;
    bool operator==(const ShortSequence&) const = default;
  };
  // "repeat body yielded {} values for {} carried values": the carried values and the yields.
  struct YieldArity {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const YieldArity&) const = default;
  };
  // "operation has invalid shapes: {}"
  struct InvalidShape {
    std::string text;
    bool operator==(const InvalidShape&) const = default;
  };
  // "value sequence entry {} has a different shape from its first entry"
  struct SequenceShape {
    std::size_t entry = 0;
    bool operator==(const SequenceShape&) const = default;
  };
  // "repeat yield {} does not have the shape of carried value {}"
  struct YieldShape {
    std::size_t index = 0;
    bool operator==(const YieldShape&) const = default;
  };

  using Variant = std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence, YieldArity,
                               InvalidShape, SequenceShape, YieldShape>;

  template <zelvor::CaseOf<Variant> Case>
  GraphError(Case error) : variant(std::move(error)) {}
  // Copied, moved and destroyed out of line: inlined into a caller, g++ 12 reports the inactive
  // cases of a moved variant as maybe uninitialized.
  GraphError(const GraphError& other);
  GraphError(GraphError&& other) noexcept;
  GraphError& operator=(const GraphError& other);
  GraphError& operator=(GraphError&& other) noexcept;
  ~GraphError();

  std::string message() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const GraphError& error);

}  // namespace txu_codegen::graph
