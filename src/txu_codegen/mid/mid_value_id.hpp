// The dense identifier of a mid-level value: its index in the program's value list.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

struct MidValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const MidValueId&, const MidValueId&) = default;
};

inline void debug_format(std::string& out, const MidValueId& id) { zelvor::debug_tuple(out, "MidValueId", id.index); }

}  // namespace txu_codegen::mid

template <>
struct std::hash<txu_codegen::mid::MidValueId> {
  std::size_t operator()(const txu_codegen::mid::MidValueId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
