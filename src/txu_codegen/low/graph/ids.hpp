// Dense identifiers of the tile graph's tables: block values, exchange phases and local copies,
// handed out in creation order from 0.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

// Index into TileGraph::values. The defaulted <=> orders ids by index, and that index is what
// ShardView's ordering compares first.
struct BlockValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const BlockValueId&, const BlockValueId&) = default;
};

struct ExchangePhaseId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ExchangePhaseId&, const ExchangePhaseId&) = default;
};

struct LocalCopyId {
  std::uint32_t index = 0;
  friend auto operator<=>(const LocalCopyId&, const LocalCopyId&) = default;
};

// Prints as BlockValueId(n), the form embedded in the debug strings of ShardView and of borrowing
// origins.
inline void debug_format(std::string& out, const BlockValueId& id) {
  zelvor::debug_tuple(out, "BlockValueId", id.index);
}
inline void debug_format(std::string& out, const ExchangePhaseId& id) {
  zelvor::debug_tuple(out, "ExchangePhaseId", id.index);
}
// Unlike the other two ids, a LocalCopyId prints as its bare number, with no type-name wrapper.
inline void debug_format(std::string& out, const LocalCopyId& id) { zelvor::write_debug(out, id.index); }

}  // namespace txu_codegen::low::graph

// Hashes only the index, so BlockValueId can key unordered containers and equal ids hash alike.
template <>
struct std::hash<txu_codegen::low::graph::BlockValueId> {
  std::size_t operator()(const txu_codegen::low::graph::BlockValueId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
// The same index-only hash for ExchangePhaseId.
template <>
struct std::hash<txu_codegen::low::graph::ExchangePhaseId> {
  std::size_t operator()(const txu_codegen::low::graph::ExchangePhaseId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
