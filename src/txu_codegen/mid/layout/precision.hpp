// Element precisions of tensors and the tile-memory classes they live in.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace txu_codegen::mid::layout {

// F8F143 (an 8-bit float that carries a scale exponent), binary16 or binary32. The scale exponent
// is part of the value only for F8F143 (it is 0 for the others). Default: F16.
class Precision {
 public:
  enum class Kind : std::uint8_t { F8F143, F16, F32 };

  constexpr Precision() = default;
  static constexpr Precision f8f143(std::int8_t scale_exponent) { return Precision(Kind::F8F143, scale_exponent); }
  static constexpr Precision f16() { return Precision(Kind::F16, 0); }
  static constexpr Precision f32() { return Precision(Kind::F32, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::int8_t scale_exponent() const { return scale_exponent_; }

  // Bytes per element: 1, 2 or 4.
  constexpr std::uint32_t element_size() const { return kind_ == Kind::F8F143 ? 1 : kind_ == Kind::F16 ? 2 : 4; }
  // Elements per 32-byte group: 32, 16 or 8.
  constexpr std::uint32_t group_elements() const { return 32 / element_size(); }

  // "f8f143", "f16" or "f32", as packages and diagnostics spell them.
  std::string_view name() const;

  friend constexpr auto operator<=>(const Precision&, const Precision&) = default;

 private:
  constexpr Precision(Kind kind, std::int8_t scale_exponent) : kind_(kind), scale_exponent_(scale_exponent) {}

  Kind kind_ = Kind::F16;
  std::int8_t scale_exponent_ = 0;
};

// `F8F143 { scale_exponent: -2 }`, `F16`, `F32`.
void debug_format(std::string& out, const Precision& precision);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::Precision> {
  std::size_t operator()(const txu_codegen::mid::layout::Precision& p) const noexcept {
    return (static_cast<std::size_t>(p.kind()) << 8) | static_cast<std::uint8_t>(p.scale_exponent());
  }
};
