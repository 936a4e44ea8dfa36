// 32-bit arithmetic that remembers overflow, so index formulas read like the maths and are
// checked once at the end.
#pragma once

#include <cstdint>

namespace txu_codegen::storage::internal {

class Checked {
 public:
  constexpr Checked(std::uint32_t value) : value_(value) {}  // NOLINT: implicit by design

  constexpr bool overflowed() const { return overflowed_; }
  constexpr std::uint32_t value() const { return value_; }

  friend constexpr Checked operator*(Checked a, Checked b) {
    Checked result(0);
    result.overflowed_ = a.overflowed_ || b.overflowed_ || __builtin_mul_overflow(a.value_, b.value_, &result.value_);
    return result;
  }
  friend constexpr Checked operator+(Checked a, Checked b) {
    Checked result(0);
    result.overflowed_ = a.overflowed_ || b.overflowed_ || __builtin_add_overflow(a.value_, b.value_, &result.value_);
    return result;
  }

 private:
  std::uint32_t value_;
  bool overflowed_ = false;
};

}  // namespace txu_codegen::storage::internal
