// A dimension of a tensor named independently of its rank: counted from the outermost, counted
// from the innermost, or the whole tensor as one flat sequence.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "txu_codegen/internal/hash.hpp"

namespace txu_codegen::mid::layout {

struct TensorAxis {
  enum class Kind : std::uint8_t {
    FromStart,  // dimension n, 0-based from the outermost
    FromEnd,    // dimension rank - n: FromEnd(1) is the last dimension
    Linear,     // the flat element sequence; only as the single entry of a linear tiling
  };
  Kind kind = Kind::FromStart;
  std::uint16_t index = 0;  // 0 for Linear

  static constexpr TensorAxis from_start(std::uint16_t n) { return TensorAxis{Kind::FromStart, n}; }
  static constexpr TensorAxis from_end(std::uint16_t n) { return TensorAxis{Kind::FromEnd, n}; }
  static constexpr TensorAxis linear() { return TensorAxis{Kind::Linear, 0}; }

  // The dimension index for a tensor of this rank, or nothing (always nothing for Linear).
  constexpr std::optional<std::size_t> dimension(std::size_t rank) const {
    switch (kind) {
      case Kind::FromStart:
        return index < rank ? std::optional<std::size_t>(index) : std::nullopt;
      case Kind::FromEnd:
        return index >= 1 && index <= rank ? std::optional<std::size_t>(rank - index) : std::nullopt;
      case Kind::Linear:
        return std::nullopt;
    }
    return std::nullopt;
  }

  friend constexpr auto operator<=>(const TensorAxis&, const TensorAxis&) = default;
};

// `FromStart(2)`, `FromEnd(1)`, `Linear`.
void debug_format(std::string& out, const TensorAxis& axis);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::TensorAxis> {
  std::size_t operator()(const txu_codegen::mid::layout::TensorAxis& a) const noexcept {
    return txu_codegen::internal::hash_values(static_cast<std::uint8_t>(a.kind), a.index);
  }
};
