// Dense identifiers of compute-graph values, operations and value sequences, handed out in
// creation order from 0.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::graph {

// Ordering is defaulted on the single index, so ids compare in creation order and can key std::set
// and std::map, as the scope's available-value set and shape map do.
struct ValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ValueId&, const ValueId&) = default;
};

struct OperationId {
  std::uint32_t index = 0;
  friend auto operator<=>(const OperationId&, const OperationId&) = default;
};

struct ValueSequenceId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ValueSequenceId&, const ValueSequenceId&) = default;
};

// Writes the id as a named one-field tuple holding its index.
inline void debug_format(std::string& out, const ValueId& id) { zelvor::debug_tuple(out, "ValueId", id.index); }
inline void debug_format(std::string& out, const OperationId& id) { zelvor::debug_tuple(out, "OperationId", id.index); }
inline void debug_format(std::string& out, const ValueSequenceId& id) {
  zelvor::debug_tuple(out, "ValueSequenceId", id.index);
}

}  // namespace txu_codegen::graph

// Each hash uses only the index, so ids that compare equal hash equally; the three specializations
// differ only in their type.
template <>
struct std::hash<txu_codegen::graph::ValueId> {
  std::size_t operator()(const txu_codegen::graph::ValueId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
template <>
struct std::hash<txu_codegen::graph::OperationId> {
  std::size_t operator()(const txu_codegen::graph::OperationId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
template <>
struct std::hash<txu_codegen::graph::ValueSequenceId> {
  std::size_t operator()(const txu_codegen::graph::ValueSequenceId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
