// Messages and debug forms of graph errors.
#include "txu_codegen/graph/graph_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::graph {

namespace {

using E = GraphError;

// One text overload per error case. message() selects among them by overload resolution inside
// std::visit, so a new case without its overload does not compile.
std::string text(const E::EmptyName&) { return "graph name must not be empty"; }
std::string text(const E::UnknownValue& error) {
  return fmt::format("value {} is not available in this operation list", zelvor::debug(error.value));
}
std::string text(const E::UnknownSequence& error) {
  return fmt::format("value sequence {} does not exist", zelvor::debug(error.sequence));
}
std::string text(const E::EmptyRepeat&) { return "repeat count must be nonzero"; }
std::string text(const E::ShortSequence& error) {
  return fmt::format("value sequence {} has {} entries for {} iterations", zelvor::debug(error.sequence),
                     error.available, error.required);
}
std::string text(const E::YieldArity& error) {
  return fmt::format("repeat body yielded {} values for {} carried values", error.actual, error.expected);
}
std::string text(const E::InvalidShape& error) { return fmt::format("operation has invalid shapes: {}", error.text); }
std::string text(const E::SequenceShape& error) {
  return fmt::format("value sequence entry {} has a different shape from its first entry", error.entry);
}
std::string text(const E::YieldShape& error) {
  // The same index fills both slots because yield i is always compared with carried value i.
  return fmt::format("repeat yield {} does not have the shape of carried value {}", error.index, error.index);
}

// Cases with no fields or with a single unnamed value print in tuple form. The others print as
// structs with named fields, so ShortSequence prints as ShortSequence { sequence:
// ValueSequenceId(0), available: 2, required: 3 }.
void debug_case(std::string& out, const E::EmptyName&) { zelvor::debug_tuple(out, "EmptyName"); }
void debug_case(std::string& out, const E::UnknownValue& error) {
  zelvor::debug_tuple(out, "UnknownValue", error.value);
}
void debug_case(std::string& out, const E::UnknownSequence& error) {
  zelvor::debug_tuple(out, "UnknownSequence", error.sequence);
}
void debug_case(std::string& out, const E::EmptyRepeat&) { zelvor::debug_tuple(out, "EmptyRepeat"); }
void debug_case(std::string& out, const E::ShortSequence& error) {
  zelvor::DebugStruct(out, "ShortSequence")
      .field("sequence", error.sequence)
      .field("available", error.available)
      .field("required", error.required)
      .finish();
}
void debug_case(std::string& out, const E::YieldArity& error) {
  zelvor::DebugStruct(out, "YieldArity").field("expected", error.expected).field("actual", error.actual).finish();
}
void debug_case(std::string& out, const E::InvalidShape& error) {
  zelvor::debug_tuple(out, "InvalidShape", error.text);
}
void debug_case(std::string& out, const E::SequenceShape& error) {
  zelvor::DebugStruct(out, "SequenceShape").field("entry", error.entry).finish();
}
void debug_case(std::string& out, const E::YieldShape& error) {
  zelvor::DebugStruct(out, "YieldShape").field("index", error.index).finish();
}

}  // namespace

GraphError::GraphError(const GraphError& other) = default;
GraphError::GraphError(GraphError&& other) noexcept = default;
GraphError& GraphError::operator=(const GraphError& other) = default;
GraphError& GraphError::operator=(GraphError&& other) noexcept = default;
GraphError::~GraphError() = default;

// Builds the readable text of the active case. For example, ShortSequence with sequence 0,
// available 2 and required 3 gives "value sequence ValueSequenceId(0) has 2 entries for 3
// iterations".
std::string GraphError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Appends the debug form of the active case to out, choosing among the debug_case overloads the
// same way message() chooses among the text overloads.
void debug_format(std::string& out, const GraphError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::graph
