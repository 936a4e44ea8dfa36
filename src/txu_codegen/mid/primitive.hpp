// The steps implementation programs are made of: materializations, views, kernel calls with their
// operand windows, and partial-sum reductions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/layout/tensor_axis.hpp"
#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::mid::primitive {

// The operand is read only in [start, end) along `axis` of its per-tile shape; end below start is
// invalid.
struct AxisWindow {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend auto operator<=>(const AxisWindow&, const AxisWindow&) = default;
};

// An ordered list of axis restrictions of one kernel operand; empty: no restriction.
struct OperandWindow {
  std::vector<AxisWindow> restrictions;
  friend bool operator==(const OperandWindow&, const OperandWindow&) = default;
};

// The axes a matrix-product kernel contracts: the left operand's inner axis, the right operand's
// inner axis and the output's column axis.
using Contraction = std::array<layout::TensorAxis, 3>;

// Copies the single input, from `offsets` along each axis (empty or all zero: the origin), into
// the output's type. `direct`: the operand staging is Direct (false: MatchRemote).
struct Materialize {
  std::vector<std::uint32_t> offsets;
  bool direct = true;
  friend bool operator==(const Materialize&, const Materialize&) = default;
};

// The output is the single input seen through the view.
struct View {
  graph::view::AxisFactorView view;
  friend bool operator==(const View&, const View&) = default;
};

// As Materialize, reading the source of a deferred output through `view`.
struct MaterializeView {
  std::vector<std::uint32_t> offsets;
  graph::view::AxisFactorView view;
  friend bool operator==(const MaterializeView&, const MaterializeView&) = default;
};

// One call of `kernel` on every tile. One window per explicit operand, in operand order. With
// `aliases_input` the output shares that input's storage: an accumulator appended after the
// explicit operands.
struct Kernel {
  std::optional<std::size_t> aliases_input;
  std::vector<OperandWindow> windows;
  operators::TileKernelSpec kernel;
  std::optional<Contraction> contraction;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};

// The single input holds partial sums stacked along `axis`; the output is their sum.
struct ReducePartials {
  std::uint16_t axis = 0;
  operators::ReductionStaging staging = operators::ReductionStaging::Complete;
  friend bool operator==(const ReducePartials&, const ReducePartials&) = default;
};

struct Primitive : internal::VariantRecord<Materialize, View, MaterializeView, Kernel, ReducePartials> {
  using VariantRecord::VariantRecord;

  friend bool operator==(const Primitive&, const Primitive&) = default;
};

void debug_format(std::string& out, const AxisWindow& window);
void debug_format(std::string& out, const OperandWindow& window);
void debug_format(std::string& out, const Primitive& primitive);

}  // namespace txu_codegen::mid::primitive
