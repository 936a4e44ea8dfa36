// The shape of a tensor: its dimensions, outermost first.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace txu_codegen::graph {

struct TensorShape {
  std::vector<std::uint32_t> dimensions;

  TensorShape() = default;
  explicit TensorShape(std::vector<std::uint32_t> dims) : dimensions(std::move(dims)) {}
  TensorShape(std::initializer_list<std::uint32_t> dims) : dimensions(dims) {}

  std::size_t rank() const { return dimensions.size(); }
  std::uint32_t operator[](std::size_t axis) const { return dimensions[axis]; }

  // Product of the dimensions (1 for rank 0). Saturates at the largest 64-bit value; shapes with
  // more elements than that are outside the model.
  std::uint64_t elements() const;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
  friend auto operator<=>(const TensorShape&, const TensorShape&) = default;
};

// Debug form: the dimension list, e.g. `[2, 3, 4]`.
void debug_format(std::string& out, const TensorShape& shape);

}  // namespace txu_codegen::graph

template <>
struct std::hash<txu_codegen::graph::TensorShape> {
  std::size_t operator()(const txu_codegen::graph::TensorShape& shape) const noexcept;
};
