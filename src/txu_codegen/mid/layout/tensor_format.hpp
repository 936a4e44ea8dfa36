// A tensor format (precision plus layout) and a tensor type (shape plus format).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"

namespace txu_codegen::mid::layout {

struct TensorFormat {
  Precision precision;
  Layout layout;

  // Whether a tensor in this format can be copied into `other` in whole 32-byte binary16 panels:
  // both F16, and both element orders run their 32-byte groups in the same direction.
  bool supports_f16_micro_panel_exchange(const TensorFormat& other) const;

  friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
  friend std::strong_ordering operator<=>(const TensorFormat& a, const TensorFormat& b) {
    if (auto c = a.precision <=> b.precision; c != 0) return c;
    return a.layout <=> b.layout;
  }
};

void debug_format(std::string& out, const TensorFormat& format);

struct TensorType {
  graph::TensorShape shape;
  TensorFormat format;

  friend bool operator==(const TensorType&, const TensorType&) = default;
  friend std::strong_ordering operator<=>(const TensorType& a, const TensorType& b) {
    if (auto c = a.shape <=> b.shape; c != 0) return c;
    return a.format <=> b.format;
  }
};

void debug_format(std::string& out, const TensorType& type);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::TensorFormat> {
  std::size_t operator()(const txu_codegen::mid::layout::TensorFormat& f) const noexcept {
    return txu_codegen::internal::hash_values(f.precision, f.layout);
  }
};

template <>
struct std::hash<txu_codegen::mid::layout::TensorType> {
  std::size_t operator()(const txu_codegen::mid::layout::TensorType& t) const noexcept {
    return txu_codegen::internal::hash_values(t.shape, t.format);
  }
};
