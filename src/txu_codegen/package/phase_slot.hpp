// A product of one package-build phase that later phases read: empty until the phase that makes it
// fills it, and reading it before then is an assertion failure rather than a default value.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

namespace txu_codegen::package {

template <class T>
class PhaseSlot {
 public:
  PhaseSlot() = default;

  // Filled by the phase that makes the product (or by the entry that hands it in).
  PhaseSlot& operator=(T value) {
    value_.emplace(std::move(value));
    return *this;
  }

  bool filled() const { return value_.has_value(); }

  T& operator*() { return checked(); }
  const T& operator*() const { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  // Moves the product out; the slot is empty again.
  T take() {
    T value = std::move(checked());
    value_.reset();
    return value;
  }

 private:
  T& checked() {
    assert(value_.has_value() && "package-build product read before the phase that makes it");
    return *value_;
  }
  const T& checked() const {
    assert(value_.has_value() && "package-build product read before the phase that makes it");
    return *value_;
  }

  std::optional<T> value_;
};

}  // namespace txu_codegen::package
